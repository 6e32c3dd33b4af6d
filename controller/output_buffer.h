// A command's combined output, kept in blocks so that growing it never copies what it holds.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace wlctrace::controller {

class OutputBuffer {
 public:
  OutputBuffer() = default;
  OutputBuffer(OutputBuffer&&) noexcept = default;
  OutputBuffer& operator=(OutputBuffer&&) noexcept = default;

  // Appends a piece whole, after everything appended before.
  void append(const char* data, size_t len);
  size_t size() const { return size_; }
  std::string toString() const;

 private:
  // Large blocks come straight from the system with their pages populated in one call: touching
  // fresh pages one fault at a time cost more than the copy into them.
  struct BlockFree {
    size_t capacity = 0;
    void operator()(char* p) const noexcept;
  };
  struct Block {
    std::unique_ptr<char[], BlockFree> data;
    size_t used = 0;
    size_t capacity = 0;
  };
  static Block newBlock(size_t capacity);
  std::vector<Block> blocks_;
  size_t size_ = 0;
};

}  // namespace wlctrace::controller
