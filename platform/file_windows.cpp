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

Result<std::string> readWholeFile(const std::string& path, bool* missing) {
  *missing = false;
  HANDLE f = CreateFileW(wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    *missing = err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND;
    return Error{systemErrorText(err)};
  }
  std::string bytes;
  char buf[8192];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(f, buf, sizeof buf, &got, nullptr)) {
      const DWORD err = GetLastError();
      CloseHandle(f);
      return Error{systemErrorText(err)};
    }
    if (got == 0) break;
    bytes.append(buf, got);
  }
  CloseHandle(f);
  return bytes;
}

std::optional<Error> appendPrivateFile(const std::string& path, std::string_view lines) {
  const size_t slash = path.find_last_of("\\/");
  if (slash != std::string::npos && slash > 0) {
    const std::string dir = path.substr(0, slash);
    if (!CreateDirectoryW(wide(dir).c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
      return Error{"mkdir " + dir + ": " + systemErrorText(GetLastError())};
    }
  }
  HANDLE f = CreateFileW(wide(path).c_str(), FILE_APPEND_DATA | SYNCHRONIZE, FILE_SHARE_READ,
                         nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) {
    return Error{"open " + path + ": " + systemErrorText(GetLastError())};
  }
  std::optional<Error> failure;
  DWORD written = 0;
  if (!WriteFile(f, lines.data(), static_cast<DWORD>(lines.size()), &written, nullptr)) {
    failure = Error{"write " + path + ": " + systemErrorText(GetLastError())};
  } else if (written != lines.size()) {
    failure = Error{"short write"};
  }
  CloseHandle(f);
  return failure;
}

}  // namespace wlctrace
