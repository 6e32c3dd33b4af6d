/*
 * Reads the wall and steady clocks and formats a time point as ISO 8601 text. The shared shift
 * affects unixNow alone; localTimeStamp formats exactly the time it is given.
 */
#include "platform/local_time.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace wlctrace {

namespace {
std::atomic<int64_t> wall_shift{0};
}  // namespace

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
             .count() +
         wall_shift.load(std::memory_order_relaxed);
}

void shiftWallClock(int64_t seconds) { wall_shift = seconds; }

int64_t steadyNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string localTimeStamp(std::chrono::system_clock::time_point t) {
  std::tm local{};
  long offset = 0;
  if (!os::localTime(std::chrono::system_clock::to_time_t(t), &local, &offset)) return "?";
  // The sign is printed separately, so the magnitude is split: an offset of -12600 s is 210
  // minutes, printed as -03:30.
  const long minutes = std::labs(offset) / 60;
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d%c%02ld:%02ld",
                local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                local.tm_sec, offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
  return text;
}

}  // namespace wlctrace
