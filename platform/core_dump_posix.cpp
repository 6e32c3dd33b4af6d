/*
 * Sets the soft and hard core limits both to 0, so an unprivileged process cannot raise them
 * again; on Linux the dumpable flag is cleared first.
 */
#include <sys/resource.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include "platform/core_dump.h"

namespace wlctrace {

void forbidCoreDumps() noexcept {
#ifdef __linux__
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
#endif
  const rlimit none{0, 0};
  setrlimit(RLIMIT_CORE, &none);
}

}  // namespace wlctrace
