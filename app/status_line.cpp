#include "app/status_line.h"

#include <algorithm>
#include <cstdio>

namespace wlctrace {

void StatusLine::Buffer::show(const std::string& text) {
  const HoldInterrupts hold;
  // Back to the line's start, the new text, and blanks over what is left of the old one.
  std::string line(1, '\r');
  line.append(text);
  if (text.size() < shown_) line.append(shown_ - text.size(), ' ').append(1, '\r').append(text);
  inner_->sputn(line.data(), static_cast<std::streamsize>(line.size()));
  inner_->pubsync();
  shown_ = text.size();
}

void StatusLine::Buffer::erase() {
  const HoldInterrupts hold;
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

void StatusLine::eraseOnInterrupt(void* self) noexcept {
  // Prepared bytes only: the line's row left empty, with the "^C" a terminal echoed after it.
  static const char kBlanks[] =
      "\r                                                                "
      "                                                                "
      "                                                              \r";
  constexpr size_t kMost = sizeof kBlanks - 3;
  const size_t shown = static_cast<StatusLine*>(self)->buffer_.shown();
  if (shown == 0) return;
  // A terminal echoes the ^C just after it sends the signal: a moment for it to land first.
  pauseBriefly();
  const size_t n = std::min(shown + 2, kMost);
  // One write, so that the console's time limit covers it all: the hook runs once, and this
  // copy outlives a write that the limit left unfinished.
  static char line[sizeof kBlanks];
  std::copy(kBlanks, kBlanks + n + 1, line);
  line[n + 1] = '\r';
  writeToConsole(line, n + 2);
}

StatusLine::StatusLine(std::ostream& out, bool enabled, std::function<int()> width)
    : out_(out), enabled_(enabled), width_(std::move(width)), buffer_(out.rdbuf()) {
  if (!enabled_) return;
  out_.rdbuf(&buffer_);
  on_interrupt_.emplace(eraseOnInterrupt, this);
}

StatusLine::~StatusLine() {
  if (!enabled_) return;
  on_interrupt_.reset();
  buffer_.erase();
  out_.rdbuf(buffer_.inner());
}

void StatusLine::show(const std::vector<std::string>& forms, bool now) {
  if (!enabled_) return;
  const auto t = std::chrono::steady_clock::now();
  if (!now && t - last_ < std::chrono::milliseconds(250)) return;
  last_ = t;
  // The terminal wraps a line that reaches its last column: one column is kept free.
  const int width = width_ ? width_() : 0;
  std::string text;
  for (const std::string& form : forms) {
    if (width <= 0 || form.size() + 1 <= static_cast<size_t>(width)) {
      text = form;
      break;
    }
  }
  if (text.empty()) {
    buffer_.erase();
    return;
  }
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

std::vector<std::string> countdownForms(int64_t left, int64_t monitor_time) {
  const std::string short_form = formatTimeLeft(left);
  std::string full = "Time left: " + short_form;
  if (monitor_time >= 0) {
    full += " (monitor time " + formatTimeLeft(monitor_time) + " + 0:15)";
  }
  return {full, "Time left: " + short_form, short_form};
}

std::vector<std::string> receivedForms(uint64_t bytes, double seconds) {
  std::string full = formatReceived(bytes, seconds);
  std::string count = full.substr(0, full.find(" ("));
  char megabytes[32];
  std::snprintf(megabytes, sizeof megabytes, "%.1f MB", bytes / 1e6);
  return {full, count, megabytes};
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
