// The campus in a file (--targets FILE): one controller a line, then its clients,
// "<controller> <mac> [<mac> ...]", separated by blanks or commas. "#" starts a comment, blank
// lines are skipped, and a controller on several lines gathers its clients (controllers compared
// by controllerKey, clients by their 12 hex digits, each needing them). UTF-8 with or without a
// byte-order mark; CRLF or LF line ends.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "fleet/targets.h"

namespace wlctrace {

// One controller as the file first spells it, and its clients in the order first met.
struct Target {
  std::string controller;
  std::vector<std::string> clients;
};

// The targets in `bytes`, the file `name`; a failure names the line and why
// ("targets.txt line 7: \"aabb\" is not a MAC address: ..."), or says the file lists nothing.
Result<std::vector<Target>> parseTargets(std::string_view bytes, const std::string& name);

// The bytes of the file `path`: a regular file of 16 MiB at most; a failure is "<path>: <why>".
Result<std::string> readTargetsBytes(const std::string& path);

// What a target traces with the operator's file name, whatever the file holds: the controller
// records client M into <stem>-<m><ext>, appended locally to <stem>-<w>-<m><ext>, <w> being the
// controller as in controllerInName, in lower case (so a respelled controller renames nothing).
std::vector<ClientTrace> targetTraces(const std::string& file, const Target& target);

}  // namespace wlctrace
