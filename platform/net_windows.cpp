/*
 * Meets the same socket needs through Winsock, which must be started before use and reports errors
 * through WSAGetLastError instead of errno. Sockets are made non-blocking in a second step after
 * they are opened.
 */
#include "platform/net_os.h"  // winsock2.h first: mstcpip.h builds on it

#include <mstcpip.h>

#include <mutex>

#include "platform/system_error.h"

namespace wlctrace::net {

const Socket kInvalidSocket = INVALID_SOCKET;

namespace os {

void startNetwork() {
  // Dials and lookups each call this, possibly from several threads; call_once lets one start
  // Winsock while the others wait for it.
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
}

int lastError() { return WSAGetLastError(); }

std::string errorText(int err) { return systemErrorText(static_cast<unsigned long>(err)); }

// Winsock reports a non-blocking connect under way as WSAEWOULDBLOCK, the code that wouldBlock
// takes for "no data yet".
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
  // WSAIoctl requires this pointer when no OVERLAPPED is given, though the count is not used.
  DWORD returned = 0;
  WSAIoctl(s, SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned, nullptr, nullptr);
}

int pollSockets(pollfd* fds, unsigned n, int timeout_ms) { return WSAPoll(fds, n, timeout_ms); }

void closeSocket(Socket s) noexcept { closesocket(s); }

}  // namespace os

void ignoreBrokenPipe() {}  // no SIGPIPE on Windows

}  // namespace wlctrace::net
