#include "app/status_line.h"

#include <cstdio>

namespace wlctrace {

void StatusLine::Buffer::show(const std::string& text) {
  // Back to the line's start, the new text, and blanks over what is left of the old one.
  std::string line(1, '\r');
  line.append(text);
  if (text.size() < shown_) line.append(shown_ - text.size(), ' ').append(1, '\r').append(text);
  inner_->sputn(line.data(), static_cast<std::streamsize>(line.size()));
  inner_->pubsync();
  shown_ = text.size();
}

void StatusLine::Buffer::erase() {
  if (shown_ == 0) return;
  std::string blank(shown_ + 2, ' ');
  blank.front() = '\r';
  blank.back() = '\r';
  inner_->sputn(blank.data(), static_cast<std::streamsize>(blank.size()));
  shown_ = 0;
}

int StatusLine::Buffer::overflow(int c) {
  erase();
  return c == traits_type::eof() ? traits_type::not_eof(c) : inner_->sputc(static_cast<char>(c));
}

std::streamsize StatusLine::Buffer::xsputn(const char* s, std::streamsize n) {
  erase();
  return inner_->sputn(s, n);
}

StatusLine::StatusLine(std::ostream& out, bool enabled)
    : out_(out), enabled_(enabled), buffer_(out.rdbuf()) {
  if (enabled_) out_.rdbuf(&buffer_);
}

StatusLine::~StatusLine() {
  if (!enabled_) return;
  buffer_.erase();
  out_.rdbuf(buffer_.inner());
}

void StatusLine::show(const std::string& text, bool now) {
  if (!enabled_) return;
  const auto t = std::chrono::steady_clock::now();
  if (!now && t - last_ < std::chrono::milliseconds(250)) return;
  last_ = t;
  buffer_.show(text);
}

void StatusLine::clear() {
  if (enabled_) buffer_.erase();
  out_.flush();
}

std::string formatTimeLeft(int64_t seconds) {
  char text[48];
  if (seconds >= 3600) {
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                  static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
  } else {
    std::snprintf(text, sizeof text, "%lld:%02lld", static_cast<long long>(seconds / 60),
                  static_cast<long long>(seconds % 60));
  }
  return text;
}

std::string formatReceived(uint64_t bytes, double seconds) {
  const std::string plain = std::to_string(bytes);
  std::string digits;
  for (size_t i = 0; i < plain.size(); ++i) {
    if (i > 0 && (plain.size() - i) % 3 == 0) digits.push_back(',');
    digits.push_back(plain[i]);
  }
  char rate[32];
  std::snprintf(rate, sizeof rate, "%.1f MB/s", seconds > 0 ? bytes / seconds / 1e6 : 0.0);
  std::string text = "Received ";
  return text.append(digits).append(" bytes (").append(rate).append(")");
}

}  // namespace wlctrace
