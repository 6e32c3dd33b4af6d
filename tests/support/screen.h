// What a terminal shows after a program's raw output, for programs that repaint the screen (Wine's
// console writes each character between cursor escape sequences).
#pragma once

#include <string>
#include <string_view>

namespace wlctrace::testing {

// The screen's lines, joined by '\n', without trailing blanks or empty lines at the end. Knows
// printable UTF-8 text, CR, LF, BS, TAB and the CSI sequences that move the cursor or erase;
// every other escape sequence (modes, colours, titles) is dropped.
std::string renderScreen(std::string_view raw);

}  // namespace wlctrace::testing
