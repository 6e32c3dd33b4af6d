/*
 * Turns a "host:port" text into a connected non-blocking TCP socket, and reads from such a socket
 * or names its peer. dialTcp splits the address, asks the resolver for numeric addresses, sorts
 * them by family into two Racers and drives both from one loop. Each Racer holds at most one
 * connecting socket; the loop waits for it to become writable or run out of time, then settles it
 * or moves on to the next address. Waiting goes through the caller's Waiter, and OwnedSocket
 * closes whatever fails or loses the race.
 */
#include "platform/net.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/net_os.h"

namespace wlctrace::net {

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

constexpr milliseconds kFallbackDelay{300};  // head start of the first address family
constexpr milliseconds kSaneAttempt{2000};   // the least an attempt gets while time is left
constexpr milliseconds kLookupCheck{20};     // how often a pending lookup is looked at

// Anything but IPv6 is read as IPv4, which is why systemResolve's result loop and peerAddress drop
// other families before calling this. The zeroed buffer makes a failed conversion an empty text.
std::string numericText(const sockaddr* sa) {
  char host[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, host, sizeof host);
  } else {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, host, sizeof host);
  }
  return host;
}

std::string lookupText(int rc, int system_error) {
  // Where the system tells a name without addresses (EAI_NODATA) from an unknown one, both get the
  // same text.
  if (rc == EAI_NONAME
#ifdef EAI_NODATA
      || rc == EAI_NODATA
#endif
  ) {
    return "no such host";
  }
#ifdef EAI_SYSTEM
  // EAI_SYSTEM means that the cause is in errno, so the caller passes the value it saved right
  // after getaddrinfo.
  if (rc == EAI_SYSTEM) return os::errorText(system_error);
#endif
  (void)system_error;
  std::string reason = gai_strerror(rc);
  if (!reason.empty()) {
    // The cast to unsigned char matters: tolower is undefined for a negative char.
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  }
  return reason;
}

struct AddrInfoFree {
  void operator()(addrinfo* ai) const noexcept { freeaddrinfo(ai); }
};
using AddrInfoPtr = std::unique_ptr<addrinfo, AddrInfoFree>;

// A name lookup on a detached helper that owns its share of the state, so a lookup that outlives
// the deadline finishes and frees its result alone.
struct Lookup {
  // Guards the fields below, which the helper writes and the waiting thread reads.
  std::mutex mu;
  bool done = false;
  int rc = 0;
  int system_error = 0;
  AddrInfoPtr result;
};

// One address of a dial, ready for connect().
struct Target {
  sockaddr_storage addr{};
  socklen_t len = 0;
  int family = 0;
  std::string where;  // "dial tcp 10.0.0.5:22"
};

std::optional<Target> targetFor(const std::string& ip, const std::string& port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  // Both flags forbid lookups, so this cannot block on DNS; a port given as a service name fails
  // here, and dialTcp then skips the address.
  if (getaddrinfo(ip.c_str(), port.c_str(), &hints, &res) != 0 || res == nullptr)
    return std::nullopt;
  AddrInfoPtr owned(res);
  Target t;
  std::memcpy(&t.addr, res->ai_addr, res->ai_addrlen);
  t.len = static_cast<socklen_t>(res->ai_addrlen);
  t.family = res->ai_family;
  t.where = "dial tcp " + (t.family == AF_INET6 ? "[" + ip + "]" : ip) + ":" + port;
  return t;
}

// Connects to the addresses of one family in turn; each attempt gets a fair part of what is left.
class Racer {
 public:
  explicit Racer(std::vector<Target> targets) : targets_(std::move(targets)) {}

  bool empty() const { return targets_.empty(); }
  bool started() const { return started_; }
  // False for a racer that has not started, even one without targets, so dialTcp also asks empty()
  // about the fallback.
  bool finished() const { return started_ && !sock_.valid() && next_ >= targets_.size(); }
  bool connecting() const { return sock_.valid(); }
  Socket socket() const { return sock_.get(); }
  Deadline attemptDeadline() const { return attempt_deadline_; }

  // Starts the next attempt that does not fail at once; returns a socket that connected at once.
  std::optional<OwnedSocket> advance(Deadline deadline, Error* last) {
    started_ = true;
    sock_.reset();
    while (next_ < targets_.size()) {
      const auto now = Clock::now();
      if (now >= deadline) {
        // Counts the untried targets as spent: finished() turns true and dialTcp's loop can end
        // instead of starting attempts without time.
        next_ = targets_.size();
        return std::nullopt;
      }
      const auto left = deadline - now;
      const auto share = left / static_cast<long>(targets_.size() - next_);
      // With 30 s left and 3 targets an attempt gets 10 s. With 4 s and 4 targets the share of 1 s
      // is raised to 2 s, so later targets may get no turn; with 1.5 s left it gets just that. The
      // last target gets all that remains.
      const auto budget =
          share >= kSaneAttempt ? share : std::min<Clock::duration>(left, kSaneAttempt);
      const Target& t = targets_[next_++];
      attempt_deadline_ = now + budget;
      where_ = t.where;
      OwnedSocket s(os::openNonBlocking(t.family, SOCK_STREAM, IPPROTO_TCP));
      if (!s.valid()) {
        *last = Error{where_ + ": socket: " + os::errorText(os::lastError())};
        continue;
      }
      if (connect(s.get(), reinterpret_cast<const sockaddr*>(&t.addr), t.len) == 0) return s;
      const int err = os::lastError();
      if (!os::inProgress(err)) {
        *last = Error{where_ + ": connect: " + os::errorText(err)};
        continue;
      }
      sock_ = std::move(s);
      return std::nullopt;
    }
    return std::nullopt;
  }

  // After the socket became ready: the connected socket, or the failure recorded in *last.
  std::optional<OwnedSocket> settle(Error* last) {
    // Readiness alone does not tell success from failure; SO_ERROR holds the outcome of the
    // finished connect. Call this while connecting() is true.
    int so_error = 0;
    socklen_t len = sizeof so_error;
    getsockopt(sock_.get(), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&so_error), &len);
    if (so_error == 0) return std::move(sock_);
    *last = Error{where_ + ": connect: " + os::errorText(so_error)};
    sock_.reset();
    return std::nullopt;
  }

  void timedOut(Error* last) {
    *last = Error{where_ + ": i/o timeout"};
    sock_.reset();
  }

 private:
  std::vector<Target> targets_;
  // Index of the next untried target, so already one past the attempt under way.
  size_t next_ = 0;
  bool started_ = false;
  OwnedSocket sock_;
  Deadline attempt_deadline_{};
  std::string where_;
};

}  // namespace

OwnedSocket& OwnedSocket::operator=(OwnedSocket&& o) noexcept {
  // Without this test a self-move would close the socket it is meant to keep.
  if (this != &o) {
    reset();
    s_ = o.release();
  }
  return *this;
}

OwnedSocket::~OwnedSocket() { reset(); }

Socket OwnedSocket::release() noexcept {
  const Socket s = s_;
  s_ = kInvalidSocket;
  return s;
}

// Marking the socket invalid makes a second call, or the destructor after it, do nothing; a number
// closed twice could by then belong to another socket.
void OwnedSocket::reset() noexcept {
  if (s_ != kInvalidSocket) os::closeSocket(s_);
  s_ = kInvalidSocket;
}

int remainingMs(Deadline deadline) {
  const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
  // Rounded up, so that a wait never ends just before its deadline and spins on a zero timeout.
  const auto extra = (deadline - Clock::now()) > left ? 1 : 0;
  // A passed deadline gives 0. The upper bound keeps the cast within int; dialTcp and
  // systemResolve work out the time anew on each round, so a shortened wait does no harm.
  return static_cast<int>(std::clamp<int64_t>(left.count() + extra, 0, 1 << 30));
}

bool PollWaiter::wait(std::span<SocketWait> waits, int timeout_ms) {
  std::vector<pollfd> fds;
  for (const SocketWait& w : waits) {
    fds.push_back(
        pollfd{w.socket, static_cast<short>((w.read ? POLLIN : 0) | (w.write ? POLLOUT : 0)), 0});
  }
  // systemResolve waits with no sockets at all, and WSAPoll refuses an empty set, so the time is
  // slept through instead.
  if (fds.empty()) {
    std::this_thread::sleep_for(milliseconds(timeout_ms));
    return false;
  }
  const int rc = os::pollSockets(fds.data(), static_cast<unsigned>(fds.size()), timeout_ms);
  if (rc <= 0) return false;
  // poll reports errors and hang-ups unasked, so a failed connect also counts as ready. The
  // indexes match because fds was filled in the order of waits.
  for (size_t i = 0; i < fds.size(); ++i) waits[i].ready = fds[i].revents != 0;
  return true;
}

Result<HostPort> splitHostPort(const std::string& address) {
  const auto tooMany = Error{"address " + address + ": too many colons in address"};
  const auto missing = Error{"address " + address + ": missing port in address"};
  // The last colon starts the port: "[::1]:22" has its bracket end at 4 and the colon at 5, giving
  // "::1" and "22". An unbracketed "::1:22" leaves "::1" as host, which still has a colon and is
  // refused.
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos) return missing;
  HostPort hp;
  if (!address.empty() && address[0] == '[') {
    const size_t end = address.find(']');
    if (end == std::string::npos) return Error{"address " + address + ": missing ']' in address"};
    if (end + 1 == address.size()) return missing;
    // Text between the bracket and the last colon, or a last colon inside the brackets:
    // "[::1]:22:33" has too many colons, "[::1]22" has no port.
    if (end + 1 != colon) return address[end + 1] == ':' ? tooMany : missing;
    hp.host = address.substr(1, end - 1);
  } else {
    hp.host = address.substr(0, colon);
    if (hp.host.find(':') != std::string::npos) return tooMany;
  }
  if (hp.host.find_first_of("[]") != std::string::npos) {
    return Error{"address " + address + ": unexpected '[' or ']' in address"};
  }
  hp.port = address.substr(colon + 1);
  return hp;
}

Result<std::vector<std::string>> systemResolve(const std::string& host, Deadline deadline,
                                               Waiter& waiter) {
  os::startNetwork();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* numeric = nullptr;
  // The numeric form is tried first because it needs no lookup, hence no thread. The address is
  // written out again from its binary form.
  hints.ai_flags = AI_NUMERICHOST;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &numeric) == 0) {
    AddrInfoPtr owned(numeric);
    return std::vector<std::string>{numericText(numeric->ai_addr)};
  }

  auto lookup = std::make_shared<Lookup>();
  std::thread([lookup, host] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
    // Read on the helper, right after the call: the error code is kept per thread, so the waiting
    // thread could not fetch it.
    const int system_error = rc != 0 ? os::lastError() : 0;
    std::lock_guard lock(lookup->mu);
    lookup->rc = rc;
    lookup->system_error = system_error;
    lookup->result.reset(res);
    lookup->done = true;
  }).detach();

  // The helper has no descriptor to wake a poll with, so the wait looks in now and then; lookups
  // take milliseconds, and meanwhile the open connections are serviced.
  for (;;) {
    {
      std::lock_guard lock(lookup->mu);
      if (lookup->done) break;
    }
    const int left = remainingMs(deadline);
    if (left == 0) return Error{"dial tcp: lookup " + host + ": i/o timeout"};
    waiter.wait({}, std::min<int>(left, static_cast<int>(kLookupCheck.count())));
  }
  // The helper set done under this lock after the other fields, so they are complete here. The
  // list stays alive through the shared lookup while it is walked.
  std::lock_guard lock(lookup->mu);
  if (lookup->rc != 0) {
    return Error{"dial tcp: lookup " + host + ": " + lookupText(lookup->rc, lookup->system_error)};
  }
  std::vector<std::string> out;
  for (const addrinfo* ai = lookup->result.get(); ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    std::string text = numericText(ai->ai_addr);
    // The resolver's order is kept, and a repeated address stays at its first place so that it is
    // not dialled twice.
    if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(std::move(text));
  }
  if (out.empty()) return Error{"dial tcp: lookup " + host + ": no such host"};
  return out;
}

Result<OwnedSocket> dialTcp(const std::string& address, Deadline deadline, Waiter& waiter,
                            const Resolver& resolve) {
  os::startNetwork();
  auto split = splitHostPort(address);
  if (!split.ok()) return Error{"dial tcp: " + split.error().text};
  const HostPort& hp = split.value();
  if (hp.host.empty()) return Error{"dial tcp " + address + ": missing host name"};

  auto ips = resolve(hp.host, deadline, waiter);
  if (!ips.ok()) return ips.error();
  // The first usable address decides the leading family: v6, v4, v6 gives two v6 targets in first
  // and one v4 in other.
  std::vector<Target> first, other;
  for (const std::string& ip : ips.value()) {
    auto t = targetFor(ip, hp.port);
    if (!t) continue;
    (first.empty() || t->family == first.front().family ? first : other).push_back(std::move(*t));
  }
  // Stands if no address yields a target; failed attempts overwrite it.
  Error last{"dial tcp " + address + ": no address"};
  Racer primary(std::move(first)), fallback(std::move(other));
  const Deadline fallback_at = Clock::now() + kFallbackDelay;

  // An empty primary counts as started and finished after this call, so the loop below returns at
  // once with the preset error.
  if (auto s = primary.advance(deadline, &last)) {
    os::setKeepalive(s->get());
    return std::move(*s);
  }
  for (;;) {
    const bool fallback_due = !fallback.empty() && !fallback.started() &&
                              (primary.finished() || Clock::now() >= fallback_at);
    if (fallback_due) {
      if (auto s = fallback.advance(deadline, &last)) {
        os::setKeepalive(s->get());
        return std::move(*s);
      }
    }
    const bool fallback_over = fallback.empty() || fallback.finished();
    if (primary.finished() && fallback_over) return last;

    std::array<Racer*, 2> racers{&primary, &fallback};
    std::vector<SocketWait> waits;
    std::vector<Racer*> owners;
    // The earliest event that needs action: the whole deadline, an attempt's own deadline or the
    // fallback's start. With a 10 s attempt just begun and a fallback pending, the wait ends after
    // about 300 ms.
    Deadline wake = deadline;
    for (Racer* r : racers) {
      if (!r->connecting()) continue;
      waits.push_back(SocketWait{r->socket(), false, true});
      owners.push_back(r);
      wake = std::min(wake, r->attemptDeadline());
    }
    if (!fallback.empty() && !fallback.started()) wake = std::min(wake, fallback_at);
    waiter.wait(waits, remainingMs(wake));

    const auto now = Clock::now();
    for (size_t i = 0; i < owners.size(); ++i) {
      Racer* r = owners[i];
      // Readiness is tested before time, so a connect that completes just as its budget ends still
      // wins. Returning destroys both racers, which closes the other one's socket.
      if (waits[i].ready) {
        if (auto s = r->settle(&last)) {
          os::setKeepalive(s->get());
          return std::move(*s);
        }
      } else if (now >= r->attemptDeadline()) {
        r->timedOut(&last);
      } else {
        continue;
      }
      // Reached after a failure or timeout: the same family goes on to its next address at once,
      // without waiting for the other racer.
      if (auto s = r->advance(deadline, &last)) {
        os::setKeepalive(s->get());
        return std::move(*s);
      }
    }
  }
}

Result<std::optional<size_t>> receive(Socket s, char* buf, size_t len, bool peek) {
  for (;;) {
    const auto n = recv(s, buf, static_cast<int>(len), peek ? MSG_PEEK : 0);
    if (n >= 0) return std::optional<size_t>(static_cast<size_t>(n));
    const int err = os::lastError();
    // A signal cut the call short before data came, so it is simply repeated.
    if (os::interrupted(err)) continue;
    if (os::wouldBlock(err)) return std::optional<size_t>();
    return Error{"read tcp: " + os::errorText(err)};
  }
}

std::string peerAddress(Socket s) {
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  if (getpeername(s, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return "";
  if (peer.ss_family != AF_INET && peer.ss_family != AF_INET6) return "";
  // An IPv4 address reached over IPv6 is the same controller as reached over IPv4.
  if (peer.ss_family == AF_INET6) {
    const auto* six = reinterpret_cast<const sockaddr_in6*>(&peer);
    if (IN6_IS_ADDR_V4MAPPED(&six->sin6_addr)) {
      sockaddr_in four{};
      four.sin_family = AF_INET;
      std::memcpy(&four.sin_addr, &six->sin6_addr.s6_addr[12], 4);
      return numericText(reinterpret_cast<const sockaddr*>(&four));
    }
  }
  return numericText(reinterpret_cast<const sockaddr*>(&peer));
}

}  // namespace wlctrace::net
