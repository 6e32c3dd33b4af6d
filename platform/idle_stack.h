// Gives back to the system the part of the calling thread's stack that lies below its current
// frame: the pages that a deep call (a login's key exchange, a download) touched and that would
// otherwise stay resident for the thread's whole life, however long it then waits.
#pragma once

namespace wlctrace {

// Called from a shallow frame after a deep call (a login) and before a long wait. The pages come
// back, zeroed, when touched again.
// Linux: the rest of the stack below the caller's frame, less a margin; elsewhere: nothing (the
// main thread's stack, which grows on demand, is left alone too).
void releaseIdleStack() noexcept;

}  // namespace wlctrace
