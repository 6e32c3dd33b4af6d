// Several controllers and several clients in one run: the lists as typed, and the file each
// client's trace is recorded into on a controller and appended to locally.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace wlctrace {

// The entries of a comma-separated answer, each trimmed (a blank inside an entry stays). An answer
// without a comma is one entry, as it stands.
std::vector<std::string> splitList(std::string_view answer);

// A controller as compared with another: without case and brackets ("WLC1" and "[wlc1]" are one).
std::string controllerKey(std::string_view controller);

// The controllers of an answer, the first of each kept (compared by controllerKey).
std::vector<std::string> controllerList(std::string_view answer);

// Two different controllers of `controllers` whose local files would have the same names
// (controllerInName, compared without case: "a:b" and "a/b"), if any.
std::optional<std::pair<std::string, std::string>> sharedFileNames(
    const std::vector<std::string>& controllers);

// A MAC's 12 hex digits in lower case once ':', '-' and '.' are taken out; nullopt otherwise.
std::optional<std::string> macDigits(std::string_view mac);

// A client's label in the run's reports: its 12 hex digits in lower case, or the MAC as typed when
// it has not 12.
std::string macLabel(std::string_view mac);

// The clients of an answer, the first of each kept (compared by their digits, ':', '-' and '.'
// taken out, without case). With several, each must be a MAC (macDigits); the failure names the
// first that is not.
Result<std::vector<std::string>> clientList(std::string_view answer);

// One client's trace on one controller: the MAC as typed, the file the controller records into
// (on "flash:"), and the local file the traces are appended to.
struct ClientTrace {
  std::string mac;
  std::string remote;
  std::string local;
};

// A controller as part of a file name: brackets removed, and every character a Windows file name
// cannot hold (\ / : * ? " < > |) replaced by '-'.
std::string controllerInName(std::string_view controller);

// What `controller` traces of `clients` with the operator's file name `file`: with one client the
// controller records into `file`, with several client M into <stem>-<m><ext>; locally, with one
// controller in the run, the controller's file name, with several <stem>-<w><ext> (one client) or
// <stem>-<w>-<m><ext>. The stem and the extension split at the last dot of the last component,
// unless that dot starts it.
std::vector<ClientTrace> clientTraces(const std::string& file, const std::string& controller,
                                      bool several_controllers,
                                      const std::vector<std::string>& clients);

}  // namespace wlctrace
