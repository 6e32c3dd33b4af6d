#include "platform/core_dump.h"

namespace wlctrace {

// Windows writes a crash dump of a program only when Windows Error Reporting's LocalDumps are
// set up for it by an administrator; a program cannot opt out of that itself.
void forbidCoreDumps() noexcept {}

}  // namespace wlctrace
