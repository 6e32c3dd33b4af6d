/*
 * Joins the program's version with those the linked libraries report.
 */
#include "app/version.h"

#include <libssh/libssh.h>
#ifdef WLCTRACE_WITH_OPENSSL
#include <openssl/crypto.h>
#endif

namespace wlctrace {

std::string versionLine() {
  // Zero sets no minimum version, so the call returns its text, not null.
  std::string libssh = ssh_version(0);  // "0.11.5/openssl/..."
  // Without a slash, find gives npos and the whole text stays.
  libssh = libssh.substr(0, libssh.find('/'));
  std::string line = std::string("wlctrace ") + WLCTRACE_VERSION + " (libssh " + libssh;
#ifdef WLCTRACE_WITH_OPENSSL
  line += std::string(", OpenSSL ") + OpenSSL_version(OPENSSL_VERSION_STRING);
#endif
  return line + ")";
}

std::string programVersion() { return WLCTRACE_VERSION; }

}  // namespace wlctrace
