/*
 * Serves whole lines and single bytes of lookahead from one buffer, whose unread part runs from
 * pos_ up to len_ and is refilled when it runs short.
 */
#include "app/input_reader.h"

#include <cstring>

#include "platform/console.h"

namespace wlctrace {

// Moves the unread bytes to the front to make room behind them: with 10 held and 4 consumed, 6
// move to offset 0. Pointers into buf_ taken before a call are stale after it.
bool InputReader::fill() {
  if (pos_ > 0) {
    std::memmove(buf_, buf_ + pos_, len_ - pos_);
    len_ -= pos_;
    pos_ = 0;
  }
  if (len_ == sizeof buf_) return true;
  // Not remembered: a pipe's end repeats by itself, a terminal's (Ctrl+D) holds for one read.
  const long n = readInput(fd_, buf_ + len_, sizeof buf_ - len_);
  if (n <= 0) return false;
  len_ += static_cast<size_t>(n);
  return true;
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
