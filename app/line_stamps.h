// Time stamps on the program's lines (--timestamps): every line written to the stream starts with
// the local time and a blank, stamped when its first character is written. It sits in front of the
// stream's buffer for its lifetime; what writes to the buffer behind it (the status line) is not
// stamped.
#pragma once

#include <functional>
#include <ostream>
#include <streambuf>
#include <string>

namespace wlctrace {

class LineStamps {
 public:
  // `now` gives the stamp: localTimeStamp of the current time unless a test gives another.
  explicit LineStamps(std::ostream& out, std::function<std::string()> now = {});
  ~LineStamps();  // gives the stream its buffer back
  LineStamps(const LineStamps&) = delete;
  LineStamps& operator=(const LineStamps&) = delete;

 private:
  class Buffer : public std::streambuf {
   public:
    Buffer(std::streambuf* inner, std::function<std::string()> now)
        : inner_(inner), now_(std::move(now)) {}
    std::streambuf* inner() const { return inner_; }

   protected:
    int overflow(int c) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;
    int sync() override { return inner_->pubsync(); }

   private:
    void stampIfAtStart();
    std::streambuf* inner_;
    std::function<std::string()> now_;
    bool at_start_ = true;
  };

  std::ostream& out_;
  Buffer buffer_;
};

}  // namespace wlctrace
