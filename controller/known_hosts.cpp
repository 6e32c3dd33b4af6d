#include "controller/known_hosts.h"

#include <libssh/libssh.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <memory>
#include <optional>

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

bool base64Blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// A key's base64 decoded as OpenSSH decodes it (b64_pton): blanks anywhere are skipped, padding
// must be whole and only blanks may follow it, and the bits past the last byte must be zero.
std::optional<std::string> decodeBase64(std::string_view text) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  int state = 0;
  unsigned pending = 0;  // the bits of the byte being filled
  size_t i = 0;
  for (; i < text.size() && text[i] != '='; ++i) {
    if (base64Blank(text[i])) continue;
    const size_t v = kAlphabet.find(text[i]);
    if (v == std::string_view::npos) return std::nullopt;
    switch (state) {
      case 0:
        pending = static_cast<unsigned>(v << 2) & 0xff;
        break;
      case 1:
        out += static_cast<char>(pending | v >> 4);
        pending = static_cast<unsigned>((v & 0x0f) << 4);
        break;
      case 2:
        out += static_cast<char>(pending | v >> 2);
        pending = static_cast<unsigned>((v & 0x03) << 6);
        break;
      default:
        out += static_cast<char>(pending | v);
        pending = 0;
    }
    state = (state + 1) % 4;
  }
  if (i == text.size()) {
    if (state != 0) return std::nullopt;
    return out;
  }
  if (state < 2) return std::nullopt;
  ++i;
  if (state == 2) {
    while (i < text.size() && base64Blank(text[i])) ++i;
    if (i == text.size() || text[i] != '=') return std::nullopt;
    ++i;
  }
  for (; i < text.size(); ++i) {
    if (!base64Blank(text[i])) return std::nullopt;
  }
  if (pending != 0) return std::nullopt;
  return out;
}

// Reads a key blob's length-prefixed fields.
class BlobReader {
 public:
  explicit BlobReader(std::string_view blob) : rest_(blob) {}
  std::optional<std::string_view> next() {
    if (rest_.size() < 4) return std::nullopt;
    const auto byte = [&](size_t i) {
      return static_cast<uint32_t>(static_cast<uint8_t>(rest_[i]));
    };
    const uint32_t len = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
    if (rest_.size() - 4 < len) return std::nullopt;
    const std::string_view field = rest_.substr(4, len);
    rest_.remove_prefix(4 + len);
    return field;
  }
  bool atEnd() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

// Whether OpenSSH takes `blob` as a public key of `type` (a plain type name). libssh parses more
// than OpenSSH does: a blob whose type name is another's, a negative or oversized RSA number, an
// ECDSA key on another curve, a wrong-sized Ed25519 key, or bytes after the key.
bool opensshTakesBlob(std::string_view blob, std::string_view type) {
  BlobReader fields(blob);
  const auto name = fields.next();
  if (!name || name->find('\0') != std::string_view::npos || keyTypeNamed(*name) != type) {
    return false;
  }
  if (type == "ssh-rsa") {
    std::string_view number;
    for (int i = 0; i < 2; ++i) {  // e, then n
      const auto field = fields.next();
      if (!field) return false;
      number = *field;
      const auto first = number.empty() ? 0 : static_cast<uint8_t>(number.front());
      if ((first & 0x80) != 0) return false;  // negative
      if (number.size() > 2049 || (number.size() == 2049 && first != 0)) return false;
    }
    // A modulus of 1024 bits at least, OpenSSH's least.
    while (!number.empty() && number.front() == '\0') number.remove_prefix(1);
    if (number.size() < 128 || (number.size() == 128 && (number.front() & 0x80) == 0)) {
      return false;
    }
  } else if (type == "ssh-ed25519") {
    const auto key = fields.next();
    if (!key || key->size() != 32) return false;
  } else {
    const auto curve = fields.next();
    if (!curve || "ecdsa-sha2-" + std::string(*curve) != type || !fields.next()) return false;
  }
  return fields.atEnd();
}

// The key of a line's type field and its base64, read as OpenSSH reads them; false for a key that
// OpenSSH would not take, or that libssh cannot parse.
bool parseKey(std::string_view type_field, std::string_view base64, HostKey* out) {
  const std::string_view type = keyTypeNamed(type_field);
  if (type.empty()) return false;
  const std::optional<std::string> blob = decodeBase64(base64);
  if (!blob || !opensshTakesBlob(*blob, type)) return false;
  // libssh gets the blob's own encoding, which its decoder takes whatever the list's spelling was.
  std::string canonical(4 * ((blob->size() + 2) / 3) + 1, '\0');
  canonical.resize(static_cast<size_t>(EVP_EncodeBlock(
      reinterpret_cast<unsigned char*>(canonical.data()),
      reinterpret_cast<const unsigned char*>(blob->data()), static_cast<int>(blob->size()))));
  ssh_key raw = nullptr;
  if (ssh_pki_import_pubkey_base64(
          canonical.c_str(), ssh_key_type_from_name(std::string(type).c_str()), &raw) != SSH_OK) {
    return false;
  }
  const detail::KeyPtr key(raw);
  *out = detail::describeKey(key.get());
  return out->type == type && !out->base64.empty();
}

// A line's marker as OpenSSH's check_markers reads it: it ends at the line's first space, or at
// its first tab when it holds no space; at most one. Moves `line` past the marker and the blanks
// after it.
enum class Marker { kNone, kRevoked, kCertAuthority, kInvalid };
Marker readMarker(std::string_view& line) {
  Marker marker = Marker::kNone;
  while (line.starts_with('@')) {
    if (marker != Marker::kNone) return Marker::kInvalid;
    size_t end = line.find(' ');
    if (end == std::string_view::npos) end = line.find('\t');
    if (end == std::string_view::npos || end < 2 || end >= 32) return Marker::kInvalid;
    const std::string_view name = line.substr(0, end);
    if (name == "@revoked") {
      marker = Marker::kRevoked;
    } else if (name == "@cert-authority") {
      marker = Marker::kCertAuthority;
    } else {
      return Marker::kInvalid;
    }
    line.remove_prefix(end);
    while (!line.empty() && blank(line.front())) line.remove_prefix(1);
  }
  return marker;
}

}  // namespace

Result<KnownHostsFile> readKnownHosts(const std::string& path, const std::string& host,
                                      bool* missing) {
  ReadProblem problem = ReadProblem::kNone;
  FileStamp stamp;
  auto bytes = readRegularFile(path, kKnownHostsLimit, &problem, &stamp);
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
  KnownHostsFile list{std::move(bytes).value(), false, stamp};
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
  // Line by line as OpenSSH's hostkeys_foreach_file and sshkey_read go: a CR is no line end (it
  // stays in the last field, which for a key's base64 is a blank).
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    while (!line.empty() && blank(line.front())) line.remove_prefix(1);
    if (line.empty() || line.front() == '#') continue;

    const Marker marker = readMarker(line);
    // An invalid marker voids the line; host certificates are not used, so a @cert-authority line
    // lends no trust.
    if (marker == Marker::kInvalid || marker == Marker::kCertAuthority) continue;
    const std::string_view hosts = nextField(line);
    if (line.empty() || line.front() == '#' || !fieldNames(hosts, name, hashed)) continue;
    // The type field must be followed by a blank and a key.
    const size_t type_end = line.find_first_of(" \t");
    if (type_end == std::string_view::npos) continue;
    const std::string_view type = nextField(line);
    const std::string_view base64 = nextField(line);
    if (base64.empty()) continue;
    HostKey key;
    if (parseKey(type, base64, &key)) {
      (marker == Marker::kRevoked ? keys.revoked : keys.trusted).push_back(std::move(key));
    }
  }
  return keys;
}

std::string_view keyTypeNamed(std::string_view name) {
  if (name == "rsa-sha2-256" || name == "rsa-sha2-512") return "ssh-rsa";
  for (std::string_view known : {"ssh-ed25519", "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384",
                                 "ecdsa-sha2-nistp521", "ssh-rsa"}) {
    if (name == known) return known;
  }
  return {};
}

bool holdsKey(const std::vector<HostKey>& keys, const HostKey& key) {
  return !key.base64.empty() && std::any_of(keys.begin(), keys.end(), [&](const HostKey& k) {
    return k.type == key.type && k.base64 == key.base64;
  });
}

}  // namespace wlctrace::controller
