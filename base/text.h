// Text as the operator types it: Unicode white space (UTF-8) at the ends of an answer or an entry.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace wlctrace {

// Length of the White_Space character (Unicode) that starts `s` (UTF-8), or 0.
size_t spaceAtStart(std::string_view s);

// Removes characters with the Unicode White_Space property (UTF-8) from both ends.
std::string trim(std::string_view text);

// The length of the well-formed UTF-8 sequence at the start of `s` (not empty), or of its maximal
// ill-formed part as a negative number (at least 1 byte).
int utf8Sequence(std::string_view s);
// `s` with each maximal ill-formed part replaced by U+FFFD, as the Unicode standard recommends.
std::string wellFormedUtf8(std::string_view s);

// Why `name` (a controller, a MAC, a trace file name) cannot go into a controller command: it
// holds a line break or another control character (C0, DEL, C1), or '|' (the controller's CLI
// reads it as an output filter); with `path`, also a ".." folder (it would leave flash:/). Nothing
// else is refused: blanks, '%', '/' and letters of any script stay as typed.
std::optional<std::string> unfitForCommand(std::string_view name, bool path = false);

}  // namespace wlctrace
