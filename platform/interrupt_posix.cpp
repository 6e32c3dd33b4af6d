#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <iterator>

#include "platform/interrupt.h"

namespace wlctrace {

namespace {

constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

sigset_t endingSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kEndingSignals) sigaddset(&set, sig);
  return set;
}

extern "C" void onEndingSignal(int sig) {
  detail::runInterruptActions();
  // Ends the process as the signal would have without the hook: its default action, at once.
  signal(sig, SIG_DFL);
  raise(sig);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

}  // namespace

void installInterruptHook() {
  struct sigaction sa {};
  sa.sa_handler = onEndingSignal;
  sa.sa_mask = endingSignals();  // one action run at a time
  for (int sig : kEndingSignals) {
    struct sigaction old {};
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    sigaction(sig, &sa, nullptr);
  }
}

namespace detail {

// The hook runs on this thread: while the table changes, the signals wait.
thread_local sigset_t g_before;

void lockInterrupts() noexcept {
  const sigset_t set = endingSignals();
  pthread_sigmask(SIG_BLOCK, &set, &g_before);
}

void unlockInterrupts() noexcept { pthread_sigmask(SIG_SETMASK, &g_before, nullptr); }

}  // namespace detail

void pauseBriefly() noexcept {
  timespec t{0, 20'000'000};
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

HoldInterrupts::HoldInterrupts() = default;
HoldInterrupts::~HoldInterrupts() = default;

DeferInterrupts::DeferInterrupts() {
  const sigset_t set = endingSignals();
  pthread_sigmask(SIG_BLOCK, &set, &before_);
}
DeferInterrupts::~DeferInterrupts() { pthread_sigmask(SIG_SETMASK, &before_, nullptr); }

void writeToConsole(const char* bytes, size_t n) noexcept {
  const int saved = errno;
  while (n > 0) {
    const ssize_t w = ::write(STDOUT_FILENO, bytes, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    bytes += w;
    n -= static_cast<size_t>(w);
  }
  errno = saved;
}

}  // namespace wlctrace
