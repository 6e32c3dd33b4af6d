#include "platform/boot_clock.h"

namespace wlctrace {

// No boot id: the tick count goes on across Fast Startup, which is a hibernation, so it cannot
// tell one boot from the next. The wall clock times traces there (capped by the caller).
BootInstant bootNow() { return {}; }

}  // namespace wlctrace
