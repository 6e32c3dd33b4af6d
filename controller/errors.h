// Turns libssh's error texts and a command's exit report into the texts the operator reads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/result.h"

namespace wlctrace::controller {

// A failure of identification, key exchange or authentication, without the
// "ssh: handshake failed: " prefix.
std::string mapHandshakeError(const std::string& libssh_text);

// A refused channel-open: "ssh: rejected: resource shortage (too many sessions)".
std::string mapChannelOpenError(const std::string& libssh_text);

struct ExitSignal {
  std::string name;
  std::string message;
};

// Success for exit status 0; otherwise "Process exited with status ..." or the missing-report text.
Status exitResult(std::optional<uint32_t> status, const std::optional<ExitSignal>& signal);

inline constexpr const char* kMissingExitReport =
    "wait: remote command exited without exit status or exit signal";

}  // namespace wlctrace::controller
