/* Stores a generic credential in the user's Credential Manager, as
 * "cmdkey /generic:NAME /user:USER /pass:PASSWORD" would (Wine has no cmdkey): the password as
 * UTF-16LE in the blob. For the tests under Wine; not part of the program.
 * usage: store_credential NAME USER PASSWORD (UTF-8) */
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <wincred.h>
#include <stdio.h>

static wchar_t* widen(const char* s) {
  const int n = MultiByteToWideChar(CP_UTF8, 0, s, -1, NULL, 0);
  wchar_t* w = (wchar_t*)HeapAlloc(GetProcessHeap(), 0, (size_t)n * sizeof(wchar_t));
  MultiByteToWideChar(CP_UTF8, 0, s, -1, w, n);
  return w;
}

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: store_credential NAME USER PASSWORD\n");
    return 2;
  }
  wchar_t* password = widen(argv[3]);
  CREDENTIALW cred;
  ZeroMemory(&cred, sizeof cred);
  cred.Type = CRED_TYPE_GENERIC;
  cred.TargetName = widen(argv[1]);
  cred.UserName = widen(argv[2]);
  cred.CredentialBlobSize = (DWORD)(lstrlenW(password) * sizeof(wchar_t));
  cred.CredentialBlob = (LPBYTE)password;
  cred.Persist = CRED_PERSIST_LOCAL_MACHINE;
  if (!CredWriteW(&cred, 0)) {
    fprintf(stderr, "CredWriteW failed: %lu\n", GetLastError());
    return 1;
  }
  return 0;
}
