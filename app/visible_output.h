// The console's guard against a peer's control bytes: for its lifetime, every write to the stream
// reaches the stream's buffer as `visible` shows it (one write at a time, so a write holds whole
// characters and whole CR LF pairs). It keeps no state between writes, so threads that share the
// stream share nothing of it. What writes to the buffer behind it (the status line's own CR) is
// not touched.
#pragma once

#include <ostream>

#include "app/buffer_in_front.h"

namespace wlctrace {

class VisibleOutput {
 public:
  explicit VisibleOutput(std::ostream& out);
  ~VisibleOutput();  // gives the stream its buffer back
  VisibleOutput(const VisibleOutput&) = delete;
  VisibleOutput& operator=(const VisibleOutput&) = delete;

 private:
  class Buffer : public BufferInFront {
   public:
    explicit Buffer(std::streambuf* inner) : BufferInFront(inner) {}

   protected:
    int overflow(int c) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;
  };

  std::ostream& out_;
  Buffer buffer_;
};

}  // namespace wlctrace
