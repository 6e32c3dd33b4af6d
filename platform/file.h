// Files the program reads and writes: the local trace file, the known-hosts list.
#pragma once

#include <cstdint>
#include <memory>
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

// The local trace file while one download appends to it, as the bytes arrive. The file is opened
// at the first bytes (created with permission bits 0644 when missing, never truncated) and held for
// the download alone: an advisory lock on POSIX, a share mode on Windows that lets others read but
// not write; a second holder fails to open it with "the file is in use by another program". Until
// commit(), a failure, abandon(), the destructor and the operator's Ctrl+C (through the interrupt
// hook) cut the file back to what it held before, or remove it if this append created it. On POSIX
// a FIFO or a device is written as it is, with no lock and no cut-back (an operator may mean it);
// on Windows the name must be a file on disk: a device (NUL, CON, aux.txt) or a name with a stream
// part (t.txt:hidden) fails to open with why.
class AppendingFile {
 public:
  explicit AppendingFile(std::string path);
  ~AppendingFile();
  AppendingFile(const AppendingFile&) = delete;
  AppendingFile& operator=(const AppendingFile&) = delete;

  // Writes all of `bytes` at the end, opening the file first. A failure cuts back and closes it;
  // nothing is written after one.
  std::optional<AppendFailure> append(std::string_view bytes);
  // Keeps what was written and closes the file (nothing opened: nothing to do).
  std::optional<AppendFailure> commit();
  // Cuts back and closes.
  void abandon() noexcept;
  bool opened() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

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
