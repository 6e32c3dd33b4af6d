/*
 * Turns private key text into an owned libssh key, accepting only the Ed25519, ECDSA and RSA
 * types. A failed import is sorted into a passphrase problem, which the caller can answer by
 * supplying one, or unreadable text.
 */
#include "controller/identity.h"

#include <libssh/libssh.h>

#include <cstring>

namespace wlctrace::controller {

void Identity::Free::operator()(ssh_key_struct* k) const noexcept { ssh_key_free(k); }
Identity::Identity(Identity&&) noexcept = default;
Identity& Identity::operator=(Identity&&) noexcept = default;
Identity::~Identity() = default;

bool Identity::isRsa() const { return ssh_key_type(key_.get()) == SSH_KEYTYPE_RSA; }

namespace {

// Stands in for a person asked for the passphrase: records that it was asked and gives nothing,
// so that libssh (or OpenSSL under it) never asks on the terminal itself.
int noPassphrase(const char*, char* buf, size_t len, int, int, void* asked) {
  *static_cast<bool*>(asked) = true;
  // Leaves an empty terminated string in the buffer, if it has room for one; the -1 is what
  // reports failure.
  if (len > 0) buf[0] = '\0';
  return -1;
}

}  // namespace

Result<Identity> importIdentity(const std::string& text, const std::string* passphrase,
                                bool* needs_passphrase) {
  *needs_passphrase = false;
  // Set through the callback's user data, this is what tells an encrypted key from malformed text
  // when no passphrase was given.
  bool asked = false;
  ssh_key key = nullptr;
  const int rc =
      passphrase != nullptr
          ? ssh_pki_import_privkey_base64(text.c_str(), passphrase->c_str(), nullptr, nullptr, &key)
          : ssh_pki_import_privkey_base64(text.c_str(), nullptr, noPassphrase, &asked, &key);
  if (rc != SSH_OK || key == nullptr) {
    if (passphrase != nullptr || asked) {
      *needs_passphrase = true;
      return Error{passphrase != nullptr ? "the passphrase does not open the key"
                                         : "the key is encrypted"};
    }
    return Error{"not a private key that can be read (an OpenSSH or PEM private key is)"};
  }
  // Ownership passes here, so the rejection below frees the key on return, while success moves it
  // out to the caller.
  Identity identity(key);
  switch (ssh_key_type(key)) {
    case SSH_KEYTYPE_ED25519:
    case SSH_KEYTYPE_ECDSA_P256:
    case SSH_KEYTYPE_ECDSA_P384:
    case SSH_KEYTYPE_ECDSA_P521:
    case SSH_KEYTYPE_RSA:
      return identity;
    default:
      // The name is copied into the error text before `identity` is destroyed; a null name becomes
      // "unknown", since appending a null pointer to a string is undefined.
      const char* type = ssh_key_type_to_char(ssh_key_type(key));
      return Error{std::string("a key of type ") + (type != nullptr ? type : "unknown") +
                   ", which is not used: an Ed25519, ECDSA or RSA key is"};
  }
}

}  // namespace wlctrace::controller
