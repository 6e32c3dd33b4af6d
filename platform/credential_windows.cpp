/*
 * Fetches a generic credential from Credential Manager and converts its user name and password
 * from UTF-16 to UTF-8, overwriting the UTF-16 password copies before their memory is released.
 */
#include "platform/credential.h"
#include "platform/system_error.h"
#include "platform/windows_api.h"
// After windows.h.
#include <wincred.h>

#include "base/wipe.h"

namespace wlctrace {

Result<StoredCredential> readStoredCredential(const std::string& name) {
  PCREDENTIALW cred = nullptr;
  if (!CredReadW(os::wide(name).c_str(), CRED_TYPE_GENERIC, 0, &cred)) {
    // Taken at once, since a later system call may replace the last error.
    const DWORD err = GetLastError();
    if (err == ERROR_NOT_FOUND) {
      return Error{"no generic credential " + name +
                   " in Credential Manager for this user: store one with cmdkey /generic:" + name +
                   " /user:USER /pass (it asks for the password)"};
    }
    return Error{"credential " + name + ": " + systemErrorText(err)};
  }
  StoredCredential stored;
  if (cred->UserName != nullptr) stored.user = os::narrow(cred->UserName);
  // The blob is the password in UTF-16LE, as cmdkey and Credential Manager store it.
  const size_t units = cred->CredentialBlobSize / sizeof(wchar_t);
  // CredentialBlobSize counts bytes, so a blob of 16 bytes makes 8 units; copying by count needs
  // no terminator in the blob.
  std::wstring blob(units, L'\0');
  if (units > 0) memcpy(blob.data(), cred->CredentialBlob, units * sizeof(wchar_t));
  stored.secret = os::narrow(blob);
  wipe(blob.data(), blob.size() * sizeof(wchar_t));
  // This must precede CredFree, which releases the blob together with the structure.
  wipe(cred->CredentialBlob, cred->CredentialBlobSize);
  CredFree(cred);
  return stored;
}

}  // namespace wlctrace
