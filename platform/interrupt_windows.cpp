#include "platform/interrupt.h"
#include "platform/windows_api.h"  // first: the Windows headers in their order

namespace wlctrace {

namespace {

// Taken by the handler's thread for good: once it runs, the program's thread cannot change the
// table (nor, through the actions' owners, what they act on) until the process has ended.
CRITICAL_SECTION g_lock;
INIT_ONCE g_once = INIT_ONCE_STATIC_INIT;

BOOL CALLBACK initLock(PINIT_ONCE, PVOID, PVOID*) {
  InitializeCriticalSection(&g_lock);
  return TRUE;
}

void ensureLock() { InitOnceExecuteOnce(&g_once, initLock, nullptr, nullptr); }

BOOL WINAPI onConsoleCtrl(DWORD type) {
  if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT && type != CTRL_CLOSE_EVENT) return FALSE;
  ensureLock();
  EnterCriticalSection(&g_lock);
  detail::runInterruptActions();
  return FALSE;  // the default handler then ends the process, as without the hook
}

}  // namespace

void installInterruptHook() {
  ensureLock();
  static bool installed = false;
  if (!installed) installed = SetConsoleCtrlHandler(onConsoleCtrl, TRUE) != 0;
}

namespace detail {

void lockInterrupts() noexcept {
  ensureLock();
  EnterCriticalSection(&g_lock);
}

void unlockInterrupts() noexcept { LeaveCriticalSection(&g_lock); }

}  // namespace detail

void pauseBriefly() noexcept { Sleep(20); }

HoldInterrupts::HoldInterrupts() { detail::lockInterrupts(); }
HoldInterrupts::~HoldInterrupts() { detail::unlockInterrupts(); }
DeferInterrupts::DeferInterrupts() { detail::lockInterrupts(); }
DeferInterrupts::~DeferInterrupts() { detail::unlockInterrupts(); }

void writeToConsole(const char* bytes, size_t n) noexcept {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  if (out == INVALID_HANDLE_VALUE || out == nullptr) return;
  const bool console = GetConsoleMode(out, &mode) != 0;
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
}

}  // namespace wlctrace
