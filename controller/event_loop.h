// The program's one event loop. Every open controller connection is registered in it, and every
// wait of the program pumps it up to its deadline, so that idle connections go on answering the
// controller (keepalives, re-keys, global requests, refused channel opens) while another one works
// and while the cycle pauses. Single-threaded; it must outlive every connection made with it.
//
// Each connection keeps a libssh poll context of its own, so a libssh call made for one connection
// reads that connection alone, and the end of another is never taken for its own failure. The loop
// waits on all of their sockets at once and then lets libssh act on each in its own context.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/net.h"

struct ssh_event_struct;
struct ssh_session_struct;

namespace wlctrace::controller {

// When a loop's thread last left the loop's wait, for a watchdog on another thread: a thread that
// stays away from its wait for long is stuck on something else (a write that never returns, a
// lock), while one that waits, however long, is not.
class Heartbeat {
 public:
  Heartbeat() { leaving(); }
  void entering() noexcept { left_ms_ = kWaiting; }
  void leaving() noexcept;
  // Milliseconds since the thread left its wait; 0 while it waits.
  int64_t awayMs() const noexcept;

 private:
  static constexpr int64_t kWaiting = -1;
  std::atomic<int64_t> left_ms_{kWaiting};  // steady clock, or kWaiting
};

class EventLoop : public net::Waiter {
 public:
  EventLoop();
  ~EventLoop() override;
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Keeps the open connections serviced for `seconds`; zero or less returns at once. Any length
  // works, the largest int64 included.
  void serviceFor(int64_t seconds);
  // Waits for the next event on any connection, or until `deadline`, and lets libssh act on it.
  void pumpUntil(net::Deadline deadline);
  // The network layer's waits (dialling, the identification pre-read) go through the loop too.
  bool wait(std::span<net::SocketWait> waits, int timeout_ms) override;
  // As wait(), but `held` is left alone meanwhile: its input stays with the system (which holds
  // the controller back once the connection's windows are full) while the others are serviced.
  bool waitHolding(ssh_session_struct* held, std::span<net::SocketWait> waits, int timeout_ms);

  // A connection's session joins the loop once libssh owns its socket, and leaves before it is
  // freed. The first fatal error libssh sets on it, read after each poll, goes to `*first_fatal`
  // (when given and still empty): the end of the connection that often follows in the same read
  // would replace libssh's own text. `*listened` (when given) grows by the time each wait spends
  // listening to its socket: the clock on which the controller's silence is measured, so that time
  // the program spends elsewhere (a write to a stopped terminal, a slow FIFO's reader, the session
  // held back) never counts as the controller's.
  void add(ssh_session_struct* session, std::string* first_fatal = nullptr,
           std::chrono::nanoseconds* listened = nullptr);
  void remove(ssh_session_struct* session) noexcept;

  const Heartbeat& heartbeat() const { return heartbeat_; }

 private:
  struct Member {
    ssh_session_struct* session;
    ssh_event_struct* context;  // the session's own poll context
    std::string* first_fatal;
    std::chrono::nanoseconds* listened;
    net::SocketWait watch;  // its socket as the watcher has it
    short events = 0;       // what the watcher waits for on it; 0: not in the watcher
  };
  // The watcher keeps each member's socket from round to round; only a change of the socket or of
  // what to wait for (output pending) touches it, so a round allocates nothing.
  void watchMembers();
  // One round: waits up to `timeout_ms` for any member's socket or any of `waits`, then lets
  // libssh act on every member.
  void pumpFor(int timeout_ms, std::span<net::SocketWait> waits = {});
  ssh_event_struct* watcher_;  // descriptors only, for the wait; its callbacks just note readiness
  std::vector<std::unique_ptr<Member>> members_;  // the watcher points into them
  ssh_session_struct* held_ = nullptr;            // neither watched nor read while set
  Heartbeat heartbeat_;
};

// Keeps libssh's error text of `session` in `*first_fatal` if it is fatal and none was kept yet.
void keepFirstFatal(ssh_session_struct* session, std::string* first_fatal);

}  // namespace wlctrace::controller
