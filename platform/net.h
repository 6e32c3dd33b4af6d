// Sockets for the controller connection: dialling with one deadline, the identification pre-read,
// a wake-up descriptor for I/O threads. Texts of failures follow the network layer's wording
// ("dial tcp 10.0.0.5:22: connect: connection refused").
#pragma once

#include <chrono>
#include <string>

#include "platform/result.h"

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

// Splits "host:port" as the address of a dial; "[v6]:port" loses its brackets. Fails with
// "address <addr>: too many colons in address" or "address <addr>: missing port in address".
struct HostPort {
  std::string host;
  std::string port;
};
Result<HostPort> splitHostPort(const std::string& address);

// Resolves and connects to `address` ("host:port") before `deadline`; resolution runs on a helper
// thread under the same deadline. The socket has TCP keepalive on (idle 60 s, every 10 s, 6 probes).
Result<OwnedSocket> dialTcp(const std::string& address, Deadline deadline);

// Reads and drops the lines that the peer sends before its "SSH-" line, leaving that line unread.
// Fails with "ssh: overflow reading version string" when no "SSH-" line ends within 255 bytes, or
// with "EOF" / a read failure text.
Status skipPreIdentLines(Socket s, Deadline deadline);

// Duplicates a socket so that two owners can hold it.
Result<OwnedSocket> duplicate(Socket s);

void closeSocket(Socket s) noexcept;

// Whether two descriptors refer to the same socket.
bool sameSocket(Socket a, Socket b) noexcept;

// Shuts both directions down: the peer sees the connection end at once.
void shutdownBoth(Socket s) noexcept;

// Waits until `s` is readable (and writable, if asked) or `wake` (unless kInvalidSocket) is
// signalled, or until `timeout_ms` passes (-1: no limit). Returns false on a poll failure.
struct Readiness {
  bool socket = false;
  bool wake = false;
};
bool waitReady(Socket s, bool want_write, Socket wake, int timeout_ms, Readiness* ready);

// A descriptor that another thread can signal to end a waitReady.
class Waker {
 public:
  Waker();
  ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;
  Socket fd() const { return read_; }
  void signal() noexcept;
  void drain() noexcept;

 private:
  Socket read_ = kInvalidSocket;
  Socket write_ = kInvalidSocket;
};

// Milliseconds left until `deadline`, at least 0.
int remainingMs(Deadline deadline);

// Process-wide: a peer that closes a connection must not end the process through SIGPIPE.
void ignoreBrokenPipe();

}  // namespace wlctrace::net
