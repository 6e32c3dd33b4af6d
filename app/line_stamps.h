// Time stamps on the program's lines (--timestamps): every line written to the stream starts with
// the local time and a blank, stamped when its first character is written. It sits in front of the
// stream's buffer for its lifetime; what writes to the buffer behind it (the status line) is not
// stamped.
#pragma once

#include <functional>
#include <ostream>
#include <string>

#include "app/buffer_in_front.h"

namespace wlctrace {

class LineStamps {
 public:
  // `now` gives the stamp: localTimeStamp of the current time unless a test gives another.
  explicit LineStamps(std::ostream& out, std::function<std::string()> now = {});
  ~LineStamps();  // gives the stream its buffer back
  LineStamps(const LineStamps&) = delete;
  LineStamps& operator=(const LineStamps&) = delete;

 private:
  class Buffer : public BufferInFront {
   public:
    Buffer(std::streambuf* inner, std::function<std::string()> now)
        : BufferInFront(inner), now_(std::move(now)) {}

   protected:
    int overflow(int c) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;

   private:
    void stampIfAtStart();
    std::function<std::string()> now_;
    bool at_start_ = true;
  };

  std::ostream& out_;
  Buffer buffer_;
};

}  // namespace wlctrace
