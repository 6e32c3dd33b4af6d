#include "platform/idle_stack.h"

#ifdef __linux__
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#endif

namespace wlctrace {

#ifdef __linux__

void releaseIdleStack() noexcept {
  // The main thread's stack grows on demand; the threads' stacks are mappings of a fixed size.
  if (getpid() == gettid()) return;
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
  void* low = nullptr;
  size_t size = 0;
  const bool known = pthread_attr_getstack(&attr, &low, &size) == 0;
  pthread_attr_destroy(&attr);
  if (!known) return;
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  // Below this frame: what the calls made from here use before they reach the wait (the wait's own
  // frames, a signal handler's) stays.
  constexpr uintptr_t kMargin = 4 * 1024;
  const auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(low) + page - 1) & ~(page - 1);
  if (here < begin + kMargin + page) return;
  const uintptr_t end = (here - kMargin) & ~(page - 1);
  madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

#else

void releaseIdleStack() noexcept {}

#endif

}  // namespace wlctrace
