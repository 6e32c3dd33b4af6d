// What `wlctrace --version` prints.
#pragma once

#include <string>

namespace wlctrace {

// "wlctrace 1.0.0 (libssh 0.11.5, OpenSSL 3.0.20)": the libraries' versions as they report them at
// run time, not as the headers said at build time.
std::string versionLine();
// "1.0.0"
std::string programVersion();

}  // namespace wlctrace
