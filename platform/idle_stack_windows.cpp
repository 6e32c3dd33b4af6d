#include "platform/idle_stack.h"

namespace wlctrace {

// The stack's committed pages stay: Windows has no way to decommit them under a live thread that
// keeps its guard page where it is.
void releaseIdleStack() noexcept {}

}  // namespace wlctrace
