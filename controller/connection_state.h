// What the controller's connection files share: the state behind a Connection and a Channel, and
// the steps of connecting. Not for use outside controller/.
#pragma once

#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "controller/connection.h"
#include "controller/known_hosts.h"
#include "platform/net.h"

namespace wlctrace::controller::detail {

using Clock = std::chrono::steady_clock;

struct SessionFree {
  void operator()(ssh_session s) const noexcept { ssh_free(s); }
};
struct ChannelFree {
  void operator()(ssh_channel c) const noexcept { ssh_channel_free(c); }
};
struct KeyFree {
  void operator()(ssh_key k) const noexcept { ssh_key_free(k); }
};
using SessionPtr = std::unique_ptr<ssh_session_struct, SessionFree>;
using ChannelPtr = std::unique_ptr<ssh_channel_struct, ChannelFree>;
using KeyPtr = std::unique_ptr<ssh_key_struct, KeyFree>;

enum class WaitEnd { kDone, kEnded, kTimedOut };

// As a waiter, it waits on the loop and leaves its own session alone meanwhile.
struct ConnectionState final : net::Waiter {
  EventLoop* loop = nullptr;
  net::OwnedSocket socket;  // ours until libssh has taken it over; then libssh closes it
  SessionPtr session;
  bool registered = false;
  ssh_callbacks_struct callbacks{};
  std::string peer;  // "host:22", for failure texts
  std::chrono::milliseconds stall{};
  std::vector<ChannelState*> channels;  // open ones: they let go of theirs when the session goes
  net::Deadline handshake_deadline{};   // key exchange and authentication together
  std::string first_fatal;              // libssh's first fatal error on the session, if any
  std::chrono::nanoseconds listened{};  // how long the loop has listened to it (EventLoop::add)
  Clock::time_point last_close{};       // when a channel of ours was last let go of

  ~ConnectionState() override { end(); }
  void end() noexcept;
  bool wait(std::span<net::SocketWait> waits, int timeout_ms) override {
    return loop->waitHolding(session.get(), waits, timeout_ms);
  }

  bool alive() const {
    ssh_session s = session.get();
    return s != nullptr && ssh_is_connected(s) != 0 && ssh_get_fd(s) != SSH_INVALID_SOCKET &&
           (ssh_get_status(s) & (SSH_CLOSED | SSH_CLOSED_ERROR)) == 0;
  }
  Error stalled() const { return Error{"read tcp " + peer + ": i/o timeout"}; }
  // libssh's first fatal error text on the session (the end of the connection that follows it
  // cannot replace it), else its current one.
  std::string errorText() {
    keepFirstFatal(session.get(), &first_fatal);
    return first_fatal.empty() ? ssh_get_error(session.get()) : first_fatal;
  }

  // Pumps the loop until `done()` holds, the connection ends, or `deadline()` (read anew each
  // round: activity moves it) passes. `done()` is asked at least every `round`, events or not.
  template <typename Done, typename DeadlineFn>
  WaitEnd waitFor(Done done, DeadlineFn deadline,
                  std::chrono::milliseconds round = std::chrono::milliseconds::max()) {
    for (bool looked = false;;) {
      if (done()) return WaitEnd::kDone;
      if (!alive()) return WaitEnd::kEnded;
      const net::Deadline d = deadline();
      const auto now = Clock::now();
      if (now >= d) {
        if (looked) return WaitEnd::kTimedOut;
        // What already waits on the socket is read before the verdict.
        looked = true;
        loop->pumpUntil(now);
        continue;
      }
      looked = false;
      // Compared in milliseconds: `round` may be the largest count, which no finer unit holds.
      const bool capped = std::chrono::duration_cast<std::chrono::milliseconds>(d - now) > round;
      loop->pumpUntil(capped ? now + round : d);
    }
  }
};

struct ChannelState {
  ConnectionState* conn = nullptr;  // null once the connection is closed
  ChannelPtr channel;
  ssh_channel_callbacks_struct callbacks{};
  bool collect = false;
  std::optional<OutputBuffer> output;
  const OutputSink* sink = nullptr;  // takes the output instead, while a streamed run lasts
  bool sink_refused = false;
  // Paused: the output is left with libssh (which then holds up to a window of it, and the
  // controller is held back); holding: libssh holds some.
  bool paused = false;
  bool holding = false;
  uint64_t received = 0;  // output bytes of the run
  std::optional<uint32_t> exit_status;
  std::optional<ExitSignal> exit_signal;
  bool remote_eof = false;
  bool remote_closed = false;
  bool started = false;
  // The exec request: its command while the answer is awaited, and the answer once it came.
  const char* awaited_command = nullptr;
  std::optional<bool> exec_accepted;
  // The controller's last activity on this channel, on the connection's listening clock.
  std::chrono::nanoseconds last_activity{};

  ~ChannelState() {
    release([](ssh_channel) {});
  }
  bool usable() const { return channel != nullptr && conn != nullptr && conn->alive(); }
  void heard() { last_activity = conn->listened; }
  // How long the loop has listened to the controller since it last did something on this channel.
  std::chrono::nanoseconds silence() const { return conn->listened - last_activity; }
  // When `limit` of silence ends if the loop listens from now on: moves later while it does not.
  net::Deadline silenceDeadline(std::chrono::nanoseconds limit) const {
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(limit - silence());
  }
  net::Deadline stallDeadline() const { return silenceDeadline(conn->stall); }

  // Lets go of the libssh channel, after `last` (a close, or nothing). libssh keeps a channel that
  // the controller has not closed yet and may still call its callbacks, so they go first.
  template <typename Last>
  void release(Last last) noexcept {
    if (channel) {
      ssh_remove_channel_callbacks(channel.get(), &callbacks);
      last(channel.get());
    }
    channel.reset();
    if (conn != nullptr) {
      std::erase(conn->channels, this);
      conn->last_close = Clock::now();
    }
    conn = nullptr;
  }
};

// The handshake deadline passed, as a login step's result.
constexpr int kTimedOut = -1000;

// Calls `step` (a non-blocking libssh call of the handshake) until it stops answering `again`,
// pumping the loop in between. An ended connection gives SSH_ERROR (SSH_AUTH_ERROR for a login
// step), the handshake deadline kTimedOut.
template <typename Step>
int drive(ConnectionState& state, int again, Step step) {
  int rc = again;
  const WaitEnd end = state.waitFor(
      [&] {
        rc = step();
        keepFirstFatal(state.session.get(), &state.first_fatal);
        return rc != again;
      },
      [&] { return state.handshake_deadline; });
  if (end == WaitEnd::kEnded) return again == SSH_AUTH_AGAIN ? SSH_AUTH_ERROR : SSH_ERROR;
  if (end == WaitEnd::kTimedOut) return kTimedOut;
  return rc;
}

Error handshakeFailed(const std::string& text, bool refusal = false);

// Dials, skips what comes before the identification and lets libssh do the key exchange, offering
// the host-key algorithms `host_keys` (a comma list) in that order; `user` null sets none. The host
// key is not checked yet and nothing is authenticated.
Result<std::unique_ptr<ConnectionState>> openTransport(EventLoop& loop, const std::string& wlcHost,
                                                       const std::string* user,
                                                       const std::string& host_keys,
                                                       const Limits& limits);

// host_key.cpp: a key's type name ("ssh-ed25519"), base64 (empty if it cannot be exported) and
// "SHA256:<base64>" fingerprint, and the check of the controller's key against the known-hosts
// list (the failure names the problem).
HostKey describeKey(ssh_key key);
// `listed` is what the list `known_hosts` (named in the failure texts) holds for the host, or why
// it cannot be used. A revoked key fails, whatever else the list says.
Status verifyHostKey(ssh_session s, const std::string& host, const std::string& known_hosts,
                     const Result<ListedKeys>& listed);
// The host-key algorithms to offer a host for which the list holds `listed`, as a comma list: in
// the order OpenSSH's client would offer them, so that the key checked is the one OpenSSH checks.
std::string hostKeyOffer(const ListedKeys& listed);

// login.cpp: "none", "publickey" with options.identity, then the password as connectToWLC tells.
Status authenticate(ConnectionState& state, const std::string& password,
                    const ConnectOptions& options);

}  // namespace wlctrace::controller::detail
