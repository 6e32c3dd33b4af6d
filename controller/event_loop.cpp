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

EventLoop::EventLoop() : event_(ssh_event_new()) {}

EventLoop::~EventLoop() {
  for (ssh_session s : sessions_) ssh_event_remove_session(event_, s);
  ssh_event_free(event_);
}

void EventLoop::add(ssh_session session) {
  ssh_event_add_session(event_, session);
  sessions_.push_back(session);
}

void EventLoop::remove(ssh_session session) noexcept {
  const auto it = std::find(sessions_.begin(), sessions_.end(), session);
  if (it == sessions_.end()) return;
  ssh_event_remove_session(event_, session);
  sessions_.erase(it);
}

size_t EventLoop::watched() const {
  return static_cast<size_t>(std::count_if(sessions_.begin(), sessions_.end(), [](ssh_session s) {
    return ssh_get_fd(s) != SSH_INVALID_SOCKET;
  }));
}

void EventLoop::pumpFor(int timeout_ms) {
  const size_t before = watched();
  int rc = ssh_event_dopoll(event_, timeout_ms);
  // libssh reads one socket buffer's worth per round: while data keeps coming, take a few more
  // rounds before the caller looks again.
  for (int i = 0; i < 64 && rc == SSH_OK; ++i) {
    rc = ssh_event_dopoll(event_, 0);
  }
  if (rc != SSH_ERROR) return;
  // libssh drops the socket of an ended connection from the loop. One that ended just now is news
  // for the caller. With nothing left to wait for, the time passes as a plain sleep; a poll that
  // failed while something is still watched is retried shortly, never in a spin.
  const size_t after = watched();
  if (after < before) return;
  std::this_thread::sleep_for(
      std::chrono::milliseconds(after > 0 ? std::min(timeout_ms, 10) : timeout_ms));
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
  for (net::SocketWait& w : waits) {
    w.ready = false;
    short events = static_cast<short>((w.read ? POLLIN : 0) | (w.write ? POLLOUT : 0));
#ifdef _WIN32
    // libssh waits with select() there, and Windows reports a failed connect only among the
    // exceptions, which libssh watches for POLLPRI.
    if (w.write) events |= POLLPRI;
#endif
    ssh_event_add_fd(event_, w.socket, events, onSocketReady, &w);
  }
  const auto any = [&] {
    return std::any_of(waits.begin(), waits.end(), [](auto& w) { return w.ready; });
  };
  while (!any() && Clock::now() < until) pumpUntil(until);
  for (net::SocketWait& w : waits) ssh_event_remove_fd(event_, w.socket);
  return any();
}

}  // namespace wlctrace::controller
