// Dialling every address of a name under one deadline, with addresses that never answer.
#include "platform/net.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

namespace wlctrace::net {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A listening socket on a loopback address. A black hole has its one-place accept queue filled, so
// the kernel drops every further connection request: a connect to it neither succeeds nor fails.
class Listener {
 public:
  // Port 0 lets the kernel choose a free port. The tests pass that port on to the other listeners,
  // because one dial uses a single port for all its addresses.
  Listener(const std::string& ip, int port, bool black_hole) {
    const bool v6 = ip.find(':') != std::string::npos;
    fd_ = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (v6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(static_cast<uint16_t>(port));
      inet_pton(AF_INET6, ip.c_str(), &a->sin6_addr);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_port = htons(static_cast<uint16_t>(port));
      inet_pton(AF_INET, ip.c_str(), &a->sin_addr);
      len = sizeof *a;
    }
    const int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // A backlog of 0 still leaves room for one finished connection on Linux, which is the place
    // the filler takes.
    if (bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0 || listen(fd_, 0) != 0) {
      throw std::runtime_error("cannot listen on " + ip);
    }
    // Writes the bound address back into ss, so a port given as 0 is now the real one. Both port()
    // and the filler's connect below depend on it.
    getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
    port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                     : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    if (black_hole) {
      filler_ = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      // The kernel completes this handshake without an accept. Nothing here ever accepts, so the
      // place stays taken while filler_ is open.
      if (connect(filler_, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
        throw std::runtime_error("cannot fill the queue of " + ip);
      }
    }
  }
  ~Listener() {
    close(fd_);
    if (filler_ >= 0) close(filler_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int filler_ = -1;
  int port_ = 0;
};

// The lambda keeps its own copy of the list and ignores the name, deadline and waiter, so no real
// lookup happens and the order of addresses is the test's.
Resolver handsOut(std::vector<std::string> ips) {
  return [ips](const std::string&, Deadline, Waiter&) -> Result<std::vector<std::string>> {
    return ips;
  };
}

// Gives the remote address without its port, which tells the tests which attempt won. The socket
// is only borrowed and stays open.
std::string peerOf(Socket s) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getpeername(s, reinterpret_cast<sockaddr*>(&ss), &len);
  char text[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr, text, sizeof text);
  } else {
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr, text, sizeof text);
  }
  return text;
}

struct Dialled {
  Result<OwnedSocket> socket;
  Clock::duration took;
};

// Turns the limit into an absolute deadline and measures the whole call, failed attempts included.
Dialled dial(int port, std::chrono::milliseconds limit, const std::vector<std::string>& ips) {
  PollWaiter waiter;
  const auto start = Clock::now();
  auto s = dialTcp("wlc.example:" + std::to_string(port), start + limit, waiter, handsOut(ips));
  return {std::move(s), Clock::now() - start};
}

TEST(DialTcp, AddressesOfOneFamilyShareTheDeadline) {
  // Not among the addresses dialled here; it only supplies the port.
  Listener hole("::1", 0, true);
  Listener hole4("127.0.0.20", hole.port(), true);
  Listener good4("127.0.0.21", hole.port(), false);
  // Two addresses and 6 seconds: the silent first one gets half, the second one the rest.
  Dialled d = dial(hole.port(), 6s, {"127.0.0.20", "127.0.0.21"});
  ASSERT_TRUE(d.socket.ok()) << d.socket.error().text;
  EXPECT_EQ(peerOf(d.socket.value().get()), "127.0.0.21");
  // Half of 6 s is 3 s, so success should come just after that. Giving up on the silent address
  // early would fall below 2.5 s, and letting it use the whole deadline would exceed 4.5 s.
  EXPECT_GT(d.took, 2500ms);
  EXPECT_LT(d.took, 4500ms);
}

TEST(DialTcp, OtherFamilyStartsAfterAShortHeadStart) {
  Listener hole("::1", 0, true);
  Listener good4("127.0.0.21", hole.port(), false);
  Dialled d = dial(hole.port(), 30s, {"::1", "127.0.0.21"});
  ASSERT_TRUE(d.socket.ok()) << d.socket.error().text;
  EXPECT_EQ(peerOf(d.socket.value().get()), "127.0.0.21");
  EXPECT_GE(d.took, 250ms);
  // An equal split of 30 s would hold the IPv4 attempt back for 15 s, so this bound shows that it
  // starts while the IPv6 one is still pending.
  EXPECT_LT(d.took, 1500ms);
}

TEST(DialTcp, FailureIsTheTextOfTheAttemptThatFailedLast) {
  Listener hole("::1", 0, true);
  // The IPv4 address refuses at once (after its 300 ms wait); the silent IPv6 one times out later.
  Dialled d = dial(hole.port(), 2s, {"::1", "127.0.0.22"});
  ASSERT_FALSE(d.socket.ok());
  EXPECT_EQ(d.socket.error().text,
            "dial tcp [::1]:" + std::to_string(hole.port()) + ": i/o timeout");
  EXPECT_LT(d.took, 3s);
  // Alone, the same address reports its refusal, so the timeout text above came from the order of
  // the failures.
  d = dial(hole.port(), 2s, {"127.0.0.22"});
  ASSERT_FALSE(d.socket.ok());
  EXPECT_EQ(d.socket.error().text,
            "dial tcp 127.0.0.22:" + std::to_string(hole.port()) + ": connect: connection refused");
}

}  // namespace
}  // namespace wlctrace::net
