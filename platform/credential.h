// A password that the system keeps for the program: a generic credential in Windows' Credential
// Manager, or a credential that systemd hands a service ($CREDENTIALS_DIRECTORY).
#pragma once

#include <string>

#include "base/result.h"

namespace wlctrace {

struct StoredCredential {
  std::string user;    // the credential's user name (Windows); empty where the store keeps none
  std::string secret;  // Windows: the password in UTF-8; systemd: the file's bytes as stored
};

// The credential `name`. A failure's text is whole (it names the credential) and says how to
// store one, or where the option serves.
Result<StoredCredential> readStoredCredential(const std::string& name);

}  // namespace wlctrace
