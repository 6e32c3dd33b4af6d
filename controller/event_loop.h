// The program's one event loop. Every open controller connection is registered in it, and every
// wait of the program pumps it up to its deadline, so that idle connections go on answering the
// controller (keepalives, re-keys, global requests, refused channel opens) while another one works
// and while the cycle pauses. Single-threaded; it must outlive every connection made with it.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/net.h"

struct ssh_event_struct;
struct ssh_session_struct;

namespace wlctrace::controller {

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

  // A connection's session joins the loop once libssh owns its socket, and leaves before it is
  // freed.
  void add(ssh_session_struct* session);
  void remove(ssh_session_struct* session) noexcept;

 private:
  void pumpFor(int timeout_ms);
  size_t watched() const;  // sessions whose socket is still open
  ssh_event_struct* event_;
  std::vector<ssh_session_struct*> sessions_;
};

}  // namespace wlctrace::controller
