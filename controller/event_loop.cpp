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
  for (const Member& m : members_) {
    ssh_event_remove_session(m.context, m.session);
    ssh_event_free(m.context);
  }
  ssh_event_free(watcher_);
}

void keepFirstFatal(ssh_session session, std::string* first_fatal) {
  if (first_fatal != nullptr && first_fatal->empty() && ssh_get_error_code(session) == SSH_FATAL) {
    *first_fatal = ssh_get_error(session);
  }
}

void EventLoop::add(ssh_session session, std::string* first_fatal) {
  ssh_event context = ssh_event_new();
  ssh_event_add_session(context, session);
  members_.push_back({session, context, first_fatal});
}

void EventLoop::remove(ssh_session session) noexcept {
  const auto it = std::find_if(members_.begin(), members_.end(),
                               [&](const Member& m) { return m.session == session; });
  if (it == members_.end()) return;
  ssh_event_remove_session(it->context, session);
  ssh_event_free(it->context);
  members_.erase(it);
}

void EventLoop::pumpFor(int timeout_ms, std::span<net::SocketWait> waits) {
  std::vector<net::SocketWait> sockets;
  sockets.reserve(members_.size());
  for (const Member& m : members_) {
    const socket_t fd = ssh_get_fd(m.session);
    if (fd == SSH_INVALID_SOCKET) continue;  // ended
    sockets.push_back({fd, true, (ssh_get_poll_flags(m.session) & SSH_WRITE_PENDING) != 0});
  }
  const auto watch = [&](net::SocketWait& w, bool connecting) {
    w.ready = false;
    short events = static_cast<short>((w.read ? POLLIN : 0) | (w.write ? POLLOUT : 0));
#ifdef _WIN32
    // libssh waits with select() there, and Windows reports a failed connect only among the
    // exceptions, which libssh watches for POLLPRI.
    if (connecting && w.write) events |= POLLPRI;
#else
    (void)connecting;
#endif
    ssh_event_add_fd(watcher_, w.socket, events, onSocketReady, &w);
  };
  for (net::SocketWait& w : sockets) watch(w, false);
  for (net::SocketWait& w : waits) watch(w, true);
  if (sockets.empty() && waits.empty()) {
    // Nothing to wait for: the time passes as a plain sleep.
    std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms));
  } else if (ssh_event_dopoll(watcher_, timeout_ms) == SSH_ERROR) {
    // A failed poll is retried by the caller shortly, never in a spin.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(timeout_ms, 10)));
  }
  for (const net::SocketWait& w : sockets) ssh_event_remove_fd(watcher_, w.socket);
  for (const net::SocketWait& w : waits) ssh_event_remove_fd(watcher_, w.socket);

  // Every member in its own context, whether its socket was the one that woke the wait or not:
  // what libssh holds back for a writable socket or in its buffers gets its turn too. libssh
  // reads one socket buffer's worth per round: while data keeps coming, a few more rounds.
  for (const Member& m : members_) {
    if (ssh_get_fd(m.session) == SSH_INVALID_SOCKET) continue;
    int rc = ssh_event_dopoll(m.context, 0);
    keepFirstFatal(m.session, m.first_fatal);
    for (int i = 0; i < 64 && rc == SSH_OK; ++i) {
      rc = ssh_event_dopoll(m.context, 0);
      keepFirstFatal(m.session, m.first_fatal);
    }
  }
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

}  // namespace wlctrace::controller
