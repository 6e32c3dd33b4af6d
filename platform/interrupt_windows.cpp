#include "platform/interrupt.h"
#include "platform/windows_api.h"  // first: the Windows headers in their order

namespace wlctrace {

namespace {

BOOL WINAPI onConsoleCtrl(DWORD type) {
  if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT && type != CTRL_CLOSE_EVENT) return FALSE;
  // Writes under way are waited for, up to 2 s: a console that takes nothing (text being selected
  // in it) must not keep the program from ending.
  detail::endHolds(false);
  detail::runInterruptActions();
  return FALSE;  // the default handler then ends the process, as without the hook
}

}  // namespace

void installInterruptHook() {
  static bool installed = false;
  if (!installed) installed = SetConsoleCtrlHandler(onConsoleCtrl, TRUE) != 0;
}

void pauseBriefly() noexcept { Sleep(20); }

HoldInterrupts::HoldInterrupts() { detail::lockInterrupts(); }
HoldInterrupts::~HoldInterrupts() { detail::unlockInterrupts(); }
DeferInterrupts::DeferInterrupts() { detail::lockInterrupts(); }
DeferInterrupts::~DeferInterrupts() { detail::unlockInterrupts(); }

namespace {

struct ConsoleWrite {
  const char* bytes;
  size_t n;
};

DWORD WINAPI writeAll(LPVOID param) {
  const ConsoleWrite w = *static_cast<ConsoleWrite*>(param);
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  if (out == INVALID_HANDLE_VALUE || out == nullptr) return 0;
  const bool console = GetConsoleMode(out, &mode) != 0;
  const char* bytes = w.bytes;
  size_t n = w.n;
  while (n > 0) {
    // ASCII: each byte is its own UTF-16 unit.
    wchar_t wide[256];
    const DWORD chunk = static_cast<DWORD>(n < 256 ? n : 256);
    for (DWORD i = 0; i < chunk; ++i) wide[i] = static_cast<unsigned char>(bytes[i]);
    DWORD written = 0;
    if (console) {
      WriteConsoleW(out, wide, chunk, &written, nullptr);
    } else {
      WriteFile(out, bytes, chunk, &written, nullptr);
    }
    bytes += chunk;
    n -= chunk;
  }
  return 0;
}

}  // namespace

void writeToConsole(const char* bytes, size_t n) noexcept {
  // On a thread of its own, waited for 0.5 s at most: a console write waits for as long as text is
  // being selected in the window. The bytes are the caller's prepared ones, which live until the
  // process ends.
  static ConsoleWrite w;
  w = {bytes, n};
  HANDLE t = CreateThread(nullptr, 0, writeAll, &w, 0, nullptr);
  if (t == nullptr) return;
  WaitForSingleObject(t, 500);
  CloseHandle(t);
}

}  // namespace wlctrace
