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

// A whole small file's bytes, for lists the program reads (the known-hosts list). A failure is the
// system's text; `*missing` tells whether the file (or a folder on its path) does not exist.
Result<std::string> readWholeFile(const std::string& path, bool* missing);

// Appends `lines` to the file `path` (created with owner-only permission bits 0600 when missing,
// its folder with 0700 when missing; on Windows the profile's own permissions apply). Returns
// nothing on success, else "<operation> <name>: <system text>".
std::optional<Error> appendPrivateFile(const std::string& path, std::string_view lines);

}  // namespace wlctrace
