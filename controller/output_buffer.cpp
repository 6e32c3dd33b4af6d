#include "controller/output_buffer.h"

#include <algorithm>
#include <cstring>

namespace wlctrace::controller {

namespace {
// Blocks start small (most outputs are a line or two) and grow to 1 MiB for large traces.
constexpr size_t kFirstBlock = 4096;
constexpr size_t kLargestBlock = size_t{1} << 20;
}  // namespace

void OutputBuffer::append(const char* data, size_t len) {
  size_ += len;
  while (len > 0) {
    if (blocks_.empty() || blocks_.back().used == blocks_.back().capacity) {
      const size_t cap =
          blocks_.empty() ? kFirstBlock : std::min(blocks_.back().capacity * 2, kLargestBlock);
      blocks_.push_back(Block{std::make_unique_for_overwrite<char[]>(cap), 0, cap});
    }
    Block& b = blocks_.back();
    const size_t n = std::min(len, b.capacity - b.used);
    std::memcpy(b.data.get() + b.used, data, n);
    b.used += n;
    data += n;
    len -= n;
  }
}

std::vector<std::string_view> OutputBuffer::pieces() const {
  std::vector<std::string_view> out;
  out.reserve(blocks_.size());
  for (const Block& b : blocks_) out.emplace_back(b.data.get(), b.used);
  return out;
}

std::string OutputBuffer::toString() const {
  std::string s;
  s.reserve(size_);
  for (const Block& b : blocks_) s.append(b.data.get(), b.used);
  return s;
}

}  // namespace wlctrace::controller
