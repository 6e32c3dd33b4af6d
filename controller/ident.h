// The lines a controller may send before its SSH identification line.
#pragma once

#include "base/result.h"
#include "platform/net.h"

namespace wlctrace::controller {

// Reads and drops the lines that the peer sends before its "SSH-" line, leaving that line unread
// for libssh. Fails with "ssh: overflow reading version string" when no "SSH-" line ends within 255
// bytes, with "EOF", a read failure text, or "read tcp: i/o timeout" at `deadline`.
Status skipPreIdentLines(net::Socket s, net::Deadline deadline, net::Waiter& waiter);

}  // namespace wlctrace::controller
