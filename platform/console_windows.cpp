// The console on Windows: the password is read from CONIN$ with echo and line input off and
// processed input on; the mode is set back on every way out, Ctrl+C included (through the
// interrupt hook). Console answers are
// read, and lines written, as UTF-16, whatever the console's code page.
#include "platform/windows_api.h"  // first: the Windows headers in their order
// clang-format off
#include <io.h>
#include <shlobj.h>
// clang-format on

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iostream>
#include <iterator>
#include <optional>
#include <streambuf>
#include <string>

#include "platform/console.h"
#include "platform/interrupt.h"

namespace wlctrace {

namespace {

// The mode to set back if Ctrl+C ends the process during the password read.
std::atomic<HANDLE> g_restore_handle{nullptr};
std::atomic<DWORD> g_saved_mode{0};

void restoreMode(void*) noexcept {
  if (HANDLE h = g_restore_handle.load(); h != nullptr) SetConsoleMode(h, g_saved_mode.load());
}

// Owns the changed mode of one password read, and what sets it back when the program ends.
class EchoOff {
 public:
  EchoOff(HANDLE h, DWORD saved) : h_(h), saved_(saved) {
    g_saved_mode = saved;
    g_restore_handle = h;
    installInterruptHook();
    on_interrupt_.emplace(restoreMode, nullptr);
  }
  ~EchoOff() {
    SetConsoleMode(h_, saved_);
    on_interrupt_.reset();
    g_restore_handle = nullptr;
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  HANDLE h_;
  DWORD saved_;
  std::optional<OnInterrupt> on_interrupt_;
};

}  // namespace

std::string readPassword() {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  DWORD saved = 0;
  if (in == INVALID_HANDLE_VALUE || !GetConsoleMode(in, &saved)) return {};  // not a console
  EchoOff restore(in, saved);
  const DWORD mode =
      (saved & ~static_cast<DWORD>(ENABLE_ECHO_INPUT | ENABLE_LINE_INPUT)) | ENABLE_PROCESSED_INPUT;
  if (!SetConsoleMode(in, mode)) return {};

  HANDLE con = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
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
    bytes += os::narrow(std::wstring_view(w, static_cast<size_t>(n)));
  }
  CloseHandle(con);
  return bytes;
}

namespace {

// Standard output on a console: the program's UTF-8 text goes out as UTF-16 through
// WriteConsoleW, whatever the console's code page. A character split between two writes waits
// for its end.
class ConsoleOutput : public std::streambuf {
 public:
  explicit ConsoleOutput(HANDLE h) : h_(h) {}

 protected:
  int_type overflow(int_type c) override {
    if (c != traits_type::eof()) {
      const char ch = static_cast<char>(c);
      xsputn(&ch, 1);
    }
    return traits_type::not_eof(c);
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    pending_.append(s, static_cast<size_t>(n));
    size_t end = pending_.size();
    size_t lead = end;
    while (lead > 0 && end - lead < 4 &&
           (static_cast<unsigned char>(pending_[lead - 1]) & 0xC0) == 0x80) {
      --lead;
    }
    if (lead > 0) {
      const auto b = static_cast<unsigned char>(pending_[lead - 1]);
      const size_t need = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
      if (end - (lead - 1) < need) end = lead - 1;
    }
    if (end > 0) {
      const int len = static_cast<int>(end);
      const int wn = MultiByteToWideChar(CP_UTF8, 0, pending_.data(), len, nullptr, 0);
      std::wstring w(static_cast<size_t>(wn), L'\0');
      MultiByteToWideChar(CP_UTF8, 0, pending_.data(), len, w.data(), wn);
      DWORD written = 0;
      WriteConsoleW(h_, w.data(), static_cast<DWORD>(w.size()), &written, nullptr);
      pending_.erase(0, end);
    }
    return n;
  }

 private:
  HANDLE h_;
  std::string pending_;
};

}  // namespace

void prepareConsole() {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  if (out == INVALID_HANDLE_VALUE || !GetConsoleMode(out, &mode)) return;  // a pipe or a file
  static ConsoleOutput console(out);
  std::cout.rdbuf(&console);
}

bool stdoutIsTerminal() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

bool stdinIsTerminal() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
}

int stdoutWidth() {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info)) return 0;
  return info.dwSize.X;
}

long readInput(int fd, char* buf, size_t len) {
  HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  DWORD mode = 0;
  if (h == INVALID_HANDLE_VALUE || !GetConsoleMode(h, &mode)) {
    return _read(fd, buf, static_cast<unsigned>(len));  // a pipe or a file: bytes as they are
  }
  // A console: read wide, whatever its code page, and hand the text on as UTF-8.
  static std::string pending;
  static wchar_t high_surrogate = 0;
  while (pending.empty()) {
    wchar_t w[1024];
    DWORD got = 0;
    size_t start = 0;
    if (high_surrogate != 0) w[start++] = high_surrogate;
    if (!ReadConsoleW(h, w + start, static_cast<DWORD>(std::size(w) - start), &got, nullptr)) {
      return -1;
    }
    if (got == 0) return 0;
    size_t n = start + got;
    high_surrogate = 0;
    if (w[n - 1] >= 0xD800 && w[n - 1] <= 0xDBFF) high_surrogate = w[--n];  // its pair comes next
    if (n > 0 && w[0] == 0x1A) return 0;  // Ctrl+Z at the start of a line: the end of input
    pending = os::narrow(std::wstring_view(w, n));
  }
  const size_t n = std::min(len, pending.size());
  std::memcpy(buf, pending.data(), n);
  pending.erase(0, n);
  return static_cast<long>(n);
}

const char* defaultKnownHostsShown() { return "%USERPROFILE%\\.ssh\\known_hosts"; }

std::string defaultKnownHostsPath() {
  // The profile folder (what %USERPROFILE% names), asked of the shell, not of the environment.
  PWSTR dir = nullptr;
  std::string home;
  if (SHGetKnownFolderPath(FOLDERID_Profile, 0, nullptr, &dir) == S_OK) {
    home = os::narrow(dir);
  }
  CoTaskMemFree(dir);
  return home + "\\.ssh\\known_hosts";
}

}  // namespace wlctrace
