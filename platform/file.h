// Files the program reads and writes: the local trace file, the known-hosts list.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/net.h"

namespace wlctrace {

// How writes to a FIFO wait for its reader (one that has not opened it yet, or reads slowly):
// through `waiter`, which keeps the program's connections serviced, for up to `limit` at a time.
// Without a waiter they wait in the system, as a shell's >> does.
struct ReaderWait {
  net::Waiter* waiter = nullptr;
  std::chrono::milliseconds limit{};
};

struct AppendFailure {
  enum Stage { kOpen, kWrite } stage;
  Error error;  // "open <name>: <system text>", "write <name>: <system text>" or "short write"
};

// A symbolic link (Windows: a reparse point) at `path` that an AppendingFile may write through:
// one found at a trace file's name when the run took that name on (its start, or the reload that
// added it). Any other link there keeps the file from being opened ("it is a symbolic link that
// was not there when the run took the name on"). Thread-safe.
void trustLinkAt(const std::string& path);

// The local trace file while one download appends to it, as the bytes arrive. The file is opened
// at the first bytes (created with permission bits 0644 when missing, never truncated) and held for
// the download alone: an advisory lock on POSIX, a share mode on Windows that lets others read but
// not write; a second holder fails to open it with "the file is in use by another program". Until
// commit(), a failure, abandon(), the destructor and the operator's Ctrl+C (through the interrupt
// hook) cut the file back to what it held before, or remove it if this append created it. Another
// program that rotates the file meanwhile (cuts it short, or renames it and makes a new one) keeps
// its bytes: the cut-back takes off only this append's bytes, through the open file, and removes a
// created file only while its name still refers to it. On POSIX
// a FIFO or a device is written as it is, with no lock and no cut-back (an operator may mean it):
// a FIFO waits for its reader as `reader_wait` says, failing with "no program reads the FIFO" once
// it has waited that long for one to open it or to read;
// on Windows the name must be a file on disk: a device (NUL, CON, aux.txt) or a name with a stream
// part (t.txt:hidden) fails to open with why.
class AppendingFile {
 public:
  explicit AppendingFile(std::string path, ReaderWait reader_wait = {});
  ~AppendingFile();
  AppendingFile(const AppendingFile&) = delete;
  AppendingFile& operator=(const AppendingFile&) = delete;

  // Writes all of `bytes` at the end, opening the file first. A failure cuts back and closes it;
  // nothing is written after one.
  std::optional<AppendFailure> append(std::string_view bytes);
  // Keeps what was written: puts it on the disk (a regular file; the folder too for a file this
  // append created, on Linux) and closes the file (nothing opened: nothing to do). A failing flush
  // is a failure: the file is cut back.
  std::optional<AppendFailure> commit();
  // Cuts back and closes.
  void abandon() noexcept;
  bool opened() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Lets the process hold as many descriptors as the system allows it (POSIX: the soft limit raised
// to the hard one; a run of 500 controllers holds 1,000 connections and their files, past the usual
// soft limit of 1,024); once, early in main.
void raiseDescriptorLimit();

// Makes a file size limit (ulimit -f) fail a write with "file too large" instead of ending the
// process (POSIX: SIGXFSZ ignored); once, early in main.
void ignoreFileSizeLimitSignal();

// Why readRegularFile failed.
enum class ReadProblem { kNone, kMissing, kNotAFile, kTooLarge, kOther };

// One version of a file, to tell whether another program has changed it or put another file under
// its name since: device and inode, size and modification time (Windows: volume, file index, size
// and last write time). A missing file's stamp is the default one.
struct FileStamp {
  bool exists = false;
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t modified = 0;  // in the system's own unit
  bool operator==(const FileStamp&) const = default;
};

// The bytes of the regular file `path` (on Windows: a file on disk), at most `limit` of them. It is
// opened without blocking and checked before anything is read; `*stamp`, when given, is the
// version read (the default one for a missing file). Fails with `*problem` set and the text:
// kMissing (it, or a folder on its path, does not exist) and kOther: the system's text; kNotAFile:
// why ("it is a FIFO, not a file", "is a directory", ...); kTooLarge: its size in decimal bytes (no
// more than `limit` + 1 bytes are read).
Result<std::string> readRegularFile(const std::string& path, uint64_t limit, ReadProblem* problem,
                                    FileStamp* stamp = nullptr);

// Who besides its owner may have access to a file that holds a secret (POSIX permission bits;
// Windows checks none).
enum class SecretAccess {
  kAny,
  kOwnerReads,  // group and others may not read it (a password)
  kOwnerOnly,   // group and others have no permission at all (a private key, as OpenSSH wants)
};

// The bytes of a file holding a secret, at most `limit` of them: a regular file (on Windows: a file
// on disk) whose permissions `access` allows, or a pipe, read to its end (a named one without a
// writer waits for one). Fails with the reason: the system's text, "is a directory", "it is a
// device, not a file", "it is too large (over N bytes)", or "its permissions 0644 let others than
// its owner read it".
Result<std::string> readSecretFile(const std::string& path, uint64_t limit, SecretAccess access);

// Why a file replaced as replaceFile does needs a folder the user may write, in parentheses.
std::string writableFolderNote(const std::string& path);

// Makes `contents` the whole file `path`, atomically: written to a new file beside it, then renamed
// over it, so that a failure leaves the old file byte for byte. A symbolic link keeps pointing at
// the file, which is the one replaced (a link to a file that does not exist yet: that file is
// created, with its folder); the old file's permission bits are kept, a new file gets `new_mode`
// whatever the umask (owner-only by default), and a missing folder is created (0700; on Windows
// the profile's own permissions apply, and `new_mode` is not used). A file the user cannot open for
// writing is not replaced; nor, when `unless_changed` is given, a file whose stamp is no longer
// that one just before the rename (then `*changed` is set). Returns nothing on success, else
// "<operation> <name>: <system text>", or why the folder must be writable.
std::optional<Error> replaceFile(const std::string& path, std::string_view contents,
                                 const FileStamp* unless_changed = nullptr, bool* changed = nullptr,
                                 unsigned new_mode = 0600);

// A lock file that the program's own runs take turns by, made for as long as this lives (with its
// folder, when missing, as replaceFile makes it): removed when it goes, or when the operator ends
// the program (on Windows the system removes it when the program ends, however it ends).
class LockFile {
 public:
  enum class Problem { kNone, kBusy, kFolderNotWritable, kOther };
  // Waits up to `patience_ms` for another run's lock file at `path` to go. Fails with `*problem`
  // set: kBusy when it stayed, else "create <path>: <system text>".
  static Result<std::unique_ptr<LockFile>> take(const std::string& path, int64_t patience_ms,
                                                Problem* problem);
  ~LockFile();
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;

 private:
  LockFile() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace wlctrace
