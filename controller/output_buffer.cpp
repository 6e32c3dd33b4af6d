/*
 * Gathers output in a list of blocks: append fills the last block and adds another when it is
 * full, and toString joins them. Blocks come from new[] or, off Windows and from 256 KiB up, from
 * mmap, and each deleter carries its block's capacity to choose the matching release.
 */
#include "controller/output_buffer.h"

#include <algorithm>
#include <cstring>
#include <new>

#ifndef _WIN32
#include <sys/mman.h>
#endif

namespace wlctrace::controller {

namespace {
// Blocks start small (most outputs are a line or two) and grow to 1 MiB for large traces.
constexpr size_t kFirstBlock = 4096;
// Sizes double from 4096 bytes, so the twelfth block reaches 8 MiB and later ones stay there.
constexpr size_t kLargestBlock = size_t{8} << 20;
constexpr size_t kMappedBlock = size_t{256} << 10;  // and larger: mapped, populated at once
}  // namespace

void OutputBuffer::BlockFree::operator()(char* p) const noexcept {
#ifndef _WIN32
  // Must be the same test as in newBlock, or memory would go back the wrong way.
  if (capacity >= kMappedBlock) {
    munmap(p, capacity);
    return;
  }
#endif
  delete[] p;
}

OutputBuffer::Block OutputBuffer::newBlock(size_t capacity) {
#ifndef _WIN32
  if (capacity >= kMappedBlock) {
    void* p = mmap(nullptr, capacity, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return Block{std::unique_ptr<char[], BlockFree>(static_cast<char*>(p), BlockFree{capacity}),
                 0, capacity};
  }
#endif
  return Block{std::unique_ptr<char[], BlockFree>(new char[capacity], BlockFree{capacity}), 0,
               capacity};
}

void OutputBuffer::append(const char* data, size_t len) {
  size_ += len;
  while (len > 0) {
    if (blocks_.empty() || blocks_.back().used == blocks_.back().capacity) {
      const size_t cap =
          blocks_.empty() ? kFirstBlock : std::min(blocks_.back().capacity * 2, kLargestBlock);
      blocks_.push_back(newBlock(cap));
    }
    Block& b = blocks_.back();
    // A piece may span blocks: 5000 bytes into an empty buffer put 4096 in the first and 904 in
    // the second.
    const size_t n = std::min(len, b.capacity - b.used);
    std::memcpy(b.data.get() + b.used, data, n);
    b.used += n;
    data += n;
    len -= n;
  }
}

std::string OutputBuffer::toString() const {
  std::string s;
  s.reserve(size_);
  for (const Block& b : blocks_) s.append(b.data.get(), b.used);
  return s;
}

}  // namespace wlctrace::controller
