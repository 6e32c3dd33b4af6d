#include "platform/console.h"

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <cerrno>
#include <cstring>

namespace wlctrace {

void printWithCause(std::ostream& out, std::string_view literal, std::string_view cause) {
  out << literal << ' ' << cause << '\n' << std::flush;
}

void printLine(std::ostream& out, std::string_view line) { out << line << '\n' << std::flush; }

void eraseLastCharacter(std::string& bytes) {
  // Continuation bytes (10xxxxxx) go with the lead byte before them.
  while (!bytes.empty() && (static_cast<unsigned char>(bytes.back()) & 0xC0) == 0x80) {
    bytes.pop_back();
  }
  if (!bytes.empty()) bytes.pop_back();
}

bool InputReader::fill() {
  if (ended_) return false;
  if (pos_ > 0) {
    std::memmove(buf_, buf_ + pos_, len_ - pos_);
    len_ -= pos_;
    pos_ = 0;
  }
  if (len_ == sizeof buf_) return true;
  for (;;) {
#ifdef _WIN32
    const int n = ::_read(fd_, buf_ + len_, static_cast<unsigned>(sizeof buf_ - len_));
#else
    const ssize_t n = ::read(fd_, buf_ + len_, sizeof buf_ - len_);
#endif
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ended_ = true;
      return false;
    }
    len_ += static_cast<size_t>(n);
    return true;
  }
}

std::string InputReader::readLine() {
  std::string line;
  for (;;) {
    if (pos_ == len_ && !fill()) return line;
    const char* start = buf_ + pos_;
    const void* lf = std::memchr(start, '\n', len_ - pos_);
    if (lf != nullptr) {
      const size_t n = static_cast<const char*>(lf) - start + 1;
      line.append(start, n);
      pos_ += n;
      return line;
    }
    line.append(start, len_ - pos_);
    pos_ = len_;
  }
}

std::optional<unsigned char> InputReader::peekAt(size_t k) {
  while (pos_ + k >= len_) {
    if (!fill()) return std::nullopt;
  }
  return static_cast<unsigned char>(buf_[pos_ + k]);
}

}  // namespace wlctrace
