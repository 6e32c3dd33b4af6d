#include "controller/event_loop.h"

#include <libssh/libssh.h>
#ifdef _WIN32
#include <winsock2.h>
#else
#include <poll.h>
#endif

#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/local_time.h"

namespace wlctrace::controller {

namespace {

using Clock = std::chrono::steady_clock;

int onSocketReady(socket_t, int, void* userdata) {
  static_cast<net::SocketWait*>(userdata)->ready = true;
  return 0;
}

}  // namespace

EventLoop::EventLoop() : watcher_(ssh_event_new()) {}

EventLoop::~EventLoop() {
  for (const auto& m : members_) {
    if (m->events != 0) ssh_event_remove_fd(watcher_, m->watch.socket);
    ssh_event_remove_session(m->context, m->session);
    ssh_event_free(m->context);
  }
  ssh_event_free(watcher_);
}

void keepFirstFatal(ssh_session session, std::string* first_fatal) {
  if (first_fatal != nullptr && first_fatal->empty() && ssh_get_error_code(session) == SSH_FATAL) {
    *first_fatal = ssh_get_error(session);
  }
}

void EventLoop::add(ssh_session session, std::string* first_fatal,
                    std::chrono::nanoseconds* listened) {
  ssh_event context = ssh_event_new();
  ssh_event_add_session(context, session);
  members_.push_back(
      std::make_unique<Member>(Member{session, context, first_fatal, listened, {}, 0}));
}

void EventLoop::remove(ssh_session session) noexcept {
  const auto it = std::find_if(members_.begin(), members_.end(),
                               [&](const auto& m) { return m->session == session; });
  if (it == members_.end()) return;
  Member& m = **it;
  if (m.events != 0) ssh_event_remove_fd(watcher_, m.watch.socket);
  ssh_event_remove_session(m.context, session);
  ssh_event_free(m.context);
  members_.erase(it);
}

void EventLoop::watchMembers() {
  for (const auto& m : members_) {
    const socket_t fd = ssh_get_fd(m->session);
    short want = 0;
    if (fd != SSH_INVALID_SOCKET && m->session != held_) {
      want = POLLIN;
      if ((ssh_get_poll_flags(m->session) & SSH_WRITE_PENDING) != 0) want |= POLLOUT;
    }
    if (fd != m->watch.socket || want != m->events) {
      if (m->events != 0) ssh_event_remove_fd(watcher_, m->watch.socket);
      m->watch = {fd, true, (want & POLLOUT) != 0, false};
      m->events = want;
      if (want != 0) ssh_event_add_fd(watcher_, fd, want, onSocketReady, &m->watch);
    }
    m->watch.ready = false;
  }
}

void EventLoop::pumpFor(int timeout_ms, std::span<net::SocketWait> waits) {
  watchMembers();
  // The network layer's own waits (a dial, the identification pre-read) come and go.
  for (net::SocketWait& w : waits) {
    w.ready = false;
    short events = static_cast<short>((w.read ? POLLIN : 0) | (w.write ? POLLOUT : 0));
#ifdef _WIN32
    // libssh waits with select() there, and Windows reports a failed connect only among the
    // exceptions, which libssh watches for POLLPRI.
    if (w.write) events |= POLLPRI;
#endif
    ssh_event_add_fd(watcher_, w.socket, events, onSocketReady, &w);
  }
  const bool watching = !waits.empty() || std::any_of(members_.begin(), members_.end(),
                                                      [](const auto& m) { return m->events != 0; });
  heartbeat_.entering();
  if (!watching) {
    // Nothing to wait for: the time passes as a plain sleep.
    std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms));
  } else {
    const auto start = Clock::now();
    const int rc = ssh_event_dopoll(watcher_, timeout_ms);
    const auto took = Clock::now() - start;
    for (const auto& m : members_) {
      if (m->events != 0 && m->listened != nullptr) *m->listened += took;
    }
    // A failed poll is retried by the caller shortly, never in a spin.
    if (rc == SSH_ERROR) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min(timeout_ms, 10)));
    }
  }
  heartbeat_.leaving();
  for (const net::SocketWait& w : waits) ssh_event_remove_fd(watcher_, w.socket);

  // Every member whose socket woke the wait, or whose output waits, in its own context. libssh
  // reads up to MAX_BUF_SIZE (256 KiB in the pinned build) per call; what is left wakes the next
  // wait at once.
  for (size_t i = 0; i < members_.size(); ++i) {
    const Member& m = *members_[i];
    if (ssh_get_fd(m.session) == SSH_INVALID_SOCKET || m.session == held_) continue;
    if (!m.watch.ready && (ssh_get_poll_flags(m.session) & SSH_WRITE_PENDING) == 0) continue;
    ssh_event_dopoll(m.context, 0);
    keepFirstFatal(m.session, m.first_fatal);
  }
}

void Heartbeat::leaving() noexcept { left_ms_ = steadyNowMs(); }

int64_t Heartbeat::awayMs() const noexcept {
  const int64_t left = left_ms_;
  if (left == kWaiting) return 0;
  return std::max<int64_t>(steadyNowMs() - left, 1);
}

void EventLoop::pumpUntil(net::Deadline deadline) { pumpFor(net::remainingMs(deadline)); }

void EventLoop::serviceFor(int64_t seconds) {
  // In steps of a day, so that no length overflows the clock's nanosecond count.
  constexpr int64_t kStep = 86400;
  while (seconds > 0) {
    const int64_t step = std::min(seconds, kStep);
    const auto until = Clock::now() + std::chrono::seconds(step);
    while (Clock::now() < until) pumpUntil(until);
    seconds -= step;
  }
}

bool EventLoop::wait(std::span<net::SocketWait> waits, int timeout_ms) {
  const auto until = Clock::now() + std::chrono::milliseconds(timeout_ms);
  const auto any = [&] {
    return std::any_of(waits.begin(), waits.end(), [](auto& w) { return w.ready; });
  };
  for (net::SocketWait& w : waits) w.ready = false;
  while (!any() && Clock::now() < until) pumpFor(net::remainingMs(until), waits);
  return any();
}

bool EventLoop::waitHolding(ssh_session held, std::span<net::SocketWait> waits, int timeout_ms) {
  ssh_session_struct* const before = held_;
  held_ = held;
  const bool ready = wait(waits, timeout_ms);
  held_ = before;
  return ready;
}

}  // namespace wlctrace::controller
