#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/net_os.h"
#include "platform/system_error.h"

namespace wlctrace::net {

const Socket kInvalidSocket = -1;

namespace os {

void startNetwork() {}
int lastError() { return errno; }

std::string errorText(int err) { return systemErrorText(static_cast<unsigned long>(err)); }

bool inProgress(int err) { return err == EINPROGRESS; }
bool wouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK; }
bool interrupted(int err) { return err == EINTR; }

Socket openNonBlocking(int family, int type, int protocol) {
  return socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
}

void setKeepalive(Socket s) {
  int on = 1, idle = 60, interval = 10, count = 6;
  setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(s, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(s, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  setsockopt(s, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

int pollSockets(pollfd* fds, unsigned n, int timeout_ms) { return poll(fds, n, timeout_ms); }

}  // namespace os

void closeSocket(Socket s) noexcept { ::close(s); }

Result<OwnedSocket> duplicate(Socket s) {
  const int d = fcntl(s, F_DUPFD_CLOEXEC, 0);
  if (d < 0) return Error{"dup: " + os::errorText(errno)};
  return OwnedSocket(d);
}

bool sameSocket(Socket a, Socket b) noexcept {
  struct stat sa {}, sb {};
  return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

void shutdownBoth(Socket s) noexcept { ::shutdown(s, SHUT_RDWR); }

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
