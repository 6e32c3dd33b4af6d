#include <libssh/libssh.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "controller/connection_state.h"
#include "controller/known_hosts.h"

namespace wlctrace::controller::detail {

namespace {

std::string keyType(ssh_key key) {
  const char* name = ssh_key_type_to_char(ssh_key_type(key));
  return name != nullptr ? name : "unknown";
}

// "SHA256:<base64>", as OpenSSH shows a key.
std::string fingerprint(ssh_key key) {
  unsigned char* hash = nullptr;
  size_t hash_len = 0;
  std::string text = "SHA256:?";
  if (ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &hash_len) == 0) {
    char* fp = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, hash_len);
    if (fp != nullptr) text = fp;
    ssh_string_free_char(fp);
    ssh_clean_pubkey_hash(&hash);
  }
  return text;
}

}  // namespace

HostKey describeKey(ssh_key key) {
  HostKey k;
  char* b64 = nullptr;
  if (ssh_pki_export_pubkey_base64(key, &b64) == SSH_OK) k.base64 = b64;
  ssh_string_free_char(b64);
  k.type = keyType(key);
  k.fingerprint = fingerprint(key);
  return k;
}

namespace {

// The host-key algorithms offered, in the order of OpenSSH 9.2's client (its default
// HostKeyAlgorithms, less the certificate and security-key ones, which this program does not
// offer), and then ssh-rsa, which OpenSSH no longer offers.
constexpr const char* kOpenSshOrder[] = {"ssh-ed25519",         "ecdsa-sha2-nistp256",
                                         "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp521",
                                         "rsa-sha2-512",        "rsa-sha2-256"};
constexpr const char* kBeyondOpenSsh = "ssh-rsa";

}  // namespace

std::string hostKeyOffer(const ListedKeys& listed) {
  // As OpenSSH's lookup by type: the first trusted key of the type in the list counts, unless it is
  // revoked.
  const auto is_listed = [&](const std::string& algorithm) {
    const auto first =
        std::find_if(listed.trusted.begin(), listed.trusted.end(),
                     [&](const HostKey& k) { return k.type == keyTypeNamed(algorithm); });
    return first != listed.trusted.end() && !holdsKey(listed.revoked, *first);
  };
  // As OpenSSH's order_hostkeyalgs: a listed key of its first choice's type keeps the order as it
  // is; otherwise the algorithms of the listed keys' types go first, each part in that order.
  const bool verbatim = is_listed(kOpenSshOrder[0]);
  std::string offer;
  const auto add = [&](const char* name) {
    if (!offer.empty()) offer += ',';
    offer += name;
  };
  for (const bool first : {true, false}) {
    for (const char* name : kOpenSshOrder) {
      if ((verbatim || is_listed(name)) == first) add(name);
    }
  }
  add(kBeyondOpenSsh);
  return offer;
}

Status verifyHostKey(ssh_session s, const std::string& host, const std::string& known_hosts,
                     const Result<ListedKeys>& listed) {
  ssh_key raw = nullptr;
  if (ssh_get_server_publickey(s, &raw) != SSH_OK) {
    return Error{std::string("knownhosts: no host key: ") + ssh_get_error(s)};
  }
  const KeyPtr key(raw);
  const HostKey offered_key = describeKey(key.get());
  const std::string& type = offered_key.type;
  const std::string offered = host + " offered " + type + " key " + offered_key.fingerprint;

  if (!listed.ok()) return Error{"knownhosts: " + listed.error().text};
  if (holdsKey(listed.value().revoked, offered_key)) {
    return Error{"knownhosts: key is revoked: " + offered + "; " + known_hosts +
                 " marks it @revoked"};
  }
  if (holdsKey(listed.value().trusted, offered_key)) return Status::Ok();
  bool same_type = false;
  std::string others;
  for (const HostKey& k : listed.value().trusted) {
    if (k.type == type) same_type = true;
    if (k.type != type && others.find(k.type) == std::string::npos) {
      others += (others.empty() ? "" : ", ") + k.type;
    }
  }
  if (same_type) {
    return Error{"knownhosts: key mismatch: " + offered + ", but " + known_hosts +
                 " lists another " + type +
                 " key for this host. This may be an attack (someone intercepting the "
                 "connection); check the controller's key with its administrator before "
                 "changing " +
                 known_hosts};
  }
  if (!others.empty()) {
    // Keys of other types are listed, none of this one: an unknown key, as OpenSSH sees it.
    return Error{"knownhosts: key is unknown: " + offered + "; " + known_hosts +
                 " lists only keys of other types for this host (" + others +
                 "); if this key is the controller's, add it to " + known_hosts +
                 " (wlctrace --keyscan " + host + " prints it)"};
  }
  return Error{"knownhosts: key is unknown: " + offered +
               "; if it is the controller's, add it to " + known_hosts + " (wlctrace --keyscan " +
               host + " prints it)"};
}

}  // namespace wlctrace::controller::detail
