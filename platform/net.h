// Sockets for the controller connection: dialling with one deadline over every address of a name,
// and the raw reads before the SSH library takes a socket over. Texts of failures follow the
// network layer's wording ("dial tcp 10.0.0.5:22: connect: connection refused").
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"

namespace wlctrace::net {

#ifdef _WIN32
using Socket = unsigned long long;
#else
using Socket = int;
#endif
extern const Socket kInvalidSocket;

using Deadline = std::chrono::steady_clock::time_point;

// Move-only owner of a socket; the destructor closes it.
class OwnedSocket {
 public:
  OwnedSocket() = default;
  explicit OwnedSocket(Socket s) : s_(s) {}
  OwnedSocket(OwnedSocket&& o) noexcept : s_(o.release()) {}
  OwnedSocket& operator=(OwnedSocket&& o) noexcept;
  OwnedSocket(const OwnedSocket&) = delete;
  OwnedSocket& operator=(const OwnedSocket&) = delete;
  ~OwnedSocket();

  Socket get() const { return s_; }
  bool valid() const { return s_ != kInvalidSocket; }
  Socket release() noexcept;
  void reset() noexcept;

 private:
  Socket s_ = kInvalidSocket;
};

// One socket to wait for, and whether it became ready for what was asked.
struct SocketWait {
  Socket socket = kInvalidSocket;
  bool read = false;
  bool write = false;
  bool ready = false;  // set by the waiter: readable/writable as asked, or failed
};

// How the network layer waits. The controller's event loop implements it, so that the connections
// already open go on being serviced while a new one is dialled.
class Waiter {
 public:
  virtual ~Waiter() = default;
  // Waits until one of `waits` is ready or `timeout_ms` (0 or more) has passed; returns whether one
  // is. With no sockets it just waits.
  virtual bool wait(std::span<SocketWait> waits, int timeout_ms) = 0;
};

// A plain poll(): for callers that hold no connection.
class PollWaiter : public Waiter {
 public:
  bool wait(std::span<SocketWait> waits, int timeout_ms) override;
};

// Splits "host:port" as the address of a dial; "[v6]:port" loses its brackets. Fails with
// "address <addr>: too many colons in address" or "address <addr>: missing port in address".
struct HostPort {
  std::string host;
  std::string port;
};
Result<HostPort> splitHostPort(const std::string& address);

// A host's addresses as numeric texts, in the order to try them. Fails with the dial's lookup text
// ("dial tcp: lookup <host>: no such host").
using Resolver =
    std::function<Result<std::vector<std::string>>(const std::string& host, Deadline, Waiter&)>;
// The system's resolver. A numeric address is taken as it is; a name is looked up on a short-lived
// helper thread (the lookup cannot be cancelled) while `waiter` keeps the caller's connections
// serviced.
Result<std::vector<std::string>> systemResolve(const std::string& host, Deadline deadline,
                                               Waiter& waiter);

// Resolves and connects to `address` ("host:port") before `deadline`. Addresses of the first family
// are tried in turn, each with a fair part of the time left; the other family starts 300 ms later
// (or at once when the first runs out) and races it. Fails with the text of the attempt that failed
// last. The socket is non-blocking and has TCP keepalive on (idle 60 s, every 10 s, 6 probes).
Result<OwnedSocket> dialTcp(const std::string& address, Deadline deadline, Waiter& waiter,
                            const Resolver& resolve = systemResolve);

// One non-blocking receive; `peek` leaves the bytes queued. The count (0: the peer has ended the
// connection), or nullopt when nothing has arrived yet.
Result<std::optional<size_t>> receive(Socket s, char* buf, size_t len, bool peek);

// Milliseconds left until `deadline`, at least 0.
int remainingMs(Deadline deadline);

// The numeric address ("127.0.0.10", "fe80::1") that the connected socket `s` reached; empty when
// it cannot be told.
std::string peerAddress(Socket s);

// Process-wide: a peer that closes a connection must not end the process through SIGPIPE.
void ignoreBrokenPipe();

}  // namespace wlctrace::net
