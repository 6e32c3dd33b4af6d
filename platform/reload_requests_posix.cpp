/*
 * A SIGHUP sent by a process sets a flag and puts a byte into a non-blocking pipe, which ends the
 * poll in wait(). The flag carries the request and the byte only wakes, so wait() may drain the
 * pipe without losing anything. The pipe belongs to the process and is made once, while each
 * object installs the handler and puts the former one back.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "platform/interrupt.h"
#include "platform/local_time.h"
#include "platform/reload_requests.h"

namespace wlctrace {

namespace {

int g_wake[2] = {-1, -1};  // the handler to the waiting thread
std::atomic<bool> g_requested{false};

extern "C" void onHangUp(int sig, siginfo_t* info, void*) {
  if (info != nullptr && (info->si_code == SI_USER || info->si_code == SI_QUEUE)) {
    // write() can change errno, which the interrupted code may be about to read.
    const int saved = errno;
    g_requested = true;
    const char byte = 1;
    (void)!::write(g_wake[1], &byte, 1);  // a full pipe already wakes the waiter
    errno = saved;
    return;
  }
  detail::onEndingSignal(sig);
}

}  // namespace

struct ReloadRequests::Impl {
  bool by_signal = false;
  std::atomic<bool> stopped{false};
  struct sigaction before {};
};

ReloadRequests::ReloadRequests() : impl_(std::make_unique<Impl>()) {
  if (g_wake[0] < 0 && ::pipe2(g_wake, O_CLOEXEC | O_NONBLOCK) != 0) return;
  struct sigaction now {};
  if (sigaction(SIGHUP, nullptr, &now) != 0 || now.sa_handler == SIG_IGN) return;
  struct sigaction sa {};
  sa.sa_sigaction = onHangUp;
  sa.sa_flags = SA_SIGINFO;
  sigemptyset(&sa.sa_mask);
  // These signals are held back while the handler runs, so none of them cuts into it.
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&sa.sa_mask, sig);
  impl_->by_signal = sigaction(SIGHUP, &sa, &impl_->before) == 0;
}

ReloadRequests::~ReloadRequests() {
  if (impl_->by_signal) sigaction(SIGHUP, &impl_->before, nullptr);
}

bool ReloadRequests::bySignal() const { return impl_->by_signal; }

bool ReloadRequests::wait(std::chrono::milliseconds limit) {
  const int64_t end = steadyNowMs() + limit.count();
  while (!impl_->stopped && !g_requested) {
    const int64_t left = end - steadyNowMs();
    if (left <= 0) break;
    pollfd p{g_wake[0], POLLIN, 0};
    (void)::poll(&p, 1, static_cast<int>(left));
    char drain[64];
    while (::read(g_wake[0], drain, sizeof drain) > 0) {
    }
  }
  // A stop wins over a pending request; otherwise the exchange reads and clears the flag in one
  // step.
  return !impl_->stopped && g_requested.exchange(false);
}

void ReloadRequests::stop() {
  impl_->stopped = true;
  const char byte = 0;
  (void)!::write(g_wake[1], &byte, 1);
}

}  // namespace wlctrace
