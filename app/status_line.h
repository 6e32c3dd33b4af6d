// A status line under the program's lines, for a terminal: the time left in the trace wait, the
// progress of a long download.
//
// It sits in front of the stream's buffer for its lifetime: whatever else is written to the stream
// first erases the status line, so the screen ends with exactly the program's lines; so does the
// operator's Ctrl+C (through the interrupt hook), with any ^C the terminal echoed after it. Each
// update shows the first of its forms that fits in the window's width less one column, so the
// terminal never wraps it. Disabled (standard output a file or a pipe), it writes nothing and
// changes nothing.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "app/buffer_in_front.h"
#include "platform/console.h"
#include "platform/interrupt.h"

namespace wlctrace {

class StatusLine {
 public:
  // `width` tells the window's width in columns when a line is drawn (0: unknown).
  StatusLine(std::ostream& out, bool enabled, std::function<int()> width = stdoutWidth);
  ~StatusLine();  // erases the line and gives the stream its buffer back
  StatusLine(const StatusLine&) = delete;
  StatusLine& operator=(const StatusLine&) = delete;

  bool enabled() const { return enabled_; }
  // Replaces the line with the first of `forms` (short lines of ASCII, longest first) that fits,
  // or with nothing; skipped when the last update was less than a quarter of a second ago, unless
  // `now` is set.
  void show(const std::vector<std::string>& forms, bool now = false);
  void clear();

 private:
  class Buffer : public BufferInFront {
   public:
    explicit Buffer(std::streambuf* inner) : BufferInFront(inner) {}
    void show(const std::string& text);
    void erase();
    size_t shown() const { return shown_.load(); }

   protected:
    int overflow(int c) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;

   private:
    std::atomic<size_t> shown_{0};  // length of the line on screen; 0: none
  };
  static void eraseOnInterrupt(void* self) noexcept;

  std::ostream& out_;
  bool enabled_;
  std::function<int()> width_;
  Buffer buffer_;
  std::chrono::steady_clock::time_point last_{};
  std::optional<OnInterrupt> on_interrupt_;
};

// "1:05" (minutes and seconds), "2:03:04" from an hour on.
std::string formatTimeLeft(int64_t seconds);

// The countdown of the trace wait: "Time left: 0:20 (monitor time 0:05 + 0:15)" (without the
// parenthesis for a negative monitor time), "Time left: 0:20", "0:20".
std::vector<std::string> countdownForms(int64_t left, int64_t monitor_time);

// "Received 12,345,678 bytes (45.6 MB/s)".
std::string formatReceived(uint64_t bytes, double seconds);
// A download's progress: formatReceived's text, "Received 12,345,678 bytes", "12.3 MB".
std::vector<std::string> receivedForms(uint64_t bytes, double seconds);

}  // namespace wlctrace
