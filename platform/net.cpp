#include "platform/net.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/net_os.h"

namespace wlctrace::net {

namespace {

std::string formatAddress(const sockaddr* sa) {
  char host[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(in6->sin6_port));
  }
  const auto* in4 = reinterpret_cast<const sockaddr_in*>(sa);
  inet_ntop(AF_INET, &in4->sin_addr, host, sizeof host);
  return std::string(host) + ":" + std::to_string(ntohs(in4->sin_port));
}

// getaddrinfo cannot be cancelled: it runs on a detached helper that owns its share of the state,
// so a lookup that outlives the deadline finishes and frees its result alone.
struct Lookup {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  int rc = 0;
  int system_error = 0;
  addrinfo* result = nullptr;
  ~Lookup() {
    if (result != nullptr) freeaddrinfo(result);
  }
};

std::string lookupText(int rc, int system_error) {
  if (rc == EAI_NONAME
#ifdef EAI_NODATA
      || rc == EAI_NODATA
#endif
  ) {
    return "no such host";
  }
#ifdef EAI_SYSTEM
  if (rc == EAI_SYSTEM) return os::errorText(system_error);
#endif
  (void)system_error;
  std::string reason = gai_strerror(rc);
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return reason;
}

Result<std::shared_ptr<Lookup>> resolve(const HostPort& hp, Deadline deadline) {
  auto lookup = std::make_shared<Lookup>();
  std::thread([lookup, hp] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* res = nullptr;
    const int rc = getaddrinfo(hp.host.c_str(), hp.port.c_str(), &hints, &res);
    const int system_error = rc != 0 ? os::lastError() : 0;
    std::lock_guard lock(lookup->mu);
    lookup->rc = rc;
    lookup->system_error = system_error;
    lookup->result = res;
    lookup->done = true;
    lookup->cv.notify_all();
  }).detach();

  std::unique_lock lock(lookup->mu);
  if (!lookup->cv.wait_until(lock, deadline, [&] { return lookup->done; })) {
    return Error{"dial tcp: lookup " + hp.host + ": i/o timeout"};
  }
  if (lookup->rc != 0) {
    return Error{"dial tcp: lookup " + hp.host + ": " + lookupText(lookup->rc, lookup->system_error)};
  }
  return lookup;
}

// One connect attempt; the socket is non-blocking from here on.
Result<OwnedSocket> connectOne(const addrinfo* ai, Deadline deadline) {
  const std::string where = "dial tcp " + formatAddress(ai->ai_addr);
  OwnedSocket sock(os::openNonBlocking(ai->ai_family, ai->ai_socktype, ai->ai_protocol));
  if (!sock.valid()) return Error{where + ": socket: " + os::errorText(os::lastError())};
  if (connect(sock.get(), ai->ai_addr, static_cast<socklen_t>(ai->ai_addrlen)) != 0) {
    const int err = os::lastError();
    if (!os::inProgress(err)) return Error{where + ": connect: " + os::errorText(err)};
    for (;;) {
      pollfd p{sock.get(), POLLOUT, 0};
      const int rc = os::pollSockets(&p, 1, remainingMs(deadline));
      if (rc < 0 && os::interrupted(os::lastError())) continue;
      if (rc < 0) return Error{where + ": connect: " + os::errorText(os::lastError())};
      if (rc == 0) return Error{where + ": i/o timeout"};
      break;
    }
    int so_error = 0;
    socklen_t len = sizeof so_error;
    getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&so_error), &len);
    if (so_error != 0) return Error{where + ": connect: " + os::errorText(so_error)};
  }
  os::setKeepalive(sock.get());
  return sock;
}

}  // namespace

OwnedSocket& OwnedSocket::operator=(OwnedSocket&& o) noexcept {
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

void OwnedSocket::reset() noexcept {
  if (s_ != kInvalidSocket) closeSocket(s_);
  s_ = kInvalidSocket;
}

int remainingMs(Deadline deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<int64_t>(left.count(), 0, 1 << 30));
}

Result<HostPort> splitHostPort(const std::string& address) {
  const auto tooMany = Error{"address " + address + ": too many colons in address"};
  const auto missing = Error{"address " + address + ": missing port in address"};
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos) return missing;
  HostPort hp;
  if (!address.empty() && address[0] == '[') {
    const size_t end = address.find(']');
    if (end == std::string::npos) return Error{"address " + address + ": missing ']' in address"};
    if (end + 1 == address.size()) return missing;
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

Result<OwnedSocket> dialTcp(const std::string& address, Deadline deadline) {
  os::startNetwork();
  auto split = splitHostPort(address);
  if (!split.ok()) return Error{"dial tcp: " + split.error().text};
  const HostPort& hp = split.value();
  if (hp.host.empty()) return Error{"dial tcp " + address + ": missing host name"};

  auto lookup = resolve(hp, deadline);
  if (!lookup.ok()) return lookup.error();
  Error last{"dial tcp " + address + ": no address"};
  for (const addrinfo* ai = lookup.value()->result; ai != nullptr; ai = ai->ai_next) {
    auto sock = connectOne(ai, deadline);
    if (sock.ok()) return sock;
    last = sock.error();
    if (remainingMs(deadline) == 0) break;
  }
  return last;
}

Status skipPreIdentLines(Socket s, Deadline deadline) {
  constexpr size_t kLimit = 255;
  static const char kPrefix[] = "SSH-";
  const Error overflow{"ssh: overflow reading version string"};
  size_t consumed = 0;
  bool in_skipped_line = false;
  char buf[kLimit + 1];
  for (;;) {
    const auto n = recv(s, buf, static_cast<int>(sizeof buf), MSG_PEEK);
    if (n == 0) return Error{"EOF"};
    if (n < 0) {
      const int err = os::lastError();
      if (os::interrupted(err)) continue;
      if (!os::wouldBlock(err)) return Error{"read tcp: " + os::errorText(err)};
      pollfd p{s, POLLIN, 0};
      if (os::pollSockets(&p, 1, remainingMs(deadline)) == 0) return Error{"read tcp: i/o timeout"};
      continue;
    }
    const auto len = static_cast<size_t>(n);
    const char* lf = static_cast<const char*>(std::memchr(buf, '\n', len));
    if (!in_skipped_line) {
      const size_t known = std::min<size_t>(len, 4);
      const bool prefix_so_far = std::memcmp(buf, kPrefix, known) == 0;
      if (prefix_so_far && known == 4) {
        // The identification line: it must end within the limit; libssh reads it.
        if (lf != nullptr) {
          if (consumed + static_cast<size_t>(lf - buf) + 1 > kLimit) return overflow;
          return Status::Ok();
        }
        if (consumed + len + 1 > kLimit) return overflow;
      }
      if (prefix_so_far) {
        // Not enough bytes to tell yet. The peeked bytes stay readable, so poll would not wait.
        if (remainingMs(deadline) == 0) return Error{"read tcp: i/o timeout"};
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      in_skipped_line = true;
    }
    const size_t take = lf != nullptr ? static_cast<size_t>(lf - buf) + 1 : len;
    if (consumed + take >= kLimit) return overflow;
    if (static_cast<size_t>(recv(s, buf, static_cast<int>(take), 0)) != take) {
      return Error{"read tcp: short read"};
    }
    consumed += take;
    if (lf != nullptr) in_skipped_line = false;
  }
}

bool waitReady(Socket s, bool want_write, Socket wake, int timeout_ms, Readiness* ready) {
  pollfd p[2] = {{s, static_cast<short>(POLLIN | (want_write ? POLLOUT : 0)), 0},
                 {wake, POLLIN, 0}};
  const int rc = os::pollSockets(p, wake == kInvalidSocket ? 1 : 2, timeout_ms);
  if (rc < 0) return os::interrupted(os::lastError());
  ready->socket = p[0].revents != 0;
  ready->wake = p[1].revents != 0;
  return true;
}

}  // namespace wlctrace::net
