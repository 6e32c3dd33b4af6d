// One hook for the moment the operator ends the program: on POSIX the signals SIGINT, SIGTERM,
// SIGHUP and SIGQUIT; on Windows Ctrl+C, Ctrl+Break and closing the console. Either way the actions
// run on a thread of the hook's own while the program's other threads go on (see HoldInterrupts);
// on POSIX the thread the signal came to stops where it was. The registered actions run, newest
// first, and then the process ends as it would have without the hook (POSIX: the signal is raised
// again with its default action; Windows: the next handler, the default one, ends it). Nothing is
// printed.
//
// An action may only do what is safe in a signal handler, and takes no lock: writes of bytes
// prepared beforehand (writeToConsole), tcsetattr, ftruncate.
#pragma once

#include <cstddef>
#ifndef _WIN32
#include <signal.h>
#endif

namespace wlctrace {

using InterruptAction = void (*)(void* context) noexcept;

// Installs the hook and starts its thread; once, early in main (again changes nothing). A signal
// that the program was started with ignored (nohup's SIGHUP) stays ignored.
void installInterruptHook();

// Registers `action(context)` for its lifetime. Registering and unregistering are atomic with
// respect to the hook: an action runs whole with its context alive, or not at all. The table holds
// kMaxInterruptActions at once; a registration beyond them is not made, and says so (registered()).
inline constexpr size_t kMaxInterruptActions = 1024;
class OnInterrupt {
 public:
  OnInterrupt(InterruptAction action, void* context);
  ~OnInterrupt();
  OnInterrupt(const OnInterrupt&) = delete;
  OnInterrupt& operator=(const OnInterrupt&) = delete;
  bool registered() const { return slot_ >= 0; }

 private:
  int slot_;
};

// Holds the hook off while it lives (the hook's thread waits for it, up to 2 s, unless it is the
// thread the signal stopped), around a write that an action also makes or undoes (the status line,
// a trace file). Holds of different threads never wait for each other; once the hook has begun, a
// new hold waits for the process to end. Nests.
class HoldInterrupts {
 public:
  HoldInterrupts();
  ~HoldInterrupts();
  HoldInterrupts(const HoldInterrupts&) = delete;
  HoldInterrupts& operator=(const HoldInterrupts&) = delete;
};

// As HoldInterrupts, around a step that an action must see whole or not at all: a file made and
// its action registered. On POSIX the ending signals wait meanwhile on this thread too.
class DeferInterrupts {
 public:
  DeferInterrupts();
  ~DeferInterrupts();
  DeferInterrupts(const DeferInterrupts&) = delete;
  DeferInterrupts& operator=(const DeferInterrupts&) = delete;

 private:
#ifndef _WIN32
  sigset_t before_;
#endif
};

// Waits 20 ms; safe in an action.
void pauseBriefly() noexcept;

// Writes `bytes` (ASCII) to standard output's console or terminal; safe in an action. Waits for a
// terminal that takes nothing (its output stopped) no longer than 0.5 s in all, and then leaves
// the rest unwritten.
void writeToConsole(const char* bytes, size_t n) noexcept;

namespace detail {
// Holds (HoldInterrupts), and the hook's side: endHolds stops new holds and waits up to 2 s for
// those that began (but the one of the thread the signal stopped, when `stopped_holds`); then
// runInterruptActions runs the actions.
void lockInterrupts() noexcept;
void unlockInterrupts() noexcept;
bool holdsInterrupts() noexcept;
void endHolds(bool stopped_holds) noexcept;
void runInterruptActions() noexcept;
#ifndef _WIN32
// The hook's handler of the ending signals, for another handler that decides a signal ends the
// program after all (never returns).
void onEndingSignal(int sig) noexcept;
#endif
}  // namespace detail

}  // namespace wlctrace
