#include <algorithm>

#include "platform/file.h"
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

}  // namespace

std::optional<AppendFailure> appendPieces(const std::string& path,
                                          const std::vector<std::string_view>& pieces) {
  // FILE_APPEND_DATA without FILE_WRITE_DATA: every write lands at the end; OPEN_ALWAYS never
  // truncates. A new file is an ordinary writable one.
  HANDLE f = CreateFileW(wide(path).c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) {
    return AppendFailure{AppendFailure::kOpen,
                         Error{"open " + path + ": " + systemErrorText(GetLastError())}};
  }
  std::optional<AppendFailure> failure;
  // Windows has no gathering write for ordinary files: the blocks go out one after another.
  for (std::string_view piece : pieces) {
    while (!piece.empty() && !failure) {
      const DWORD chunk = static_cast<DWORD>(std::min<size_t>(piece.size(), 1u << 30));
      DWORD written = 0;
      if (!WriteFile(f, piece.data(), chunk, &written, nullptr)) {
        failure = AppendFailure{AppendFailure::kWrite,
                                Error{"write " + path + ": " + systemErrorText(GetLastError())}};
      } else if (written == 0) {
        failure = AppendFailure{AppendFailure::kWrite, Error{"short write"}};
      }
      piece.remove_prefix(written);
    }
  }
  CloseHandle(f);
  return failure;
}

namespace {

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
  while (!contents.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(contents.size(), 1u << 30));
    DWORD written = 0;
    if (!WriteFile(f.get(), contents.data(), chunk, &written, nullptr) || written == 0) {
      return fail("write", path);
    }
    contents.remove_prefix(written);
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

}  // namespace wlctrace
