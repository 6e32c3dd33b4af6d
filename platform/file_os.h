// What AppendingFile needs of the operating system; one implementation per platform.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/file.h"

namespace wlctrace::os {

// The local file of one append: its handle, the hold on it, and what a cut-back needs.
class AppendTarget {
 public:
  virtual ~AppendTarget() = default;
  // For a FIFO that no program reads yet, waits for its reader as the ReaderWait says, before the
  // open (the operator's Ctrl+C is not held off meanwhile); a failure is the text after "open
  // <name>: ". Nothing for anything else.
  virtual std::optional<std::string> awaitReader() { return std::nullopt; }
  // Opens the file (created 0644 when missing, never truncated) and takes hold of it. A failure is
  // the text after "open <name>: "; the file is then closed already, or left open for the caller
  // to cut back and close.
  virtual std::optional<std::string> open() = 0;
  virtual bool isOpen() const = 0;
  // Writes all of `bytes` at the end ("write <name>: <system text>" or "short write").
  virtual std::optional<Error> write(std::string_view bytes) = 0;
  // Puts what was written on the disk (and, on Linux, the name of a file the open created); nothing
  // for a FIFO or a device. A failure is the system's text.
  virtual std::optional<std::string> flush() = 0;
  // Back to what the file held before the open, or removed if the open created it (and its name
  // is still its own); never longer than the file now is, and nothing for a file not held (a FIFO
  // or a device). Safe in the interrupt hook.
  virtual void cutBack() noexcept = 0;
  virtual void close() noexcept = 0;
  // Closes it, keeping what was written; a failure is the system's text.
  virtual std::optional<std::string> closeKeeping() = 0;
};

std::unique_ptr<AppendTarget> appendTarget(const std::string& path, const ReaderWait& reader_wait);

// Reads a secret to its end through `read_some` (the count read into the buffer, 0 at the end, or
// the failure), at most `limit` bytes. Leaves no copy of it in memory but the result, whatever the
// way out; "it is too large (over N bytes)" past the limit.
Result<std::string> readSecret(const std::function<Result<size_t>(char*, size_t)>& read_some,
                               uint64_t limit);

// Whether trustLinkAt named `path`.
bool linkTrusted(const std::string& path);
// Why a link at a trace file's name is not written through.
inline constexpr const char* kUntrustedLink =
    "it is a symbolic link that was not there when the run took the name on";

// The folder a path names a file in: "." for a bare name.
std::string folderOf(const std::string& path);

// "10 minutes", "30 seconds", "250 ms": how long a wait lasted, for a failure's text.
std::string waitedFor(std::chrono::milliseconds length);

}  // namespace wlctrace::os
