// The console shared by the cycles of several controllers, each on its own thread: each cycle
// writes to a stream of its own, whose lines reach the console whole, one cycle's at a time, each
// starting with the cycle's prefix.
#pragma once

#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>

namespace wlctrace {

// The stream all cycles' lines go to, and the lock that keeps them whole. Outlives the cycles'
// streams; the stream's buffer is looked up at each line (a status line or time stamps in front of
// it stay in front).
class SharedConsole {
 public:
  explicit SharedConsole(std::ostream& out) : out_(out) {}
  std::mutex& lock() { return lock_; }
  // Writes `lines` (whole ones, each with its end) as they stand, under the lock.
  void writeLine(const std::string& lines);

 private:
  std::ostream& out_;
  std::mutex lock_;
};

// A cycle's stream of lines: every line, once its end is written, goes to the console with
// `prefix` in front. A line left without an end goes out when this goes.
class PrefixedLines : public std::ostream {
 public:
  PrefixedLines(SharedConsole& console, std::string prefix);
  ~PrefixedLines() override;

 private:
  class Buffer : public std::streambuf {
   public:
    Buffer(SharedConsole& console, std::string prefix)
        : console_(console), prefix_(std::move(prefix)) {}
    void flushPartial();

   protected:
    int overflow(int c) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;

   private:
    SharedConsole& console_;
    std::string prefix_;
    std::string line_;
  };
  Buffer buffer_;
};

}  // namespace wlctrace
