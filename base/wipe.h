// Clearing memory that held a secret, in a way the compiler does not drop as a dead store.
#pragma once

#include <cstddef>
#include <string>

namespace wlctrace {

inline void wipe(void* bytes, size_t n) noexcept {
  volatile unsigned char* p = static_cast<volatile unsigned char*>(bytes);
  for (size_t i = 0; i < n; ++i) p[i] = 0;
}

// Zeroes the whole capacity of `s`, then empties it.
inline void wipe(std::string& s) noexcept {
  s.resize(s.capacity());
  wipe(s.data(), s.size());
  s.clear();
}

}  // namespace wlctrace
