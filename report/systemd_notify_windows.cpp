/*
 * Empty bodies that let callers use the class without a platform check: active() is false and
 * watchdog() zero.
 */
#include "report/systemd_notify.h"

namespace wlctrace::report {

struct SystemdNotify::Impl {};

SystemdNotify::SystemdNotify() = default;
SystemdNotify::~SystemdNotify() = default;
bool SystemdNotify::active() const { return false; }
void SystemdNotify::send(const std::string&) {}
std::chrono::microseconds SystemdNotify::watchdog() const { return {}; }

}  // namespace wlctrace::report
