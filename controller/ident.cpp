/*
 * Advances a socket past whatever text precedes the peer's "SSH-" line. Each pass peeks at the
 * waiting bytes, decides whether they belong to a line to drop, and only then consumes them, up to
 * one line end at most, so the identification line is never taken from the socket.
 */
#include "controller/ident.h"

#include <algorithm>
#include <cstring>

namespace wlctrace::controller {

Status skipPreIdentLines(net::Socket s, net::Deadline deadline, net::Waiter& waiter) {
  constexpr size_t kLimit = 255;
  static const char kPrefix[] = "SSH-";
  const Error overflow{"ssh: overflow reading version string"};
  const Error timeout{"read tcp: i/o timeout"};
  size_t consumed = 0;
  bool in_skipped_line = false;
  char buf[kLimit + 1];
  for (;;) {
    auto peeked = net::receive(s, buf, sizeof buf, true);
    if (!peeked.ok()) return peeked.error();
    if (!peeked.value()) {
      net::SocketWait w{s, true, false};
      if (!waiter.wait({&w, 1}, net::remainingMs(deadline)) && net::remainingMs(deadline) == 0) {
        return timeout;
      }
      continue;
    }
    const size_t len = *peeked.value();
    if (len == 0) return Error{"EOF"};
    const char* lf = static_cast<const char*>(std::memchr(buf, '\n', len));
    if (!in_skipped_line) {
      // With only "SS" waiting, two bytes are compared and match, so the line stays undecided;
      // "Hi" is ruled out at once.
      const size_t known = std::min<size_t>(len, 4);
      const bool prefix_so_far = std::memcmp(buf, kPrefix, known) == 0;
      if (prefix_so_far && known == 4) {
        // The identification line: it must end within the limit; libssh reads it.
        if (lf != nullptr) {
          // Dropped bytes count too: after 200 of them, a line feed at index 54 makes 255 and
          // passes, index 55 fails.
          if (consumed + static_cast<size_t>(lf - buf) + 1 > kLimit) return overflow;
          return Status::Ok();
        }
        if (consumed + len + 1 > kLimit) return overflow;
      }
      if (prefix_so_far) {
        // Too few bytes to tell yet. They stay readable, so a wait for the socket would not wait.
        if (net::remainingMs(deadline) == 0) return timeout;
        waiter.wait({}, 5);
        continue;
      }
      // Remembered across reads, so "SSH-" arriving in the middle of a long dropped line is not
      // mistaken for a line start.
      in_skipped_line = true;
    }
    const size_t take = lf != nullptr ? static_cast<size_t>(lf - buf) + 1 : len;
    if (consumed + take >= kLimit) return overflow;
    auto taken = net::receive(s, buf, take, false);
    if (!taken.ok()) return taken.error();
    if (taken.value().value_or(0) != take) return Error{"read tcp: short read"};
    consumed += take;
    if (lf != nullptr) in_skipped_line = false;
  }
}

}  // namespace wlctrace::controller
