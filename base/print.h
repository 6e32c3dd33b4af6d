// The console lines every module prints: written to `out` and flushed at once.
#pragma once

#include <ostream>
#include <string_view>

namespace wlctrace {

// Prints "<literal> <cause>\n": the one way a message with a cause is written.
void printWithCause(std::ostream& out, std::string_view literal, std::string_view cause);
// Prints "<line>\n".
void printLine(std::ostream& out, std::string_view line);

}  // namespace wlctrace
