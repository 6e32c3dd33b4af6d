// The local time as ISO 8601, for time stamps on the program's lines.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>

namespace wlctrace {

// "2026-12-16T23:59:01+01:00": the local time of `t`, to the second, with its offset from UTC, as
// the system's own time-zone rules give them (POSIX: TZ or /etc/localtime; Windows: its time-zone
// settings, whatever TZ says).
std::string localTimeStamp(std::chrono::system_clock::time_point t);

// The system clock now, in Unix seconds.
int64_t unixNow();
// Moves what unixNow reads by `seconds`, as a wall clock set wrong would be: for the tests' build of
// the program alone (the shipped program never calls it).
void shiftWallClock(int64_t seconds);
// The steady clock now, in ms: for lengths of time, never for a date.
int64_t steadyNowMs();

namespace os {
// The local calendar time of `t` and its offset from UTC in seconds; false when unknown.
bool localTime(std::time_t t, std::tm* local, long* offset_seconds);
}  // namespace os

}  // namespace wlctrace
