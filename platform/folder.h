// What the trace files' segments need of their folder: what lies in it, its free space, a rename
// that takes the file from no holder, and a new file that appears whole under its name or not at
// all.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace wlctrace {

enum class FileKind { kMissing, kRegular, kFolder, kLink, kFifo, kDevice, kOther };

struct FileFacts {
  FileKind kind = FileKind::kMissing;
  uint64_t size = 0;
  int64_t modified = 0;  // Unix seconds
  // Which file it is: device and inode (Windows: volume serial and file index).
  uint64_t device = 0;
  uint64_t id = 0;
};

// What lies at `path`, a symbolic link itself and not what it points at (Windows: any reparse
// point). A missing file is kMissing, not a failure; a failure is the system's text.
Result<FileFacts> fileFacts(const std::string& path);

struct FolderEntry {
  std::string name;
  uint64_t size = 0;
};
// The regular files in `folder` (not its subfolders nor links), in no order.
Result<std::vector<FolderEntry>> filesIn(const std::string& folder);

// The bytes the program's user may still write on the file system of `path` (POSIX f_bavail).
Result<uint64_t> availableBytes(const std::string& path);

// Renames the file `from` (not a symbolic link) to `to`, which must not exist yet, and flushes the
// folder, so that a power cut leaves one of the two names. On Windows the file is held meanwhile
// with a share mode that lets no one write: one that another program holds so is not renamed
// (*busy set, "the file is in use by another program"). POSIX takes no lock that a reader could
// hold. Else a failure is "rename <from>: <system text>".
std::optional<Error> renameHeld(const std::string& from, const std::string& to, bool* busy);

// Cuts the regular file `path` back to `length` bytes, and flushes it, when it is still the file
// `was` (same device and id) and longer. Returns whether it cut; a failure is "<operation> <path>:
// <system text>" (a missing file is none: nothing to cut).
Result<bool> cutBackTo(const std::string& path, const FileFacts& was, uint64_t length);

// Creates the file `path`, empty (0644 but for the umask), unless something is there already; a
// failure is "create <path>: <system text>".
std::optional<Error> createIfMissing(const std::string& path);

// Removes the file `path`; a failure is "remove <path>: <system text>" (a missing file is none).
std::optional<Error> removeFile(const std::string& path);

// A file being read to its end, which others may still remove or rename meanwhile.
class ReadingFile {
 public:
  // A failure is "open <path>: <system text>".
  static Result<std::unique_ptr<ReadingFile>> open(const std::string& path);
  ~ReadingFile();
  ReadingFile(const ReadingFile&) = delete;
  ReadingFile& operator=(const ReadingFile&) = delete;
  // The bytes read into `buffer` (0 at the end); a failure is "read <path>: <system text>".
  Result<size_t> read(char* buffer, size_t size);

 private:
  ReadingFile() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A file written under a name of its own (created, never opened if it exists; 0644), then
// published under another: until then it is removed when this goes, and when the operator ends
// the program.
class NewFile {
 public:
  // A failure is "create <path>: <system text>".
  static Result<std::unique_ptr<NewFile>> create(const std::string& path);
  ~NewFile();
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;
  // A failure is "write <path>: <system text>".
  std::optional<Error> write(std::string_view bytes);
  // Puts it on the disk, closes it and renames it to `name` (over a file of that name), then
  // flushes the folder. A failure ("write ..."/"rename ...") leaves it to be removed.
  std::optional<Error> publish(const std::string& name);

 private:
  NewFile() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The calling thread yields to every other from now on: nice 19 (Windows: the background mode and
// the idle priority).
void lowerThreadPriority();

}  // namespace wlctrace
