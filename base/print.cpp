/*
 * Ends each line with std::flush, so it leaves the stream's buffer before the caller goes on.
 */
#include "base/print.h"

namespace wlctrace {

void printWithCause(std::ostream& out, std::string_view literal, std::string_view cause) {
  out << literal << ' ' << cause << '\n' << std::flush;
}

void printLine(std::ostream& out, std::string_view line) { out << line << '\n' << std::flush; }

}  // namespace wlctrace
