// Keeps the program's memory, which holds the password, out of core dumps.
#pragma once

namespace wlctrace {

// Once, early in main, before any secret is read. Linux: the process is marked not dumpable (no
// core file, no reading of its memory by other processes of the user) and its core size limit is
// set to 0, for itself and the programs it starts. Windows: nothing to do here (see docs/operations.md).
void forbidCoreDumps() noexcept;

}  // namespace wlctrace
