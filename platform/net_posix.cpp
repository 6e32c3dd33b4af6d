/*
 * Meets the socket layer's system needs with POSIX calls, errno and Linux-style socket flags. Most
 * functions are thin wrappers, so the shared code can test errors and open sockets without knowing
 * the platform.
 */
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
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
  // Both flags apply as the socket is created, leaving no moment in which another thread's fork
  // and exec could inherit it.
  return socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
}

void setKeepalive(Socket s) {
  // Times are in seconds: a silent peer is given up after about 60 + 6 * 10 = 120 s.
  int on = 1, idle = 60, interval = 10, count = 6;
  setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(s, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(s, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  setsockopt(s, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

int pollSockets(pollfd* fds, unsigned n, int timeout_ms) { return poll(fds, n, timeout_ms); }

void closeSocket(Socket s) noexcept { ::close(s); }

}  // namespace os

void ignoreBrokenPipe() { signal(SIGPIPE, SIG_IGN); }

}  // namespace wlctrace::net
