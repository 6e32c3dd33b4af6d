#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <iterator>
#include <mutex>
#include <thread>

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

// Held around the writes and the table changes that an action must not meet halfway; taken by the
// hook's thread for good once a signal has come. Its owner and depth are kept beside it, for the
// hook to tell whether the thread the signal stopped holds it.
std::recursive_timed_mutex g_lock;
std::atomic<pthread_t> g_owner{};
std::atomic<bool> g_owned{false};
thread_local int g_depth = 0;

int g_wake[2] = {-1, -1};  // the signal's handler to the hook's thread
std::atomic<int> g_signal{0};
std::atomic<pthread_t> g_stopped{};

// Runs on whichever thread the signal came to: wakes the hook's thread and stops this one for good,
// between two of its steps, as a handler that never returns would.
extern "C" void onEndingSignal(int sig) {
  int none = 0;
  if (g_signal.compare_exchange_strong(none, sig)) {
    g_stopped = pthread_self();
    const char byte = 1;
    while (::write(g_wake[1], &byte, 1) < 0 && errno == EINTR) {
    }
  }
  for (;;) pause();
}

void runHook() {
  char byte = 0;
  while (::read(g_wake[0], &byte, 1) != 1) {
  }
  const int sig = g_signal.load();
  // The stopped thread may hold the lock: it stopped between two of its steps, as the hook wants.
  // Any other holder is in the middle of a write, and is waited for (not for ever: a write to a
  // terminal that is stopped must not keep the program from ending).
  const bool stopped_holds = g_owned && pthread_equal(g_owner.load(), g_stopped.load()) != 0;
  if (!stopped_holds) (void)g_lock.try_lock_for(std::chrono::seconds(2));
  detail::runInterruptActions();
  // Ends the process as the signal would have without the hook: its default action, at once.
  signal(sig, SIG_DFL);
  raise(sig);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
}

}  // namespace

void installInterruptHook() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (::pipe2(g_wake, O_CLOEXEC) != 0) return;
    // The hook's thread never takes the signals itself.
    const sigset_t ending = endingSignals();
    sigset_t before;
    pthread_sigmask(SIG_BLOCK, &ending, &before);
    std::thread(runHook).detach();
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    struct sigaction sa {};
    sa.sa_handler = onEndingSignal;
    sa.sa_mask = ending;
    for (int sig : kEndingSignals) {
      struct sigaction old {};
      if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
      sigaction(sig, &sa, nullptr);
    }
  });
}

namespace detail {

void lockInterrupts() noexcept {
  g_lock.lock();
  if (g_depth++ == 0) {
    g_owner = pthread_self();
    g_owned = true;
  }
}

void unlockInterrupts() noexcept {
  if (--g_depth == 0) g_owned = false;
  g_lock.unlock();
}

}  // namespace detail

void pauseBriefly() noexcept {
  timespec t{0, 20'000'000};
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

HoldInterrupts::HoldInterrupts() { detail::lockInterrupts(); }
HoldInterrupts::~HoldInterrupts() { detail::unlockInterrupts(); }
DeferInterrupts::DeferInterrupts() {
  // A signal that comes to this thread meanwhile waits too: stopped inside the step, this thread
  // would leave it half done.
  const sigset_t set = endingSignals();
  pthread_sigmask(SIG_BLOCK, &set, &before_);
  detail::lockInterrupts();
}
DeferInterrupts::~DeferInterrupts() {
  detail::unlockInterrupts();
  pthread_sigmask(SIG_SETMASK, &before_, nullptr);
}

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
