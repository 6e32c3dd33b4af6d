#include "platform/local_time.h"
#include "platform/windows_api.h"

namespace wlctrace::os {

// From Windows' own time-zone functions: the C runtime's localtime reads TZ in its own format,
// with US daylight-saving rules, and its strftime("%z") gives a zone's name, not an offset.
bool localTime(std::time_t t, std::tm* local, long* offset_seconds) {
  constexpr long long kFileTimeOfEpoch = 116444736000000000LL;  // 1970-01-01 in 100 ns since 1601
  const long long utc_ticks = kFileTimeOfEpoch + static_cast<long long>(t) * 10000000LL;
  FILETIME utc_ft{static_cast<DWORD>(utc_ticks), static_cast<DWORD>(utc_ticks >> 32)};
  SYSTEMTIME utc{}, here{};
  if (!FileTimeToSystemTime(&utc_ft, &utc) ||
      !SystemTimeToTzSpecificLocalTime(nullptr, &utc, &here)) {
    return false;
  }
  FILETIME here_ft{};
  if (!SystemTimeToFileTime(&here, &here_ft)) return false;
  const long long here_ticks = static_cast<long long>(here_ft.dwLowDateTime) |
                               (static_cast<long long>(here_ft.dwHighDateTime) << 32);
  *offset_seconds = static_cast<long>((here_ticks - utc_ticks) / 10000000LL);
  *local = std::tm{};
  local->tm_year = here.wYear - 1900;
  local->tm_mon = here.wMonth - 1;
  local->tm_mday = here.wDay;
  local->tm_hour = here.wHour;
  local->tm_min = here.wMinute;
  local->tm_sec = here.wSecond;
  return true;
}

}  // namespace wlctrace::os
