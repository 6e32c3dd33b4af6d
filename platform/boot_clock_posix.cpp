/*
 * Pairs Linux's boot id with the CLOCK_BOOTTIME seconds, giving both or neither.
 */
#include <time.h>

#include <fstream>

#include "platform/boot_clock.h"

namespace wlctrace {

namespace {

std::string readBootId() {
#if defined(__linux__)
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::string id;
  // A boot id is a UUID in text form, 36 characters; other content counts as none.
  if (in && std::getline(in, id) && id.size() == 36) return id;
#endif
  return {};
}

}  // namespace

BootInstant bootNow() {
  // Read once, since the id cannot change while the process runs.
  static const std::string boot = readBootId();
  BootInstant now;
#if defined(CLOCK_BOOTTIME)
  timespec ts{};
  if (boot.empty() || clock_gettime(CLOCK_BOOTTIME, &ts) != 0) return now;
  now.boot = boot;
  now.seconds = static_cast<int64_t>(ts.tv_sec);
#endif
  return now;
}

}  // namespace wlctrace
