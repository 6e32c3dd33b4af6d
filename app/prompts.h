// The six questions asked once at start.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "app/input_reader.h"
#include "base/result.h"
#include "base/text.h"
#include "platform/console.h"

namespace wlctrace {

// The operator's six answers, read-only once the last prompt is answered.
struct OperatorAnswers {
  std::string wlcHost;
  std::string user;
  std::string password;
  std::string mac;
  std::string filename;
  int64_t monitorTime = 0;
  // False when the login is by public key alone: no password was asked for or given.
  bool passwordGiven = true;
  // The controllers and the clients of wlcHost and mac (comma-separated lists), each once, in the
  // order given.
  std::vector<std::string> controllers = {};
  std::vector<std::string> clients = {};
};

// What the dialogue need not ask: answers given beforehand (options), whether a password is wanted
// at all, and whether an answer that cannot be read ends the dialogue instead of being empty (an
// unattended run whose standard input is not a terminal).
struct PresetAnswers {
  std::optional<std::string> wlcHost, user, password, mac, filename;
  std::optional<int64_t> monitorTime;
  bool passwordWanted = true;
  bool failWhenMissing = false;
};

// An optional sign, then decimal digits, and nothing else, within int64; nullopt otherwise.
std::optional<int64_t> parseWholeNumber(std::string_view text);

// Reads an optionally signed decimal number from the current line; nullopt for a blank line, no
// digit, a number outside int64, or end of input. Leaves the rest of the line unread.
std::optional<int64_t> scanMonitorTime(InputReader& in);

// Prints each prompt (no line end) to `out` and reads the answers: line answers and the monitor
// time from `in`, the password through `read_password`; a preset answer's prompt is not shown.
// Validates only a list of several clients, each of which must be a MAC: a typed one is asked again
// after a line that says why, a preset one fails with why. Fails otherwise only with
// `preset.failWhenMissing`: when input has ended before an
// answer, or a password is wanted (there is no terminal to read it from), with a text that names
// the option that would give it.
Result<OperatorAnswers> runPrompts(InputReader& in, std::ostream& out,
                                   const std::function<std::string()>& read_password,
                                   const PresetAnswers& preset = {});

}  // namespace wlctrace
