#include "platform/net_os.h"  // winsock2.h first: mstcpip.h builds on it

#include <mstcpip.h>

#include <cstring>
#include <mutex>

#include "platform/system_error.h"

namespace wlctrace::net {

const Socket kInvalidSocket = INVALID_SOCKET;

namespace os {

void startNetwork() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
}

int lastError() { return WSAGetLastError(); }

std::string errorText(int err) { return systemErrorText(static_cast<unsigned long>(err)); }

bool inProgress(int err) { return err == WSAEWOULDBLOCK || err == WSAEINPROGRESS; }
bool wouldBlock(int err) { return err == WSAEWOULDBLOCK; }
bool interrupted(int err) { return err == WSAEINTR; }

Socket openNonBlocking(int family, int type, int protocol) {
  SOCKET s = WSASocketW(family, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return s;
  u_long on = 1;
  ioctlsocket(s, FIONBIO, &on);
  return s;
}

void setKeepalive(Socket s) {
  BOOL on = TRUE;
  setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&on), sizeof on);
  // Windows probes 10 times at the interval; the time and interval are ours.
  tcp_keepalive values{1, 60000, 10000};
  DWORD returned = 0;
  WSAIoctl(s, SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned, nullptr, nullptr);
}

int pollSockets(pollfd* fds, unsigned n, int timeout_ms) { return WSAPoll(fds, n, timeout_ms); }

}  // namespace os

void closeSocket(Socket s) noexcept { closesocket(s); }

Result<OwnedSocket> duplicate(Socket s) {
  WSAPROTOCOL_INFOW info;
  if (WSADuplicateSocketW(s, GetCurrentProcessId(), &info) != 0) {
    return Error{"dup: " + os::errorText(os::lastError())};
  }
  SOCKET d = WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &info, 0,
                        WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (d == INVALID_SOCKET) return Error{"dup: " + os::errorText(os::lastError())};
  return OwnedSocket(d);
}

bool sameSocket(Socket a, Socket b) noexcept {
  // A TCP connection is known by its two ends.
  sockaddr_storage la{}, lb{}, ra{}, rb{};
  int la_len = sizeof la, lb_len = sizeof lb, ra_len = sizeof ra, rb_len = sizeof rb;
  if (getsockname(a, reinterpret_cast<sockaddr*>(&la), &la_len) != 0 ||
      getsockname(b, reinterpret_cast<sockaddr*>(&lb), &lb_len) != 0 ||
      getpeername(a, reinterpret_cast<sockaddr*>(&ra), &ra_len) != 0 ||
      getpeername(b, reinterpret_cast<sockaddr*>(&rb), &rb_len) != 0) {
    return false;
  }
  return la_len == lb_len && ra_len == rb_len && memcmp(&la, &lb, la_len) == 0 &&
         memcmp(&ra, &rb, ra_len) == 0;
}

void shutdownBoth(Socket s) noexcept { shutdown(s, SD_BOTH); }

// No pipes to poll on Windows: a connected pair of loopback sockets.
Waker::Waker() {
  os::startNetwork();
  SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof addr;
  if (listener == INVALID_SOCKET || bind(listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      listen(listener, 1) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (listener != INVALID_SOCKET) closesocket(listener);
    return;
  }
  write_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (write_ != INVALID_SOCKET && connect(write_, reinterpret_cast<sockaddr*>(&addr), len) == 0) {
    read_ = accept(listener, nullptr, nullptr);
  }
  closesocket(listener);
  u_long on = 1;
  if (read_ != INVALID_SOCKET) ioctlsocket(read_, FIONBIO, &on);
  if (write_ != INVALID_SOCKET) ioctlsocket(write_, FIONBIO, &on);
}

Waker::~Waker() {
  if (read_ != kInvalidSocket) closesocket(read_);
  if (write_ != kInvalidSocket) closesocket(write_);
}

void Waker::signal() noexcept {
  const char b = 1;
  send(write_, &b, 1, 0);
}

void Waker::drain() noexcept {
  char buf[64];
  while (recv(read_, buf, sizeof buf, 0) > 0) {
  }
}

void ignoreBrokenPipe() {}  // no SIGPIPE on Windows

}  // namespace wlctrace::net
