/*
 * Gathers what the login needs from a password file, a stored credential and a private key, in
 * that order, and stops at the first failure. Both password sources go through passwordFromText,
 * so one set of rules on encoding and line ends holds for them.
 */
#include "app/login_sources.h"

#include "app/prompts.h"
#include "base/wipe.h"
#include "platform/credential.h"
#include "platform/file.h"

namespace wlctrace {

namespace {

constexpr uint64_t kPasswordFileLimit = 65536;
constexpr uint64_t kKeyFileLimit = 1 << 20;
constexpr int kPassphraseTries = 3;

Result<controller::Identity> loadIdentity(const std::string& file, std::ostream& out,
                                          const std::function<std::string()>& read_password,
                                          bool can_ask) {
  auto text = readSecretFile(file, kKeyFileLimit, SecretAccess::kOwnerOnly);
  if (!text.ok()) return Error{"--identity " + file + ": " + text.error().text};
  bool needs_passphrase = false;
  // Tried without a passphrase first, which also tells whether the key needs one; a key that
  // doesn't is imported with no question asked.
  auto identity = controller::importIdentity(text.value(), nullptr, &needs_passphrase);
  if (needs_passphrase && !can_ask) {
    identity = Error{"the key is encrypted, and there is no terminal to ask for its passphrase on"};
  }
  // Each import sets the outcome anew, so after the last try the error returned is that of the
  // latest passphrase. The loop goes on only while needs_passphrase stays true.
  for (int tries = 0; needs_passphrase && can_ask && tries < kPassphraseTries; ++tries) {
    out << "Passphrase for " << file << ": " << std::flush;
    std::string passphrase = read_password();
    out << '\n' << std::flush;
    identity = controller::importIdentity(text.value(), &passphrase, &needs_passphrase);
    wipe(passphrase);
  }
  // Kept until here because every try parses the key text again; wiped before the check so that a
  // failed import clears it too.
  wipe(text.value());
  if (!identity.ok()) return Error{"--identity " + file + ": " + identity.error().text};
  return identity;
}

}  // namespace

LoginSources::~LoginSources() {
  if (password) wipe(*password);
}

Result<std::string> passwordFromText(std::string_view bytes) {
  // Besides the two byte-order marks, this catches little-endian UTF-16 without one: "pw" is then
  // 70 00 77 00, a nonzero byte followed by a zero. The size check keeps a one-byte file from
  // being read past its end.
  if (bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xFE\xFF") ||
      (bytes.size() >= 2 && bytes[0] != '\0' && bytes[1] == '\0')) {
    return Error{
        "the file is UTF-16 text (as Windows PowerShell 5.1 writes it with > or Out-File): save "
        "it as UTF-8, for example with Set-Content -Encoding utf8"};
  }
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  // Without a line feed, find gives npos and substr takes the whole text. "pw\r\nnote" gives "pw"
  // once the carriage return is dropped.
  std::string_view line = bytes.substr(0, bytes.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (line.find('\0') != std::string_view::npos) {
    return Error{"the password's line holds a NUL byte, which no password can hold"};
  }
  return trim(line);
}

Result<LoginSources> readLoginSources(const Args& args, std::ostream& out,
                                      const std::function<std::string()>& read_password,
                                      bool can_ask) {
  LoginSources sources;
  if (!args.password_file.empty()) {
    auto bytes = readSecretFile(args.password_file, kPasswordFileLimit, SecretAccess::kOwnerReads);
    if (!bytes.ok())
      return Error{"--password-file " + args.password_file + ": " + bytes.error().text};
    auto password = passwordFromText(bytes.value());
    // Wiped before the result is looked at, so the error return leaves no file contents behind in
    // this buffer.
    wipe(bytes.value());
    if (!password.ok()) {
      return Error{"--password-file " + args.password_file + ": " + password.error().text};
    }
    sources.password = std::move(password).value();
  }
  if (!args.credential.empty()) {
    auto stored = readStoredCredential(args.credential);
    if (!stored.ok()) return stored.error();
    auto password = passwordFromText(stored.value().secret);
    wipe(stored.value().secret);
    if (!password.ok())
      return Error{"credential " + args.credential + ": " + password.error().text};
    // Replaces a password read from a file above, if there was one.
    sources.password = std::move(password).value();
    // An empty user name leaves the field unset, so the caller can tell that the credential gave
    // none.
    if (!stored.value().user.empty()) sources.user = stored.value().user;
  }
  if (!args.identity.empty()) {
    auto identity = loadIdentity(args.identity, out, read_password, can_ask);
    if (!identity.ok()) return identity.error();
    sources.identity = std::move(identity).value();
  }
  return sources;
}

}  // namespace wlctrace
