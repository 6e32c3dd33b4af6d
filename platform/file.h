// The local trace file: appended to, never truncated.
#pragma once

#include <cstdint>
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

// Why readRegularFile failed.
enum class ReadProblem { kNone, kMissing, kNotAFile, kTooLarge, kOther };

// The bytes of the regular file `path` (on Windows: a file on disk), at most `limit` of them. It is
// opened without blocking and checked before anything is read. Fails with `*problem` set and the
// text: kMissing (it, or a folder on its path, does not exist) and kOther: the system's text;
// kNotAFile: why ("it is a FIFO, not a file", "is a directory", ...); kTooLarge: its size in
// decimal bytes (no more than `limit` + 1 bytes are read).
Result<std::string> readRegularFile(const std::string& path, uint64_t limit, ReadProblem* problem);

// Makes `contents` the whole file `path`, atomically: written to a new file beside it, then renamed
// over it, so that a failure leaves the old file byte for byte. A symbolic link keeps pointing at
// the file, which is the one replaced; the old file's permission bits are kept, a new file gets
// owner-only ones (0600), and a missing folder is created (0700; on Windows the profile's own
// permissions apply). A file the user cannot open for writing is not replaced. Returns nothing on
// success, else "<operation> <name>: <system text>".
std::optional<Error> replaceFile(const std::string& path, std::string_view contents);

}  // namespace wlctrace
