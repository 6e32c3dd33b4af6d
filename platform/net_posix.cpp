#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/net.h"

namespace wlctrace::net {

const Socket kInvalidSocket = -1;

namespace {

std::string errnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::string formatAddress(const sockaddr* sa) {
  char host[INET6_ADDRSTRLEN] = {};
  uint16_t port = 0;
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    port = ntohs(in6->sin6_port);
    return "[" + std::string(host) + "]:" + std::to_string(port);
  }
  const auto* in4 = reinterpret_cast<const sockaddr_in*>(sa);
  inet_ntop(AF_INET, &in4->sin_addr, host, sizeof host);
  port = ntohs(in4->sin_port);
  return std::string(host) + ":" + std::to_string(port);
}

// getaddrinfo cannot be cancelled: it runs on a detached helper that owns its share of the state,
// so a lookup that outlives the deadline finishes and frees its result alone.
struct Lookup {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  int rc = 0;
  addrinfo* result = nullptr;
  ~Lookup() {
    if (result != nullptr) freeaddrinfo(result);
  }
};

Result<std::shared_ptr<Lookup>> resolve(const HostPort& hp, Deadline deadline) {
  auto lookup = std::make_shared<Lookup>();
  std::thread([lookup, hp] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* res = nullptr;
    const int rc = getaddrinfo(hp.host.c_str(), hp.port.c_str(), &hints, &res);
    std::lock_guard lock(lookup->mu);
    lookup->rc = rc;
    lookup->result = res;
    lookup->done = true;
    lookup->cv.notify_all();
  }).detach();

  std::unique_lock lock(lookup->mu);
  if (!lookup->cv.wait_until(lock, deadline, [&] { return lookup->done; })) {
    return Error{"dial tcp: lookup " + hp.host + ": i/o timeout"};
  }
  if (lookup->rc != 0) {
    std::string reason;
    if (lookup->rc == EAI_NONAME || lookup->rc == EAI_NODATA) {
      reason = "no such host";
    } else if (lookup->rc == EAI_SYSTEM) {
      reason = errnoText(errno);
    } else {
      reason = gai_strerror(lookup->rc);
      if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(reason[0]));
    }
    return Error{"dial tcp: lookup " + hp.host + ": " + reason};
  }
  return lookup;
}

void setKeepalive(Socket s) {
  int on = 1, idle = 60, interval = 10, count = 6;
  setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(s, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(s, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  setsockopt(s, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

// One connect attempt; the socket is non-blocking from here on.
Result<OwnedSocket> connectOne(const addrinfo* ai, Deadline deadline) {
  const std::string where = "dial tcp " + formatAddress(ai->ai_addr);
  OwnedSocket sock(socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                          ai->ai_protocol));
  if (!sock.valid()) return Error{where + ": socket: " + errnoText(errno)};
  if (connect(sock.get(), ai->ai_addr, ai->ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return Error{where + ": connect: " + errnoText(errno)};
    for (;;) {
      pollfd p{sock.get(), POLLOUT, 0};
      const int rc = poll(&p, 1, remainingMs(deadline));
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0) return Error{where + ": connect: " + errnoText(errno)};
      if (rc == 0) return Error{where + ": i/o timeout"};
      break;
    }
    int err = 0;
    socklen_t len = sizeof err;
    getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return Error{where + ": connect: " + errnoText(err)};
  }
  setKeepalive(sock.get());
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

void closeSocket(Socket s) noexcept { ::close(s); }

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
    const ssize_t n = recv(s, buf, sizeof buf, MSG_PEEK);
    if (n == 0) return Error{"EOF"};
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Error{"read tcp: " + errnoText(errno)};
      pollfd p{s, POLLIN, 0};
      const int rc = poll(&p, 1, remainingMs(deadline));
      if (rc == 0) return Error{"read tcp: i/o timeout"};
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
    if (recv(s, buf, take, 0) != static_cast<ssize_t>(take)) return Error{"read tcp: short read"};
    consumed += take;
    if (lf != nullptr) in_skipped_line = false;
  }
}

Result<OwnedSocket> duplicate(Socket s) {
  const int d = fcntl(s, F_DUPFD_CLOEXEC, 0);
  if (d < 0) return Error{"dup: " + errnoText(errno)};
  return OwnedSocket(d);
}

bool sameSocket(Socket a, Socket b) noexcept {
  struct stat sa {}, sb {};
  return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

void shutdownBoth(Socket s) noexcept { ::shutdown(s, SHUT_RDWR); }

bool waitReady(Socket s, bool want_write, Socket wake, int timeout_ms, Readiness* ready) {
  pollfd p[2] = {{s, static_cast<short>(POLLIN | (want_write ? POLLOUT : 0)), 0},
                 {wake, POLLIN, 0}};
  const int rc = poll(p, 2, timeout_ms);
  if (rc < 0) return errno == EINTR;
  ready->socket = p[0].revents != 0;
  ready->wake = p[1].revents != 0;
  return true;
}

Waker::Waker() {
  int fds[2];
  if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0) {
    read_ = fds[0];
    write_ = fds[1];
  }
}

Waker::~Waker() {
  if (read_ != kInvalidSocket) ::close(read_);
  if (write_ != kInvalidSocket) ::close(write_);
}

void Waker::signal() noexcept {
  const char b = 1;
  [[maybe_unused]] auto rc = ::write(write_, &b, 1);  // a full pipe is already signalled
}

void Waker::drain() noexcept {
  char buf[64];
  while (::read(read_, buf, sizeof buf) > 0) {
  }
}

void ignoreBrokenPipe() { signal(SIGPIPE, SIG_IGN); }

}  // namespace wlctrace::net
