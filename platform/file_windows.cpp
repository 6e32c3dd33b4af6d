/*
 * Reads, replaces, locks and appends to files through the Win32 API. A whole file is read up to a
 * byte limit, and the read can hand out a stamp of the file's identity, size and write time; a
 * replacement given that stamp is refused when the file has changed since. A replacement is
 * written to a temporary file beside the target, flushed and closed, and only then swapped in. The
 * lock is a file that lasts as long as its open handle. An append target has to be opened before
 * it is written, and is then either kept or cut back to what was there at opening.
 */
#include <algorithm>
#include <cctype>
#include <optional>

#include "platform/file.h"
#include "platform/file_os.h"
#include "platform/folder.h"
#include "platform/owned_handle.h"
#include "platform/system_error.h"
#include "platform/windows_api.h"

namespace wlctrace {

namespace {

using os::narrow;
using os::wide;

using os::Handle;

// Why a handle is not a file on disk (CON, NUL, a pipe), or null for one.
const char* notADiskFile(HANDLE h) {
  // The test is made on the open handle rather than on the name, so it judges what CreateFileW
  // really opened, whatever the path looked like.
  switch (GetFileType(h)) {
    case FILE_TYPE_DISK:
      return nullptr;
    case FILE_TYPE_CHAR:
      return "it is a device, not a file";
    case FILE_TYPE_PIPE:
      return "it is a pipe, not a file";
    default:
      return "it is not a file on disk";
  }
}

// Writes all of `bytes`; a failure is "write <name>: <system text>", or "short write" for a write
// that stored nothing without a system error.
std::optional<Error> writeAll(HANDLE h, std::string_view bytes, const std::string& name) {
  while (!bytes.empty()) {
    // WriteFile takes a 32-bit count and may store less than asked, so each pass sends at most 1
    // GiB and then drops what was stored: 2.5 GiB goes out as 1, 1 and 0.5 GiB. Without the cap,
    // exactly 4 GiB left to write would become a count of 0.
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    if (!WriteFile(h, bytes.data(), chunk, &written, nullptr)) {
      return Error{"write " + name + ": " + systemErrorText(GetLastError())};
    }
    if (written == 0) return Error{"short write"};
    bytes.remove_prefix(written);
  }
  return std::nullopt;
}

// The stamp of an open file, or the default one if it cannot be read.
FileStamp stampOf(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) return FileStamp{};
  // Windows gives these 64-bit values as two 32-bit halves: high 1 and low 5 join to 4294967301.
  // The high half is widened first, as a 32-bit value cannot be shifted by 32.
  const auto join = [](DWORD high, DWORD low) { return uint64_t{high} << 32 | low; };
  // Volume serial and file index tell which file it is; size and last write time tell whether it
  // was written to since.
  return FileStamp{true, info.dwVolumeSerialNumber, join(info.nFileIndexHigh, info.nFileIndexLow),
                   join(info.nFileSizeHigh, info.nFileSizeLow),
                   static_cast<int64_t>(join(info.ftLastWriteTime.dwHighDateTime,
                                             info.ftLastWriteTime.dwLowDateTime))};
}

}  // namespace

// `problem` must not be null, while `stamp` may be. The problem starts as kOther, so a return that
// sets nothing more exact reports that, and it becomes kNone only once the whole file has been
// read.
Result<std::string> readRegularFile(const std::string& path, uint64_t limit, ReadProblem* problem,
                                    FileStamp* stamp) {
  *problem = ReadProblem::kOther;
  if (stamp != nullptr) *stamp = FileStamp{};
  const Handle f(CreateFileW(wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (f.get() == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND)
      *problem = ReadProblem::kMissing;
    return Error{systemErrorText(err)};
  }
  // Checked before the size is asked for, since a device or a pipe has no meaningful size to hold
  // against the limit.
  if (const char* why = notADiskFile(f.get())) {
    *problem = ReadProblem::kNotAFile;
    return Error{why};
  }
  // Taken before the first byte is read: if someone writes to the file during the read, its later
  // stamp differs from this one, and replaceFile notices. A stamp taken afterwards would hide that
  // change.
  if (stamp != nullptr) *stamp = stampOf(f.get());
  // The error text is the bare number of bytes, for the caller to put into words. It is the file's
  // real size when the check before reading fails, but limit + 1 when the file outgrows the limit
  // during the read.
  const auto too_large = [&](uint64_t size) {
    *problem = ReadProblem::kTooLarge;
    return Error{std::to_string(size)};
  };
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(f.get(), &size)) return Error{systemErrorText(GetLastError())};
  if (static_cast<uint64_t>(size.QuadPart) > limit) {
    return too_large(static_cast<uint64_t>(size.QuadPart));
  }
  std::string bytes;
  bytes.reserve(static_cast<size_t>(size.QuadPart));
  char buf[65536];
  for (;;) {
    DWORD got = 0;
    // Asks for at most one byte beyond the limit, which is enough to notice growth without holding
    // more. With a limit of 100000, the first read may take 65536 bytes and the next 34465; a
    // total of 100001 is then too large.
    const auto room = static_cast<DWORD>(std::min<uint64_t>(sizeof buf, limit + 1 - bytes.size()));
    if (!ReadFile(f.get(), buf, room, &got, nullptr)) return Error{systemErrorText(GetLastError())};
    if (got == 0) break;
    bytes.append(buf, got);
    if (bytes.size() > limit) return too_large(bytes.size());  // it grew while read
  }
  *problem = ReadProblem::kNone;
  return bytes;
}

Result<std::string> readSecretFile(const std::string& path, uint64_t limit, SecretAccess) {
  // Sharing for reading only: the opening fails while another program has the file open for
  // writing, so no half-written secret is read from a file on disk.
  const Handle f(CreateFileW(wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (f.get() == INVALID_HANDLE_VALUE) return Error{systemErrorText(GetLastError())};
  // Unlike readRegularFile, this accepts a pipe, so a secret can be handed over by another
  // process. Devices are still refused.
  if (const char* why = notADiskFile(f.get());
      why != nullptr && GetFileType(f.get()) != FILE_TYPE_PIPE) {
    return Error{why};
  }
  // The callback gives the bytes read, or 0 at the end, as a file on disk does by itself. A pipe
  // whose writer has closed makes ReadFile fail with ERROR_BROKEN_PIPE, which has to be turned
  // into that 0, or each secret from such a pipe would end in an error.
  return os::readSecret(
      [&](char* buf, size_t len) -> Result<size_t> {
        DWORD got = 0;
        if (ReadFile(f.get(), buf, static_cast<DWORD>(len), &got, nullptr)) return size_t{got};
        if (GetLastError() == ERROR_BROKEN_PIPE) return size_t{0};  // a pipe's writer has ended
        return Error{systemErrorText(GetLastError())};
      },
      limit);
}

// `path` may name a file that does not exist yet. Until the final swap the old file is untouched,
// and the failures after the temporary file is made delete that file. `changed` is set only when
// the stamp differs and is otherwise left as it was, so the caller must initialise it.
std::optional<Error> replaceFile(const std::string& path, std::string_view contents,
                                 const FileStamp* unless_changed, bool* changed, unsigned) {
  const size_t slash = path.find_last_of("\\/");
  // Makes only the last folder of the path: for a\b\list.txt it creates a\b, and fails if a is
  // missing. A slash at position 0 means the root, which needs no making.
  if (slash != std::string::npos && slash > 0) {
    const std::string dir = path.substr(0, slash);
    if (!CreateDirectoryW(wide(dir).c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
      return Error{"mkdir " + dir + ": " + systemErrorText(GetLastError())};
    }
  }
  std::wstring target = wide(path);
  bool exists = false;
  {
    // Only a list the user may write to is replaced; a symbolic link stays, and the file it points
    // at is the one replaced.
    const Handle probe(CreateFileW(target.c_str(), GENERIC_WRITE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (probe.get() != INVALID_HANDLE_VALUE) {
      exists = true;
      wchar_t final_path[MAX_PATH * 4];
      const DWORD n =
          GetFinalPathNameByHandleW(probe.get(), final_path, MAX_PATH * 4, FILE_NAME_NORMALIZED);
      // From here on the target is the file a link leads to, so the temporary file is made in that
      // file's folder and on its volume, where the swap can be a rename. If the name does not fit
      // the buffer, the path given is kept.
      if (n > 0 && n < MAX_PATH * 4) target.assign(final_path, n);
    } else if (GetLastError() != ERROR_FILE_NOT_FOUND) {
      return Error{"open " + path + ": " + systemErrorText(GetLastError())};
    }
  }
  std::wstring temp;
  HANDLE raw = INVALID_HANDLE_VALUE;
  // CREATE_NEW never opens a file that is already there, so a leftover of the same name only moves
  // the counter on: list.new1234-0, then list.new1234-1. Any other error ends the loop at once, as
  // another number would not cure it.
  for (int i = 0; i < 100 && raw == INVALID_HANDLE_VALUE; ++i) {
    temp = target + L".new" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(i);
    raw = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                      nullptr);
    if (raw == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) break;
  }
  if (raw == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    std::string text = "create " + narrow(temp) + ": " + systemErrorText(err);
    if (err == ERROR_ACCESS_DENIED) text.append(1, ' ').append(writableFolderNote(path));
    return Error{text};
  }
  Handle f(raw);
  // The error code is saved first, because closing and deleting may overwrite it. The handle has
  // to be closed before the deletion: the temporary file was opened with no sharing, so
  // DeleteFileW would fail while it is open.
  const auto fail = [&](const std::string& op, const std::string& name) {
    const DWORD err = GetLastError();
    if (f.get() != INVALID_HANDLE_VALUE) f.close();
    DeleteFileW(temp.c_str());
    return Error{op + " " + name + ": " + systemErrorText(err)};
  };
  if (auto failure = writeAll(f.get(), contents, path)) {
    f.close();
    DeleteFileW(temp.c_str());
    return failure;
  }
  // Flushed before the swap, so that the target's name does not come to stand for contents still
  // waiting in the cache. It must also be closed by then, as the unshared handle would block the
  // rename.
  if (!FlushFileBuffers(f.get())) return fail("write", path);
  if (!f.close()) return fail("write", path);
  // Compared only after the new contents are on the disk, so a change made during that slow part
  // is noticed too. Access 0 is enough to read the stamp. A file that cannot be opened counts as
  // the default stamp, so one deleted meanwhile differs from a stamp that was read successfully.
  if (unless_changed != nullptr) {
    const Handle now(CreateFileW(target.c_str(), 0,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    const FileStamp current = now.get() != INVALID_HANDLE_VALUE ? stampOf(now.get()) : FileStamp{};
    if (current != *unless_changed) {
      DeleteFileW(temp.c_str());
      if (changed != nullptr) *changed = true;
      return Error{path + " changed"};
    }
  }
  // ReplaceFileW keeps the old file's permissions and attributes.
  const bool moved = exists
                         ? ReplaceFileW(target.c_str(), temp.c_str(), nullptr,
                                        REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr) != 0
                         : MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH) != 0;
  if (!moved) return fail("rename", narrow(temp));
  return std::nullopt;
}

// ---- A lock file --------------------------------------------------------------------------------

struct LockFile::Impl {
  HANDLE h = INVALID_HANDLE_VALUE;  // deleted on close, by the system if the program ends first
};

// CREATE_NEW makes creation and test one step, so of several runs only one gets the file. The
// others try again about every 100 ms until the deadline: with a patience of 250 they try at
// roughly 0, 100, 200 and 300 ms, then report kBusy. A patience of 0 means a single round of
// waiting at most.
Result<std::unique_ptr<LockFile>> LockFile::take(const std::string& path, int64_t patience_ms,
                                                 Problem* problem) {
  *problem = Problem::kOther;
  const std::wstring name = wide(path);
  const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(patience_ms);
  for (;;) {
    const HANDLE h = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      std::unique_ptr<LockFile> lock(new LockFile);
      lock->impl_ = std::make_unique<Impl>();
      lock->impl_->h = h;
      *problem = Problem::kNone;
      return lock;
    }
    const DWORD err = GetLastError();
    if (err == ERROR_PATH_NOT_FOUND &&
        CreateDirectoryW(wide(os::folderOf(path)).c_str(), nullptr)) {
      continue;  // the list's folder, made as the list's own replacement makes it
    }
    if (err == ERROR_ACCESS_DENIED && GetFileAttributesW(name.c_str()) == INVALID_FILE_ATTRIBUTES) {
      *problem = Problem::kFolderNotWritable;
      return Error{"create " + path + ": " + systemErrorText(err)};
    }
    // Another run's lock, or one whose removal is still under way.
    if (err != ERROR_FILE_EXISTS && err != ERROR_ACCESS_DENIED && err != ERROR_SHARING_VIOLATION) {
      return Error{"create " + path + ": " + systemErrorText(err)};
    }
    if (GetTickCount64() >= deadline) {
      *problem = Problem::kBusy;
      return Error{path + " exists"};
    }
    Sleep(100);
  }
}

LockFile::~LockFile() {
  // Closing the handle is also what removes the file, through FILE_FLAG_DELETE_ON_CLOSE, and so
  // lets the next run in.
  if (impl_ && impl_->h != INVALID_HANDLE_VALUE) CloseHandle(impl_->h);
}

// ---- AppendingFile ------------------------------------------------------------------------------

namespace {

// Why Windows would not make `path` a file on disk of that name, or "" when it would: the last
// part has a stream part (t.txt:hidden), or names a device whatever its extension (NUL, aux.txt).
std::string notAFileName(const std::string& path) {
  size_t start = path.find_last_of("\\/");
  start = start == std::string::npos ? 0 : start + 1;
  if (start == 0 && path.size() >= 2 && path[1] == ':') start = 2;  // a drive: C:t.txt
  const std::string name = path.substr(start);
  if (name.find(':') != std::string::npos) {
    return "the name has a stream part (after ':'), which Windows keeps out of sight; name a file";
  }
  std::string base = name.substr(0, name.find('.'));
  while (!base.empty() && base.back() == ' ') base.pop_back();
  for (char& c : base) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  static const char* const kDevices[] = {"CON",  "PRN",  "AUX",  "NUL",  "COM1",   "COM2",
                                         "COM3", "COM4", "COM5", "COM6", "COM7",   "COM8",
                                         "COM9", "LPT1", "LPT2", "LPT3", "LPT4",   "LPT5",
                                         "LPT6", "LPT7", "LPT8", "LPT9", "CONIN$", "CONOUT$"};
  for (const char* device : kDevices) {
    if (base == device) return "it names the device " + base + ", not a file";
  }
  return "";
}

// After open() succeeds, the owner writes and flushes, then either calls closeKeeping(), or
// cutBack() followed by close(). Destroying the object only closes the handle and keeps what was
// written, so a cut-back has to be asked for.
class WindowsAppendTarget final : public os::AppendTarget {
 public:
  explicit WindowsAppendTarget(std::string path) : path_(std::move(path)) {}
  ~WindowsAppendTarget() override { close(); }

  std::optional<std::string> open() override {
    if (std::string why = notAFileName(path_); !why.empty()) return why;
    if (const auto facts = fileFacts(path_);
        facts.ok() && facts.value().kind == FileKind::kLink && !os::linkTrusted(path_)) {
      return std::string(os::kUntrustedLink);
    }
    const std::wstring name = wide(path_);
    // Others may read it meanwhile, not write: one download at a time appends to it.
    h_ = CreateFileW(name.c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
    created_ = h_ != INVALID_HANDLE_VALUE;
    if (!created_ && GetLastError() == ERROR_FILE_EXISTS) {
      h_ = CreateFileW(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    if (h_ == INVALID_HANDLE_VALUE) {
      const DWORD err = GetLastError();
      return err == ERROR_SHARING_VIOLATION ? "the file is in use by another program"
                                            : systemErrorText(err);
    }
    if (const char* why = notADiskFile(h_)) {
      created_ = false;  // nothing of a device is removed
      return why;
    }
    // Must come before the first write: this is the length cutBack() returns to.
    if (!GetFileSizeEx(h_, &length_)) return systemErrorText(GetLastError());
    LARGE_INTEGER zero{};
    if (!SetFilePointerEx(h_, zero, nullptr, FILE_END)) return systemErrorText(GetLastError());
    return std::nullopt;
  }

  bool isOpen() const override { return h_ != INVALID_HANDLE_VALUE; }

  std::optional<Error> write(std::string_view bytes) override { return writeAll(h_, bytes, path_); }

  std::optional<std::string> flush() override {
    if (!FlushFileBuffers(h_)) return systemErrorText(GetLastError());
    return std::nullopt;
  }

  // Runs with the hook's lock held (on the handler's thread, or between two writes).
  void cutBack() noexcept override {
    if (h_ == INVALID_HANDLE_VALUE) return;
    if (created_) {
      // The removal is only marked here and takes place when the handle is closed. A file that was
      // there before is shortened instead: 500 bytes at opening and 120 appended give 500 again.
      FILE_DISPOSITION_INFO remove{TRUE};
      SetFileInformationByHandle(h_, FileDispositionInfo, &remove, sizeof remove);
    } else if (SetFilePointerEx(h_, length_, nullptr, FILE_BEGIN)) {
      SetEndOfFile(h_);
    }
  }

  void close() noexcept override {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
    h_ = INVALID_HANDLE_VALUE;
  }

  std::optional<std::string> closeKeeping() override {
    // A failed close is reported, since it may be the last sign of lost data. The handle is
    // forgotten either way, so the destructor does not close it twice.
    const bool ok = CloseHandle(h_) != 0;
    h_ = INVALID_HANDLE_VALUE;
    if (!ok) return systemErrorText(GetLastError());
    return std::nullopt;
  }

 private:
  std::string path_;
  HANDLE h_ = INVALID_HANDLE_VALUE;
  bool created_ = false;  // by this append: removed on a cut-back
  LARGE_INTEGER length_{};
};

}  // namespace

// No FIFO is written on Windows (a pipe's name is refused): nothing waits for a reader.
std::unique_ptr<os::AppendTarget> os::appendTarget(const std::string& path, const ReaderWait&) {
  return std::make_unique<WindowsAppendTarget>(path);
}

// Windows has no signal for a file size limit.
void ignoreFileSizeLimitSignal() {}

void raiseDescriptorLimit() {}  // sockets and files are handles, with no such limit

}  // namespace wlctrace
