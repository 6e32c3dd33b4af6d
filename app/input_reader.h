// Buffered reader over standard input. Line answers and the monitor-time scan share its buffer, so
// input that arrives in one block (a pipe, a file) is not lost between them.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace wlctrace {

class InputReader {
 public:
  explicit InputReader(int fd) : fd_(fd) {}
  // Up to and including the next line feed. At the end of input or a read failure: what came before
  // it. An end of input typed at a terminal ends this answer only; the next call reads again.
  std::string readLine();
  // The byte `k` places ahead (0: the next one), or nullopt at end of input or on a read failure.
  // Reads only as far as it must: on a terminal, no further than the current line.
  std::optional<unsigned char> peekAt(size_t k = 0);
  // Consumes `n` bytes that peekAt has shown.
  void skip(size_t n = 1) { pos_ += n; }

 private:
  bool fill();
  int fd_;
  char buf_[4096];
  size_t pos_ = 0;
  size_t len_ = 0;
};

}  // namespace wlctrace
