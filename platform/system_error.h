// The operating system's own description of an error code (errno, or GetLastError/WSAGetLastError
// on Windows), first letter in lower case and without a closing period, as in
// "open t.txt: permission denied".
#pragma once

#include <string>

namespace wlctrace {

std::string systemErrorText(unsigned long err);

}  // namespace wlctrace
