#include <libssh/libssh.h>

#include <string>

#include "controller/connection_state.h"
#include "controller/errors.h"
#include "controller/identity.h"

namespace wlctrace::controller::detail {

namespace {

// keyboard-interactive, for controllers that ask for the password through their own prompt: the
// first round of exactly one prompt with echo off gets the password, a round of none an empty
// answer. Any other round ends the attempt without an answer: one that asks again after the
// password was given means it was refused, and a failed password is not tried again.
int keyboardInteractive(ConnectionState& state, const std::string& password) {
  ssh_session s = state.session.get();
  constexpr int kMaxRounds = 16;
  bool given = false;
  for (int round = 0; round < kMaxRounds; ++round) {
    const int rc =
        drive(state, SSH_AUTH_AGAIN, [&] { return ssh_userauth_kbdint(s, nullptr, nullptr); });
    if (rc != SSH_AUTH_INFO) return rc;
    const int prompts = ssh_userauth_kbdint_getnprompts(s);
    if (prompts == 0) continue;
    char echo = 1;
    if (given || prompts != 1 || ssh_userauth_kbdint_getprompt(s, 0, &echo) == nullptr ||
        echo != 0) {
      return SSH_AUTH_DENIED;
    }
    if (ssh_userauth_kbdint_setanswer(s, 0, password.c_str()) != 0) return SSH_AUTH_ERROR;
    given = true;
  }
  return SSH_AUTH_DENIED;
}

}  // namespace

Status authenticate(ConnectionState& state, const std::string& password,
                    const ConnectOptions& options) {
  ssh_session s = state.session.get();
  std::string attempted = "none";
  std::string note;  // why the key was not even offered
  auto failure = [&](int rc) -> Status {
    if (rc == kTimedOut) return Error{"read tcp: i/o timeout"};
    // libssh reports the controller's DISCONNECT during a login step as a refusal of that step.
    if (rc == SSH_AUTH_ERROR || !state.alive()) return Error{mapHandshakeError(state.errorText())};
    return Error{"ssh: unable to authenticate, attempted methods [" + attempted +
                     "], no supported methods remain" + note,
                 true};
  };
  int rc = drive(state, SSH_AUTH_AGAIN, [&] { return ssh_userauth_none(s, nullptr); });
  if (rc == SSH_AUTH_SUCCESS) return Status::Ok();
  if (rc == SSH_AUTH_ERROR || rc == kTimedOut) return failure(rc);
  const int methods = ssh_userauth_list(s, nullptr);
  if (options.identity != nullptr && (methods & SSH_AUTH_METHOD_PUBLICKEY) != 0) {
    rc = drive(state, SSH_AUTH_AGAIN,
               [&] { return ssh_userauth_publickey(s, nullptr, options.identity->key()); });
    if (rc == SSH_AUTH_SUCCESS) return Status::Ok();
    if (rc == SSH_AUTH_ERROR || rc == kTimedOut) return failure(rc);
    // An RSA key is signed with SHA-2 only, which the controller must announce (server-sig-algs);
    // without that, libssh refuses to offer it at all.
    if (options.identity->isRsa() &&
        std::string(ssh_get_error(s)).find("PUBLICKEY_ACCEPTED_TYPES") != std::string::npos) {
      note =
          " (the RSA key was not offered: the controller does not announce rsa-sha2-256 or "
          "rsa-sha2-512 in server-sig-algs, and SHA-1 signatures are not made)";
    } else {
      attempted += " publickey";
    }
  }
  if (!options.password_given) return failure(rc);
  if ((methods & SSH_AUTH_METHOD_PASSWORD) != 0) {
    rc = drive(state, SSH_AUTH_AGAIN,
               [&] { return ssh_userauth_password(s, nullptr, password.c_str()); });
    if (rc == SSH_AUTH_SUCCESS) return Status::Ok();
    attempted += " password";
    return failure(rc);
  }
  if ((methods & SSH_AUTH_METHOD_INTERACTIVE) != 0) {
    rc = keyboardInteractive(state, password);
    if (rc == SSH_AUTH_SUCCESS) return Status::Ok();
    attempted += " keyboard-interactive";
    return failure(rc);
  }
  return failure(rc);
}

}  // namespace wlctrace::controller::detail
