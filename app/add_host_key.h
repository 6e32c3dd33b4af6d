// wlctrace --add-host-key HOST (or --targets FILE): puts the controllers' host keys into the
// known-hosts list once the operator, at a console, has compared their fingerprints and typed "y".
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "app/input_reader.h"
#include "controller/event_loop.h"

namespace wlctrace {

// Fetches each host's keys (as --keyscan does; one that cannot be reached is named, the others go
// on) and prints their types and fingerprints, marking those the list trusts already and those it
// marks @revoked (never added). Asks once before adding the others, default no; with `console`
// false it asks nothing and adds nothing. Each key is one "host type
// base64" line, the host in lower case, with the list's own line end (LF for a new list); the whole
// new list replaces the old one at once, so a failure leaves it as it was. After the "y" the list
// is read again under the lock file "<list>.lock" (another run's is waited for up to 10 s), and the
// new list, made from that reading, goes in only if nothing changed the list since (three readings
// at most): lines others added meanwhile stay. The list, and its folder, are created when missing
// (on POSIX the list readable by all, 0644, as it holds public keys only; the folder owner-only).
// Returns the exit status: 0 when every host
// was reached and every key that is not revoked is trusted afterwards (and there is one), else 1.
int addHostKey(controller::EventLoop& loop, const std::vector<std::string>& hosts,
               const std::string& known_hosts, InputReader& in, bool console, std::ostream& out);

}  // namespace wlctrace
