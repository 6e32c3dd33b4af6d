#include "controller/known_hosts.h"

#include <libssh/libssh.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <memory>

#include "controller/connection_state.h"
#include "platform/file.h"
#include "platform/net.h"

namespace wlctrace::controller {

namespace {

bool isUtf16(std::string_view bytes) {
  if (bytes.starts_with("\xff\xfe") || bytes.starts_with("\xfe\xff")) return true;
  // Without a byte-order mark: ASCII text in UTF-16 has a zero byte in every pair.
  return bytes.size() >= 2 && (bytes[0] == '\0' || bytes[1] == '\0');
}

// The number of the first line that holds UTF-16 text (a zero byte, which no line of a list in
// UTF-8 holds), or 0.
size_t firstUtf16Line(std::string_view bytes) {
  const size_t zero = bytes.find('\0');
  if (zero == std::string_view::npos) return 0;
  return static_cast<size_t>(std::count(bytes.begin(), bytes.begin() + zero, '\n')) + 1;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool blank(char c) { return c == ' ' || c == '\t'; }

// The next field of `line` (up to a blank), and `line` past it and the blanks after it.
std::string_view nextField(std::string_view& line) {
  size_t end = 0;
  while (end < line.size() && !blank(line[end])) ++end;
  const std::string_view field = line.substr(0, end);
  while (end < line.size() && blank(line[end])) ++end;
  line.remove_prefix(end);
  return field;
}

// `name` against one pattern: `*` any run of characters, `?` any one. The pattern is lowered here.
bool patternMatches(std::string_view name, std::string_view pattern) {
  size_t n = 0, p = 0, star = std::string_view::npos, resume = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = n;
    } else if (p < pattern.size() && (pattern[p] == '?' || lower(pattern[p]) == name[n])) {
      ++n;
      ++p;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// HMAC-SHA1 for hashed names, fetched at the first one and kept for the rest of a list.
class HashedNames {
 public:
  HashedNames() = default;
  ~HashedNames() {
    EVP_MAC_CTX_free(ctx_);
    EVP_MAC_free(mac_);
  }
  HashedNames(const HashedNames&) = delete;
  HashedNames& operator=(const HashedNames&) = delete;

  // Whether "|1|<base64 salt>|<base64 HMAC-SHA1 of the name>" names `name`, as OpenSSH compares
  // it: the name hashed with the salt, both encoded again, the whole text equal.
  bool matches(std::string_view field, std::string_view name) {
    if (!field.starts_with("|1|")) return false;
    if (mac_ == nullptr) {
      mac_ = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
      if (mac_ != nullptr) ctx_ = EVP_MAC_CTX_new(mac_);
    }
    if (ctx_ == nullptr) return false;
    field.remove_prefix(3);
    const size_t bar = field.find('|');
    if (bar == std::string_view::npos) return false;
    const std::string_view salt64 = field.substr(0, bar);
    if (salt64.empty() || salt64.size() % 4 != 0 || salt64.size() > 64) return false;
    unsigned char salt[64];
    int salt_len = EVP_DecodeBlock(salt, reinterpret_cast<const unsigned char*>(salt64.data()),
                                   static_cast<int>(salt64.size()));
    for (size_t i = salt64.size(); i > 0 && salt64[i - 1] == '='; --i) --salt_len;
    if (salt_len != 20) return false;  // the length of a SHA-1 digest, as OpenSSH requires

    char digest_name[] = "SHA1";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
        OSSL_PARAM_construct_end()};
    unsigned char mac[EVP_MAX_MD_SIZE];
    size_t mac_len = 0;
    if (EVP_MAC_init(ctx_, salt, 20, params) != 1 ||
        EVP_MAC_update(ctx_, reinterpret_cast<const unsigned char*>(name.data()), name.size()) !=
            1 ||
        EVP_MAC_final(ctx_, mac, &mac_len, sizeof mac) != 1) {
      return false;
    }
    unsigned char salt_again[96], mac64[96];
    EVP_EncodeBlock(salt_again, salt, 20);
    EVP_EncodeBlock(mac64, mac, static_cast<int>(mac_len));
    const std::string expected =
        std::string(reinterpret_cast<char*>(salt_again)) + "|" + reinterpret_cast<char*>(mac64);
    return field == expected;
  }

 private:
  EVP_MAC* mac_ = nullptr;
  EVP_MAC_CTX* ctx_ = nullptr;
};

// The key of a line's type and base64 fields, described; false for one that libssh cannot parse or
// whose type field names another type.
bool parseKey(std::string_view type, std::string_view base64, HostKey* out) {
  const std::string type_name(type);
  const ssh_keytypes_e kind = ssh_key_type_from_name(type_name.c_str());
  if (kind == SSH_KEYTYPE_UNKNOWN || base64.empty()) return false;
  ssh_key raw = nullptr;
  if (ssh_pki_import_pubkey_base64(std::string(base64).c_str(), kind, &raw) != SSH_OK) {
    return false;
  }
  const detail::KeyPtr key(raw);
  *out = detail::describeKey(key.get());
  return out->type == type_name && out->base64 == base64;
}

}  // namespace

Result<KnownHostsFile> readKnownHosts(const std::string& path, const std::string& host,
                                      bool* missing) {
  ReadProblem problem = ReadProblem::kNone;
  auto bytes = readRegularFile(path, kKnownHostsLimit, &problem);
  if (missing != nullptr) *missing = problem == ReadProblem::kMissing;
  if (!bytes.ok()) {
    switch (problem) {
      case ReadProblem::kMissing:
        return Error{path + " does not exist, so no controller's key is known; wlctrace " +
                     "--add-host-key " + host + " creates it with the controller's keys"};
      case ReadProblem::kTooLarge:
        return Error{path + " is " + bytes.error().text +
                     " bytes, more than a known-hosts list holds"};
      default:
        return Error{"cannot read " + path + ": " + bytes.error().text};
    }
  }
  KnownHostsFile list{std::move(bytes).value()};
  if (isUtf16(list.bytes)) {
    return Error{path + " is UTF-16 text (as Windows PowerShell 5.1 writes it with >>), which " +
                 "this program cannot read; save it as UTF-8 or ASCII, for example in " +
                 "PowerShell: (Get-Content '" + path + "') | Set-Content -Encoding ascii '" + path +
                 "'"};
  }
  if (const size_t line = firstUtf16Line(list.bytes); line != 0) {
    return Error{path + " holds UTF-16 text from line " + std::to_string(line) +
                 " on; delete those lines and add the key with wlctrace --add-host-key " + host};
  }
  const size_t lf = list.bytes.find('\n');
  list.crlf = lf != std::string::npos && lf > 0 && list.bytes[lf - 1] == '\r';
  return list;
}

std::string knownHostsName(const std::string& wlcHost) {
  auto split = net::splitHostPort(wlcHost + ":22");
  std::string name = split.ok() ? split.value().host : wlcHost;
  std::transform(name.begin(), name.end(), name.begin(), lower);
  return name;
}

namespace {

// A host field against `name`, hashed or a pattern list; `hashed` computes the HMACs.
bool fieldNames(std::string_view field, std::string_view name, HashedNames& hashed) {
  if (field.starts_with("|")) return hashed.matches(field, name);
  bool positive = false;
  while (true) {
    const size_t comma = field.find(',');
    std::string_view pattern = field.substr(0, comma);
    const bool negated = pattern.starts_with("!");
    if (negated) pattern.remove_prefix(1);
    if (pattern.size() >= 1023) return false;  // OpenSSH's limit for one pattern
    if (patternMatches(name, pattern)) {
      if (negated) return false;
      positive = true;
    }
    if (comma == std::string_view::npos) return positive;
    field.remove_prefix(comma + 1);
  }
}

}  // namespace

bool hostFieldMatches(std::string_view field, std::string_view name) {
  HashedNames hashed;
  return fieldNames(field, name, hashed);
}

ListedKeys listedKeys(const KnownHostsFile& list, const std::string& name) {
  ListedKeys keys;
  HashedNames hashed;
  std::string_view rest = list.bytes;
  if (rest.starts_with("\xef\xbb\xbf")) rest.remove_prefix(3);
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    while (!line.empty() && blank(line.front())) line.remove_prefix(1);
    if (line.empty() || line.front() == '#') continue;

    std::vector<HostKey>* into = &keys.trusted;
    if (line.front() == '@') {
      const std::string_view marker = nextField(line);
      if (marker == "@revoked") {
        into = &keys.revoked;
      } else if (marker == "@cert-authority") {
        into = nullptr;  // host certificates are not used: such a line lends no trust
      } else {
        continue;  // an unknown marker: OpenSSH skips the line
      }
    }
    const std::string_view hosts = nextField(line);
    const std::string_view type = nextField(line);
    const std::string_view base64 = nextField(line);
    if (into == nullptr || type.empty()) continue;
    HostKey key;
    if (fieldNames(hosts, name, hashed) && parseKey(type, base64, &key)) {
      into->push_back(std::move(key));
    }
  }
  return keys;
}

bool holdsKey(const std::vector<HostKey>& keys, const HostKey& key) {
  return !key.base64.empty() && std::any_of(keys.begin(), keys.end(), [&](const HostKey& k) {
    return k.type == key.type && k.base64 == key.base64;
  });
}

}  // namespace wlctrace::controller
