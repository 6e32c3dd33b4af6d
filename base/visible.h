// Text from a controller or a file as the console shows it, the way OpenSSH's client shows a
// server's banner: nothing a peer sends can move the cursor, clear the screen, retitle the window,
// overwrite a line's start or reorder what follows.
#pragma once

#include <string>
#include <string_view>

namespace wlctrace {

// `bytes` with tab, LF and CR LF as they are and everything else that would act on a terminal
// spelled out: a lone CR as "\r", another C0 control or DEL as "\x1b", a C1 control or a
// bidirectional override or isolate as "\u202e", and each byte of ill-formed UTF-8 as "\xff".
// A backslash stays as it is.
std::string visible(std::string_view bytes);

}  // namespace wlctrace
