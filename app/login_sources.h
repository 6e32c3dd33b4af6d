// What the options give the login before anything is dialled: the password from a file or from
// the system's credential store, the user name a credential holds, the private key.
#pragma once

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "app/args.h"
#include "base/result.h"
#include "controller/identity.h"

namespace wlctrace {

struct LoginSources {
  std::optional<std::string> password;  // from --password-file or --credential
  std::optional<std::string> user;      // the user name of a Windows credential
  std::optional<controller::Identity> identity;
  ~LoginSources();  // clears the password
  LoginSources() = default;
  LoginSources(LoginSources&&) = default;
  LoginSources& operator=(LoginSources&&) = default;
};

// Reads what `args` names. An encrypted key's passphrase is asked ("Passphrase for FILE: ", no
// echo) on `out` through `read_password`, three tries in all, when `can_ask` (a terminal to ask
// on). Fails with the one-line reason, which names the option.
Result<LoginSources> readLoginSources(const Args& args, std::ostream& out,
                                      const std::function<std::string()>& read_password,
                                      bool can_ask);

// The password that a password file's bytes hold: the first line without its line end (LF or
// CRLF), trimmed as a typed password is; a UTF-8 byte-order mark skipped. UTF-16 text is refused
// with how to save the file as UTF-8.
Result<std::string> passwordFromText(std::string_view bytes);

}  // namespace wlctrace
