#include <libssh/libssh.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "controller/connection_state.h"

namespace wlctrace::controller::detail {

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

namespace {

// The key types that `known_hosts` lists for `host` (as libssh looks it up), in file order.
std::vector<std::string> listedKeyTypes(const std::string& known_hosts, const std::string& host) {
  std::vector<std::string> types;
  std::ifstream in(known_hosts);
  for (std::string line; std::getline(in, line);) {
    ssh_knownhosts_entry* entry = nullptr;
    if (ssh_known_hosts_parse_line(host.c_str(), line.c_str(), &entry) == SSH_OK && entry) {
      const char* t = ssh_key_type_to_char(ssh_key_type(entry->publickey));
      if (t != nullptr && std::find(types.begin(), types.end(), t) == types.end())
        types.push_back(t);
    }
    ssh_knownhosts_entry_free(entry);
  }
  return types;
}

}  // namespace

Status verifyHostKey(ssh_session s, const std::string& host, const std::string& known_hosts) {
  ssh_key key = nullptr;
  if (ssh_get_server_publickey(s, &key) != SSH_OK) {
    return Error{std::string("knownhosts: no host key: ") + ssh_get_error(s)};
  }
  const std::string type = keyType(key);
  const std::string offered = host + " offered " + type + " key " + fingerprint(key);
  ssh_key_free(key);

  switch (ssh_session_is_known_server(s)) {
    case SSH_KNOWN_HOSTS_OK:
      return Status::Ok();
    case SSH_KNOWN_HOSTS_CHANGED:
      return Error{"knownhosts: key mismatch: " + offered + ", but " + known_hosts +
                   " lists another " + type +
                   " key for this host. This may be an attack (someone intercepting the "
                   "connection); check the controller's key with its administrator before "
                   "changing " +
                   known_hosts};
    case SSH_KNOWN_HOSTS_OTHER: {
      // Keys of other types are listed, none of this one: an unknown key, as OpenSSH sees it.
      char* libssh_host = nullptr;
      std::string lookup = host;
      if (ssh_options_get(s, SSH_OPTIONS_HOST, &libssh_host) == SSH_OK) lookup = libssh_host;
      ssh_string_free_char(libssh_host);
      std::string listed;
      for (const std::string& t : listedKeyTypes(known_hosts, lookup)) {
        listed += (listed.empty() ? "" : ", ") + t;
      }
      return Error{"knownhosts: key is unknown: " + offered + "; " + known_hosts +
                   " lists only keys of other types for this host (" + listed +
                   "); if this key is the controller's, add it to " + known_hosts +
                   " (wlctrace --keyscan " + host + " prints it)"};
    }
    case SSH_KNOWN_HOSTS_UNKNOWN:
    case SSH_KNOWN_HOSTS_NOT_FOUND:
      return Error{"knownhosts: key is unknown: " + offered +
                   "; if it is the controller's, add it to " + known_hosts +
                   " (wlctrace --keyscan " + host + " prints it)"};
    case SSH_KNOWN_HOSTS_ERROR:
    default:
      return Error{"knownhosts: cannot check " + known_hosts + ": " + ssh_get_error(s)};
  }
}

}  // namespace wlctrace::controller::detail
