// Text as the operator types it: Unicode white space (UTF-8) at the ends of an answer or an entry.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace wlctrace {

// Length of the White_Space character (Unicode) that starts `s` (UTF-8), or 0.
size_t spaceAtStart(std::string_view s);

// Removes characters with the Unicode White_Space property (UTF-8) from both ends.
std::string trim(std::string_view text);

}  // namespace wlctrace
