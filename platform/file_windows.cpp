#include <algorithm>
#include <cctype>
#include <optional>

#include "platform/file.h"
#include "platform/file_os.h"
#include "platform/system_error.h"
#include "platform/windows_api.h"

namespace wlctrace {

namespace {

std::wstring wide(const std::string& s) {
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h_; }
  bool close() {
    const bool ok = CloseHandle(h_) != 0;
    h_ = INVALID_HANDLE_VALUE;
    return ok;
  }

 private:
  HANDLE h_;
};

// Why a handle is not a file on disk (CON, NUL, a pipe), or null for one.
const char* notADiskFile(HANDLE h) {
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

std::string narrow(const std::wstring& w) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                    nullptr, nullptr);
  std::string s(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr,
                      nullptr);
  return s;
}

}  // namespace

Result<std::string> readRegularFile(const std::string& path, uint64_t limit, ReadProblem* problem) {
  *problem = ReadProblem::kOther;
  const Handle f(CreateFileW(wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (f.get() == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND)
      *problem = ReadProblem::kMissing;
    return Error{systemErrorText(err)};
  }
  if (const char* why = notADiskFile(f.get())) {
    *problem = ReadProblem::kNotAFile;
    return Error{why};
  }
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
    const auto room = static_cast<DWORD>(std::min<uint64_t>(sizeof buf, limit + 1 - bytes.size()));
    if (!ReadFile(f.get(), buf, room, &got, nullptr)) return Error{systemErrorText(GetLastError())};
    if (got == 0) break;
    bytes.append(buf, got);
    if (bytes.size() > limit) return too_large(bytes.size());  // it grew while read
  }
  *problem = ReadProblem::kNone;
  return bytes;
}

std::optional<Error> replaceFile(const std::string& path, std::string_view contents) {
  const size_t slash = path.find_last_of("\\/");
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
      if (n > 0 && n < MAX_PATH * 4) target.assign(final_path, n);
    } else if (GetLastError() != ERROR_FILE_NOT_FOUND) {
      return Error{"open " + path + ": " + systemErrorText(GetLastError())};
    }
  }
  std::wstring temp;
  HANDLE raw = INVALID_HANDLE_VALUE;
  for (int i = 0; i < 100 && raw == INVALID_HANDLE_VALUE; ++i) {
    temp = target + L".new" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(i);
    raw = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                      nullptr);
    if (raw == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) break;
  }
  if (raw == INVALID_HANDLE_VALUE) {
    return Error{"create " + narrow(temp) + ": " + systemErrorText(GetLastError())};
  }
  Handle f(raw);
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
  if (!FlushFileBuffers(f.get())) return fail("write", path);
  if (!f.close()) return fail("write", path);
  // ReplaceFileW keeps the old file's permissions and attributes.
  const bool moved = exists
                         ? ReplaceFileW(target.c_str(), temp.c_str(), nullptr,
                                        REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr) != 0
                         : MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH) != 0;
  if (!moved) return fail("rename", narrow(temp));
  return std::nullopt;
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

class WindowsAppendTarget final : public os::AppendTarget {
 public:
  explicit WindowsAppendTarget(std::string path) : path_(std::move(path)) {}
  ~WindowsAppendTarget() override { close(); }

  std::optional<std::string> open() override {
    if (std::string why = notAFileName(path_); !why.empty()) return why;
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
    if (!GetFileSizeEx(h_, &length_)) return systemErrorText(GetLastError());
    LARGE_INTEGER zero{};
    if (!SetFilePointerEx(h_, zero, nullptr, FILE_END)) return systemErrorText(GetLastError());
    return std::nullopt;
  }

  bool isOpen() const override { return h_ != INVALID_HANDLE_VALUE; }

  std::optional<Error> write(std::string_view bytes) override { return writeAll(h_, bytes, path_); }

  // Runs with the hook's lock held (on the handler's thread, or between two writes).
  void cutBack() noexcept override {
    if (h_ == INVALID_HANDLE_VALUE) return;
    if (created_) {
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

std::unique_ptr<os::AppendTarget> os::appendTarget(const std::string& path) {
  return std::make_unique<WindowsAppendTarget>(path);
}

}  // namespace wlctrace
