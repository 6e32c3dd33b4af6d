// A stream buffer put in front of a stream's own for a while (time stamps, the status line, the
// guard against a peer's control bytes): what it passes on goes to `inner`, and so does a flush.
// Its owner gives the stream `inner()` back before it goes.
#pragma once

#include <streambuf>

namespace wlctrace {

class BufferInFront : public std::streambuf {
 public:
  std::streambuf* inner() const { return inner_; }

 protected:
  explicit BufferInFront(std::streambuf* inner) : inner_(inner) {}
  int sync() override { return inner_->pubsync(); }

  std::streambuf* const inner_;
};

}  // namespace wlctrace
