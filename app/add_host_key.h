// wlctrace --add-host-key HOST: puts the controller's host keys into the known-hosts list once the
// operator, at a console, has compared their fingerprints and typed "y".
#pragma once

#include <ostream>
#include <string>

#include "app/input_reader.h"
#include "controller/event_loop.h"

namespace wlctrace {

// Fetches HOST's keys (as --keyscan does) and prints their types and fingerprints, marking those
// the list holds already. Asks before adding the others, default no; with `console` false it asks
// nothing and adds nothing. The list, and its folder, are created when missing (owner-only on
// POSIX); each key is one "HOST type base64" line, UTF-8 with LF. Returns the exit status: 0 when
// every key is in the list afterwards, 1 otherwise.
int addHostKey(controller::EventLoop& loop, const std::string& host, const std::string& known_hosts,
               InputReader& in, bool console, std::ostream& out);

}  // namespace wlctrace
