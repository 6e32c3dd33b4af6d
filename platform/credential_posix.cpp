#include <cstdlib>

#include "platform/credential.h"
#include "platform/file.h"

namespace wlctrace {

Result<StoredCredential> readStoredCredential(const std::string& name) {
  const char* dir = std::getenv("CREDENTIALS_DIRECTORY");
  if (dir == nullptr || *dir == '\0') {
    return Error{
        "--credential reads a systemd service's credentials (LoadCredential=), and "
        "$CREDENTIALS_DIRECTORY is not set: outside a service, give --password-file"};
  }
  // A credential's name is a file name in that folder, never a path out of it.
  if (name.find('/') != std::string::npos || name == "." || name == "..") {
    return Error{"credential " + name + ": a credential's name holds no slash"};
  }
  const std::string path = std::string(dir) + "/" + name;
  // systemd makes the folder private to the service, possibly through an ACL that shows as group
  // bits: the file's own mode is not checked.
  auto bytes = readSecretFile(path, 65536, SecretAccess::kAny);
  if (!bytes.ok()) return Error{"credential " + name + " (" + path + "): " + bytes.error().text};
  return StoredCredential{"", std::move(bytes).value()};
}

}  // namespace wlctrace
