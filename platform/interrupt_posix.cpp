#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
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

int g_wake[2] = {-1, -1};  // the signal's handler to the hook's thread
std::atomic<int> g_signal{0};
std::atomic<bool> g_stopped_holds{false};

// Runs on whichever thread the signal came to: wakes the hook's thread and stops this one for good,
// between two of its steps, as a handler that never returns would.
extern "C" void onEndingSignalHandler(int sig) {
  int none = 0;
  if (g_signal.compare_exchange_strong(none, sig)) {
    g_stopped_holds = detail::holdsInterrupts();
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
  // The stopped thread may hold the hook off: it stopped between two of its steps, as the hook
  // wants. Any other holder is in the middle of a write, and is waited for (not for ever: a write
  // to a terminal that is stopped must not keep the program from ending).
  detail::endHolds(g_stopped_holds.load());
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
    sa.sa_handler = onEndingSignalHandler;
    sa.sa_mask = ending;
    for (int sig : kEndingSignals) {
      struct sigaction old {};
      if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
      sigaction(sig, &sa, nullptr);
    }
  });
}

void detail::onEndingSignal(int sig) noexcept { onEndingSignalHandler(sig); }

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
  // A byte at a time, each once poll says the terminal takes one: a write of more than it has room
  // for would wait for good on a terminal whose output is stopped. (O_NONBLOCK would change the
  // descriptor for the shell that shares it.)
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  while (n > 0) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long spent_ms =
        (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
    if (spent_ms >= 500) break;
    pollfd out{STDOUT_FILENO, POLLOUT, 0};
    const int ready = ::poll(&out, 1, static_cast<int>(500 - spent_ms));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || (out.revents & POLLOUT) == 0) break;
    const ssize_t w = ::write(STDOUT_FILENO, bytes, 1);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    bytes += w;
    n -= static_cast<size_t>(w);
  }
  errno = saved;
}

}  // namespace wlctrace
