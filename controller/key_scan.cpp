#include <libssh/libssh.h>

#include <optional>
#include <string>
#include <vector>

#include "controller/connection.h"
#include "controller/connection_state.h"

namespace wlctrace::controller {

using detail::describeKey;
using detail::openTransport;

namespace {

// The key scan asks once per kind of key, as OpenSSH's ssh-keyscan does; RSA keys go by any of
// their signature names.
constexpr const char* kScannedKeyTypes[] = {"ecdsa-sha2-nistp256",
                                            "ecdsa-sha2-nistp384",
                                            "ecdsa-sha2-nistp521",
                                            "rsa-sha2-256,rsa-sha2-512,ssh-rsa",
                                            "ssh-dss",
                                            "ssh-ed25519"};

}  // namespace

Result<std::vector<HostKey>> scanHostKeys(EventLoop& loop, const std::string& wlcHost,
                                          const Limits& limits) {
  std::vector<HostKey> keys;
  std::optional<Error> failure;
  for (const char* types : kScannedKeyTypes) {
    auto transport = openTransport(loop, wlcHost, nullptr, types, limits);
    if (!transport.ok()) {
      const std::string& e = transport.error().text;
      if (e.starts_with("dial tcp")) return transport.error();  // nothing to scan
      // A kind of key that the controller, or this libssh, does not have.
      if (e.find("no common algorithm for host key") != std::string::npos ||
          e.starts_with("ssh: settings: ")) {
        continue;
      }
      failure = transport.error();
      continue;
    }
    ssh_session s = transport.value()->session.get();
    ssh_key key = nullptr;
    if (ssh_get_server_publickey(s, &key) != SSH_OK) continue;
    HostKey k = describeKey(key);
    ssh_key_free(key);
    if (!k.base64.empty()) keys.push_back(std::move(k));
  }
  if (keys.empty()) return failure.value_or(Error{"ssh: the controller offered no host key"});
  return keys;
}

}  // namespace wlctrace::controller
