// The operator's known-hosts list, read by this program rather than by libssh, and read as
// OpenSSH's client reads it (sshd(8), SSH_KNOWN_HOSTS FILE FORMAT): fields split on blanks and
// tabs, comments, comma lists of host patterns with `*`, `?` and `!` negation, hashed names, names
// compared without case, and the markers @revoked and @cert-authority. Beyond OpenSSH, CRLF line
// ends and a UTF-8 byte-order mark are read too. A list that cannot be used fails with why.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "controller/connection.h"
#include "platform/file.h"

namespace wlctrace::controller {

// The most a known-hosts list may hold.
inline constexpr uint64_t kKnownHostsLimit = 67108864;

// A list's bytes, as read.
struct KnownHostsFile {
  std::string bytes;
  bool crlf = false;  // its first line ends in CRLF: new lines do too
  FileStamp stamp;    // the version read (a missing list's: the default one)
};

// The list at `path`. Fails with what is wrong and what to do: "<list> does not exist ..." (then
// `*missing`, when given, is set), "cannot read <list>: <why>" (the system's text, or that it is
// not a file), "<list> is <N> bytes, more than ...", "<list> is UTF-16 text ..." or "<list> holds
// UTF-16 text from line N on ...". `host` is named in the advice.
Result<KnownHostsFile> readKnownHosts(const std::string& path, const std::string& host,
                                      bool* missing = nullptr);

// The name under which a list knows the controller `wlcHost` (dialled on port 22): in lower case,
// an IPv6 address without its brackets.
std::string knownHostsName(const std::string& wlcHost);

// Whether a host field (a comma list of patterns, or one hashed name "|1|salt|hash") names `name`
// (as knownHostsName gives it): a matching pattern that starts with '!' excludes it whatever the
// others say.
bool hostFieldMatches(std::string_view field, std::string_view name);

// The keys a list holds for a host, each in the list's order. A line whose key libssh cannot parse,
// or whose type field does not name the key's type, is skipped, as OpenSSH skips it.
struct ListedKeys {
  std::vector<HostKey> trusted;  // lines without a marker
  std::vector<HostKey> revoked;  // @revoked lines: never trusted, whatever other lines say
};
ListedKeys listedKeys(const KnownHostsFile& list, const std::string& name);

// The key type that a list's type field or a host-key algorithm names, as OpenSSH reads it
// ("rsa-sha2-256" and "rsa-sha2-512" name RSA keys too), or "" for one this program cannot check.
std::string_view keyTypeNamed(std::string_view name);

// Whether `keys` hold `key`: the same type and public key (a key that could not be exported is
// held by none).
bool holdsKey(const std::vector<HostKey>& keys, const HostKey& key);

}  // namespace wlctrace::controller
