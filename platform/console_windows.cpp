// The console on Windows: the password is read from CONIN$ with echo and line input off and
// processed input on; the mode is set back on every way out, Ctrl+C included.
#include "platform/windows_api.h"
#include <io.h>
#include <shlobj.h>

#include <atomic>
#include <string>

#include "platform/console.h"

namespace wlctrace {

namespace {

// The mode to set back if Ctrl+C ends the process during the password read.
std::atomic<HANDLE> g_restore_handle{nullptr};
std::atomic<DWORD> g_saved_mode{0};

BOOL WINAPI restoreOnCtrl(DWORD) {
  if (HANDLE h = g_restore_handle.load(); h != nullptr) SetConsoleMode(h, g_saved_mode.load());
  return FALSE;  // the default handler then ends the process
}

std::string toUtf8(const wchar_t* w, int n) {
  if (n <= 0) return {};
  const int len = WideCharToMultiByte(CP_UTF8, 0, w, n, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(len), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, n, out.data(), len, nullptr, nullptr);
  return out;
}

// Owns the changed mode and the Ctrl handler of one password read.
class EchoOff {
 public:
  EchoOff(HANDLE h, DWORD saved) : h_(h), saved_(saved) {
    g_saved_mode = saved;
    g_restore_handle = h;
    SetConsoleCtrlHandler(restoreOnCtrl, TRUE);
  }
  ~EchoOff() {
    SetConsoleMode(h_, saved_);
    SetConsoleCtrlHandler(restoreOnCtrl, FALSE);
    g_restore_handle = nullptr;
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  HANDLE h_;
  DWORD saved_;
};

}  // namespace

std::string readPassword() {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  DWORD saved = 0;
  if (in == INVALID_HANDLE_VALUE || !GetConsoleMode(in, &saved)) return {};  // not a console
  EchoOff restore(in, saved);
  const DWORD mode = (saved & ~static_cast<DWORD>(ENABLE_ECHO_INPUT | ENABLE_LINE_INPUT)) |
                     ENABLE_PROCESSED_INPUT;
  if (!SetConsoleMode(in, mode)) return {};

  HANDLE con = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, 0, nullptr);
  if (con == INVALID_HANDLE_VALUE) return {};
  SetConsoleMode(con, mode);
  std::string bytes;
  for (;;) {
    // Wide reads, turned into UTF-8: the console's code page does not matter.
    wchar_t w[2];
    DWORD got = 0;
    if (!ReadConsoleW(con, w, 1, &got, nullptr) || got == 0) break;
    int n = 1;
    if (w[0] >= 0xD800 && w[0] <= 0xDBFF) {  // a surrogate pair comes in two reads
      if (ReadConsoleW(con, w + 1, 1, &got, nullptr) && got == 1) n = 2;
    }
    if (w[0] == L'\r') break;
    if (w[0] == L'\n') continue;
    if (w[0] == 0x08) {
      eraseLastCharacter(bytes);
      continue;
    }
    if (w[0] == 0x1A) break;  // Ctrl+Z: the console's end of input
    bytes += toUtf8(w, n);
  }
  CloseHandle(con);
  return bytes;
}

long readInput(int fd, char* buf, size_t len) {
  return _read(fd, buf, static_cast<unsigned>(len));
}

const char* defaultKnownHostsShown() { return "%USERPROFILE%\\.ssh\\known_hosts"; }

std::string defaultKnownHostsPath() {
  // The profile folder (what %USERPROFILE% names), asked of the shell, not of the environment.
  PWSTR dir = nullptr;
  std::string home;
  if (SHGetKnownFolderPath(FOLDERID_Profile, 0, nullptr, &dir) == S_OK) {
    home = toUtf8(dir, static_cast<int>(wcslen(dir)));
  }
  CoTaskMemFree(dir);
  return home + "\\.ssh\\known_hosts";
}

}  // namespace wlctrace
