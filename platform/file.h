// The local trace file: appended to, never truncated.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace wlctrace {

struct AppendFailure {
  enum Stage { kOpen, kWrite } stage;
  Error error;  // "open <name>: <system text>", "write <name>: <system text>" or "short write"
};

// Opens `path` for writing only (created with permission bits 0644, every write at the end), writes
// all of `pieces` with gathering writes, carrying on after partial writes, and closes it.
// Returns nothing on success.
std::optional<AppendFailure> appendPieces(const std::string& path,
                                          const std::vector<std::string_view>& pieces);

}  // namespace wlctrace
