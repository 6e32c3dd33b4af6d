/*
 * Wraps the Win32 file calls for querying, truncating, listing, renaming and deleting by path, and
 * for streaming a file in or out through two classes that own a handle. Paths arrive narrow and
 * are widened for the system; a failed call becomes an Error built by failed() from the system's
 * error code. Where a missing file is an ordinary outcome, it is told apart from a failure by that
 * code. NewFile writes under one name until publish moves the finished file to another; before
 * that, both its destructor and its interrupt action delete the unfinished file.
 */
#include <algorithm>

#include "platform/file_os.h"
#include "platform/folder.h"
#include "platform/interrupt.h"
#include "platform/owned_handle.h"
#include "platform/system_error.h"
#include "platform/windows_api.h"

namespace wlctrace {

namespace {

using os::Handle;
using os::narrow;
using os::wide;

Error failed(const std::string& operation, const std::string& path, DWORD err) {
  return Error{operation + " " + path + ": " + systemErrorText(err)};
}

// FILETIME counts 100 ns ticks from 1601, so the ticks up to 1970 are subtracted first:
// 116444736010000000 gives 1. The subtraction is signed because earlier dates come out negative;
// the division drops fractions towards zero.
int64_t unixSeconds(const FILETIME& t) {
  const uint64_t ticks = (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  return (static_cast<int64_t>(ticks) - 116444736000000000LL) / 10000000;
}

}  // namespace

// A missing path yields a default FileFacts, not an error. Devices, pipes and unknown types get
// their kind alone; the other fields keep their defaults.
Result<FileFacts> fileFacts(const std::string& path) {
  // Access 0 asks for metadata only, so the file need not be readable. Backup semantics let a
  // folder be opened, and the reparse flag opens a link itself instead of its target.
  const Handle h(CreateFileW(
      wide(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (h.get() == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return FileFacts{};
    return failed("stat", path, err);
  }
  FileFacts facts;
  // The type is settled first because the query below is meant for disk files.
  switch (GetFileType(h.get())) {
    case FILE_TYPE_CHAR:
      facts.kind = FileKind::kDevice;
      return facts;
    case FILE_TYPE_PIPE:
      facts.kind = FileKind::kFifo;
      return facts;
    case FILE_TYPE_DISK:
      break;
    default:
      facts.kind = FileKind::kOther;
      return facts;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h.get(), &info)) return failed("stat", path, GetLastError());
  // The size comes in two halves: high 1 and low 5 make 4294967301. The file id below is joined
  // the same way.
  facts.size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  facts.modified = unixSeconds(info.ftLastWriteTime);
  facts.device = info.dwVolumeSerialNumber;
  facts.id = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  // Tested before the folder attribute, since a junction or folder link carries both and must
  // count as a link.
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    facts.kind = FileKind::kLink;
  } else if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    facts.kind = FileKind::kFolder;
  } else {
    facts.kind = FileKind::kRegular;
  }
  return facts;
}

// Returns true once the file is cut and flushed, and false when there is nothing to cut: the file
// is gone, is no longer the one described by `was`, or is not longer than `length`.
Result<bool> cutBackTo(const std::string& path, const FileFacts& was, uint64_t length) {
  const Handle h(CreateFileW(wide(path).c_str(), GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (h.get() == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return false;
    return failed("open", path, err);
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h.get(), &info)) return failed("stat", path, GetLastError());
  const uint64_t size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  const uint64_t id = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  // Identity is checked on the very handle that is then truncated, so a rename in between cannot
  // redirect the cut. The size test keeps SetEndOfFile from growing the file: with length 60, a
  // 100-byte file is cut, a 60-byte one is left.
  if (GetFileType(h.get()) != FILE_TYPE_DISK || info.dwVolumeSerialNumber != was.device ||
      id != was.id || size <= length) {
    return false;
  }
  LARGE_INTEGER end{};
  end.QuadPart = static_cast<LONGLONG>(length);
  if (!SetFilePointerEx(h.get(), end, nullptr, FILE_BEGIN) || !SetEndOfFile(h.get())) {
    return failed("truncate", path, GetLastError());
  }
  if (!FlushFileBuffers(h.get())) return failed("write", path, GetLastError());
  return true;
}

std::optional<Error> createIfMissing(const std::string& path) {
  const Handle h(CreateFileW(wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  // CREATE_NEW refuses an existing file, which counts as success here and keeps its contents.
  if (h.get() == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) {
    return failed("create", path, GetLastError());
  }
  return std::nullopt;
}

Result<std::vector<FolderEntry>> filesIn(const std::string& folder) {
  WIN32_FIND_DATAW found{};
  // Kept as a raw HANDLE because a search is closed with FindClose, not CloseHandle.
  const HANDLE find = FindFirstFileW(wide(folder + "\\*").c_str(), &found);
  if (find == INVALID_HANDLE_VALUE) return failed("open", folder, GetLastError());
  std::vector<FolderEntry> entries;
  do {
    // Also drops "." and "..", which are folders. The continue still evaluates the loop condition,
    // so the search advances.
    if (found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))
      continue;
    entries.push_back({narrow(found.cFileName),
                       (static_cast<uint64_t>(found.nFileSizeHigh) << 32) | found.nFileSizeLow});
  } while (FindNextFileW(find, &found));
  FindClose(find);
  return entries;
}

Result<uint64_t> availableBytes(const std::string& path) {
  ULARGE_INTEGER available{};
  // The folder is asked, so the file itself need not exist yet. The first output is what the
  // caller may use, which quotas can make less than the disk's free space.
  if (!GetDiskFreeSpaceExW(wide(os::folderOf(path)).c_str(), &available, nullptr, nullptr)) {
    return failed("statvfs", path, GetLastError());
  }
  return static_cast<uint64_t>(available.QuadPart);
}

std::optional<Error> renameHeld(const std::string& from, const std::string& to, bool* busy) {
  *busy = false;
  // No one may write it while it is held; the rename itself needs every holder to allow deletion.
  const Handle h(CreateFileW(wide(from).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  DWORD err = h.get() == INVALID_HANDLE_VALUE ? GetLastError() : 0;
  // Runs while `h` is still open, so no writer can slip in before the move. Without a replace
  // flag, an existing target makes it fail.
  if (err == 0 && !MoveFileExW(wide(from).c_str(), wide(to).c_str(), MOVEFILE_WRITE_THROUGH)) {
    err = GetLastError();
  }
  if (err == 0) return std::nullopt;
  if (err == ERROR_SHARING_VIOLATION || err == ERROR_LOCK_VIOLATION) {
    *busy = true;
    return Error{"the file is in use by another program"};
  }
  return failed("rename", from, err);
}

std::optional<Error> removeFile(const std::string& path) {
  if (!DeleteFileW(wide(path).c_str())) {
    const DWORD err = GetLastError();
    // A file already gone is the wanted result, so removal can be repeated.
    if (err != ERROR_FILE_NOT_FOUND && err != ERROR_PATH_NOT_FOUND) {
      return failed("remove", path, err);
    }
  }
  return std::nullopt;
}

struct ReadingFile::Impl {
  std::string path;
  HANDLE h = INVALID_HANDLE_VALUE;
};

Result<std::unique_ptr<ReadingFile>> ReadingFile::open(const std::string& path) {
  // Shares everything, so a file can be read while another handle writes, renames or deletes it.
  const HANDLE h = CreateFileW(wide(path).c_str(), GENERIC_READ,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (h == INVALID_HANDLE_VALUE) return failed("open", path, GetLastError());
  std::unique_ptr<ReadingFile> file(new ReadingFile);
  file->impl_ = std::make_unique<Impl>(Impl{path, h});
  return file;
}

ReadingFile::~ReadingFile() {
  if (impl_ && impl_->h != INVALID_HANDLE_VALUE) CloseHandle(impl_->h);
}

// May return less than asked, and 0 at the end of the file, so callers loop. The cap of 1 GiB
// keeps the count within a DWORD: a request for 3 GiB reads at most 1.
Result<size_t> ReadingFile::read(char* buffer, size_t size) {
  DWORD n = 0;
  const DWORD chunk = static_cast<DWORD>(std::min<size_t>(size, 1u << 30));
  if (!ReadFile(impl_->h, buffer, chunk, &n, nullptr)) {
    return failed("read", impl_->path, GetLastError());
  }
  return static_cast<size_t>(n);
}

struct NewFile::Impl {
  // On the hook's thread: the file goes once the process's handle is closed as it ends.
  static void remove(void* context) noexcept {
    DeleteFileW(static_cast<Impl*>(context)->wide_path.c_str());
  }
  std::string path;
  std::wstring wide_path;
  HANDLE h = INVALID_HANDLE_VALUE;
  bool published = false;
  std::unique_ptr<OnInterrupt> on_interrupt;
};

Result<std::unique_ptr<NewFile>> NewFile::create(const std::string& path) {
  std::unique_ptr<NewFile> file(new NewFile);
  file->impl_ = std::make_unique<Impl>();
  Impl& impl = *file->impl_;
  impl.path = path;
  impl.wide_path = wide(path);
  // Held from before the file exists until its action is registered, so the hook does not find a
  // file that nothing would remove.
  const DeferInterrupts defer;
  impl.h = CreateFileW(impl.wide_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                       nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (impl.h == INVALID_HANDLE_VALUE) return failed("create", path, GetLastError());
  // The action keeps a pointer to the Impl, which stays put on the heap when the owning pointers
  // move.
  impl.on_interrupt = std::make_unique<OnInterrupt>(&Impl::remove, &impl);
  return file;
}

NewFile::~NewFile() {
  if (!impl_) return;
  const DeferInterrupts defer;
  // Closed before the delete, which would otherwise stay pending until the handle goes. The action
  // is unregistered last, within the same hold.
  if (impl_->h != INVALID_HANDLE_VALUE) CloseHandle(impl_->h);
  if (!impl_->published) DeleteFileW(impl_->wide_path.c_str());
  impl_->on_interrupt.reset();
}

// Loops over partial writes, in pieces of at most 1 GiB: 2.5 GiB takes at least three calls. After
// an error, the bytes already written remain in the file.
std::optional<Error> NewFile::write(std::string_view bytes) {
  while (!bytes.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    if (!WriteFile(impl_->h, bytes.data(), chunk, &written, nullptr)) {
      return failed("write", impl_->path, GetLastError());
    }
    // A success that wrote nothing would otherwise repeat for ever.
    if (written == 0) return Error{"write " + impl_->path + ": short write"};
    bytes.remove_prefix(written);
  }
  return std::nullopt;
}

// Flushes and closes before the rename, so that the final name receives complete data. The handle
// is gone after the close, so no write may follow, even if a later step fails.
std::optional<Error> NewFile::publish(const std::string& name) {
  if (!FlushFileBuffers(impl_->h)) return failed("write", impl_->path, GetLastError());
  const bool closed = CloseHandle(impl_->h) != 0;
  impl_->h = INVALID_HANDLE_VALUE;
  if (!closed) return failed("write", impl_->path, GetLastError());
  // The rename and the unregistering form one step for the hook. If the rename fails, `published`
  // stays false and the destructor deletes the file.
  const DeferInterrupts defer;
  if (!MoveFileExW(impl_->wide_path.c_str(), wide(name).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return failed("rename", impl_->path, GetLastError());
  }
  impl_->published = true;
  impl_->on_interrupt.reset();
  return std::nullopt;
}

void lowerThreadPriority() {
  // Background mode lowers disk and memory priority along with the processor's; the second call
  // then sets the lowest ordinary level. Failures are ignored, as only speed is at stake.
  SetThreadPriority(GetCurrentThread(), THREAD_MODE_BACKGROUND_BEGIN);
  SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_IDLE);
}

}  // namespace wlctrace
