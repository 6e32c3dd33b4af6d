// What the socket code needs of the operating system; one implementation per platform.
#pragma once

#ifdef _WIN32
#include "platform/windows_api.h"
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#endif

#include <string>

#include "platform/net.h"

namespace wlctrace::net::os {

void startNetwork();  // once per process before any socket call
int lastError();
std::string errorText(int err);  // the system's description, first letter in lower case
bool inProgress(int err);        // a non-blocking connect under way
bool wouldBlock(int err);
bool interrupted(int err);
Socket openNonBlocking(int family, int type, int protocol);
void setKeepalive(Socket s);     // idle 60 s, every 10 s, 6 probes
int pollSockets(pollfd* fds, unsigned n, int timeout_ms);
void closeSocket(Socket s) noexcept;

}  // namespace wlctrace::net::os
