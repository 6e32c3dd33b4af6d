/*
 * Puts a buffer in front of the stream's own that passes characters on and writes a stamp before
 * the first one of each line. Single characters arrive through overflow and blocks through xsputn;
 * both keep at_start_ current, so a line written in several parts gets one stamp.
 */
#include "app/line_stamps.h"

#include <chrono>
#include <cstring>

#include "platform/local_time.h"

namespace wlctrace {

void LineStamps::Buffer::stampIfAtStart() {
  if (!at_start_) return;
  const std::string stamp = now_() + ' ';
  inner_->sputn(stamp.data(), static_cast<std::streamsize>(stamp.size()));
  at_start_ = false;
}

int LineStamps::Buffer::overflow(int c) {
  if (c == traits_type::eof()) return traits_type::not_eof(c);
  stampIfAtStart();
  at_start_ = c == '\n';
  return inner_->sputc(static_cast<char>(c));
}

// Goes line by line: "a\nb" is passed on as "a\n" and "b", each stamped first, and at_start_ ends
// false because the second line is still open.
std::streamsize LineStamps::Buffer::xsputn(const char* s, std::streamsize n) {
  std::streamsize done = 0;
  while (done < n) {
    stampIfAtStart();
    const void* end = std::memchr(s + done, '\n', static_cast<size_t>(n - done));
    const std::streamsize piece =
        end == nullptr ? n - done : static_cast<const char*>(end) - (s + done) + 1;
    const std::streamsize put = inner_->sputn(s + done, piece);
    done += put;
    if (put < piece) break;
    at_start_ = s[done - 1] == '\n';
  }
  return done;
}

LineStamps::LineStamps(std::ostream& out, std::function<std::string()> now)
    : out_(out),
      buffer_(
          out.rdbuf(),
          now ? std::move(now) : [] { return localTimeStamp(std::chrono::system_clock::now()); }) {
  out_.rdbuf(&buffer_);
}

LineStamps::~LineStamps() { out_.rdbuf(buffer_.inner()); }

}  // namespace wlctrace
