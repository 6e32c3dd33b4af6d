// A private key for public-key login, imported from an OpenSSH or PEM private key file's text.
#pragma once

#include <memory>
#include <string>

#include "base/result.h"

struct ssh_key_struct;

namespace wlctrace::controller {

// Move-only owner of the imported key.
class Identity {
 public:
  Identity(Identity&&) noexcept;
  Identity& operator=(Identity&&) noexcept;
  ~Identity();

  ssh_key_struct* key() const { return key_.get(); }
  bool isRsa() const;

 private:
  struct Free {
    void operator()(ssh_key_struct* k) const noexcept;
  };
  friend Result<Identity> importIdentity(const std::string&, const std::string*, bool*);
  explicit Identity(ssh_key_struct* key) : key_(key) {}
  std::unique_ptr<ssh_key_struct, Free> key_;
};

// Imports an Ed25519, ECDSA or RSA private key from `text`, decrypted with `passphrase` when one is
// given. Asks nobody for anything. On failure *needs_passphrase tells whether the key is encrypted
// and the passphrase was missing or wrong; otherwise the text says what is wrong with the key.
Result<Identity> importIdentity(const std::string& text, const std::string* passphrase,
                                bool* needs_passphrase);

}  // namespace wlctrace::controller
