// The operator's known-hosts list, read by this program rather than by libssh, so that it reads
// alike on every platform: LF or CRLF line ends and a UTF-8 byte-order mark are accepted, and a
// list that cannot be used fails with why. Which lines name a host is libssh's own matching
// (hashed names, [host]:port, wildcards).
#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "controller/connection.h"

namespace wlctrace::controller {

// The list's lines, without line ends or a byte-order mark. Fails with what is wrong and what to
// do: "<list> does not exist ..." (then `*missing`, when given, is set), "cannot read <list>:
// <system text>", "<list> is UTF-16 text ...". `host` is named in the advice.
Result<std::vector<std::string>> readKnownHosts(const std::string& path, const std::string& host,
                                                bool* missing = nullptr);

// The host as a known-hosts line names it, and as the lookup matches it: `wlcHost` without the
// brackets of an IPv6 address.
std::string knownHostsName(const std::string& wlcHost);

// The keys that `lines` list for `host` (as libssh looks it up), in the list's order.
std::vector<HostKey> listedKeys(const std::vector<std::string>& lines, const std::string& host);

}  // namespace wlctrace::controller
