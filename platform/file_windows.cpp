#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>

#include "platform/file.h"

namespace wlctrace {

namespace {

std::string systemText(DWORD err) {
  char* buf = nullptr;
  const DWORD n = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, err, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<LPSTR>(&buf), 0,
      nullptr);
  std::string text = n > 0 ? std::string(buf, n) : "error " + std::to_string(err);
  LocalFree(buf);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.')) {
    text.pop_back();
  }
  return text;
}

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
    return AppendFailure{AppendFailure::kOpen, Error{"open " + path + ": " + systemText(GetLastError())}};
  }
  std::optional<AppendFailure> failure;
  // Windows has no gathering write for ordinary files: the blocks go out one after another.
  for (std::string_view piece : pieces) {
    while (!piece.empty() && !failure) {
      const DWORD chunk = static_cast<DWORD>(std::min<size_t>(piece.size(), 1u << 30));
      DWORD written = 0;
      if (!WriteFile(f, piece.data(), chunk, &written, nullptr)) {
        failure = AppendFailure{AppendFailure::kWrite,
                                Error{"write " + path + ": " + systemText(GetLastError())}};
      } else if (written == 0) {
        failure = AppendFailure{AppendFailure::kWrite, Error{"short write"}};
      }
      piece.remove_prefix(written);
    }
  }
  CloseHandle(f);
  return failure;
}

}  // namespace wlctrace
