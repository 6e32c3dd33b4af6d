#include "platform/sleeper.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace wlctrace {

void RealSleeper::sleepSeconds(int64_t seconds) {
  // In steps of a day, so that no length overflows the clock's nanosecond count.
  constexpr int64_t kStep = 86400;
  while (seconds > 0) {
    const int64_t step = std::min(seconds, kStep);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(step);
    std::this_thread::sleep_until(until);  // sleep_until survives early wake-ups by signals
    seconds -= step;
  }
}

}  // namespace wlctrace
