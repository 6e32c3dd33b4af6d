/*
 * localtime_r fills the caller's own tm, whose tm_gmtoff is the offset from UTC.
 */
#include "platform/local_time.h"

namespace wlctrace::os {

bool localTime(std::time_t t, std::tm* local, long* offset_seconds) {
  if (localtime_r(&t, local) == nullptr) return false;
  *offset_seconds = local->tm_gmtoff;
  return true;
}

}  // namespace wlctrace::os
