// A status line under the program's lines, for a terminal: the time left in the trace wait, the
// progress of a long download.
//
// It sits in front of the stream's buffer for its lifetime: whatever else is written to the stream
// first erases the status line, so the screen ends with exactly the program's lines. Disabled
// (standard output a file or a pipe), it writes nothing and changes nothing.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <streambuf>
#include <string>

namespace wlctrace {

class StatusLine {
 public:
  StatusLine(std::ostream& out, bool enabled);
  ~StatusLine();  // erases the line and gives the stream its buffer back
  StatusLine(const StatusLine&) = delete;
  StatusLine& operator=(const StatusLine&) = delete;

  bool enabled() const { return enabled_; }
  // Replaces the line with `text` (one short line of ASCII); skipped when the last update was less
  // than a quarter of a second ago, unless `now` is set.
  void show(const std::string& text, bool now = false);
  void clear();

 private:
  class Buffer : public std::streambuf {
   public:
    explicit Buffer(std::streambuf* inner) : inner_(inner) {}
    std::streambuf* inner() const { return inner_; }
    void show(const std::string& text);
    void erase();

   protected:
    int overflow(int c) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;
    int sync() override { return inner_->pubsync(); }

   private:
    std::streambuf* inner_;
    size_t shown_ = 0;  // length of the line on screen; 0: none
  };

  std::ostream& out_;
  bool enabled_;
  Buffer buffer_;
  std::chrono::steady_clock::time_point last_{};
};

// "1:05" (minutes and seconds), "2:03:04" from an hour on.
std::string formatTimeLeft(int64_t seconds);

// "Received 12,345,678 bytes (45.6 MB/s)".
std::string formatReceived(uint64_t bytes, double seconds);

}  // namespace wlctrace
