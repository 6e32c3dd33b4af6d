// One authenticated SSH connection to the controller and the session channels on it.
//
// Everything runs on the caller's one thread. A connection's session is registered in the
// EventLoop it was made with, and every wait here pumps that loop, so the program's other open
// connection is serviced meanwhile. The loop must outlive its connections.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "controller/errors.h"
#include "controller/event_loop.h"
#include "controller/output_buffer.h"

namespace wlctrace::controller {

struct Limits {
  // Name resolution and TCP connect together.
  std::chrono::milliseconds connect{std::chrono::seconds(30)};
  // Identification, key exchange, host-key check and authentication together.
  std::chrono::milliseconds handshake{std::chrono::seconds(60)};
  // The longest the controller may stay silent on a channel: opening it, answering the command,
  // or between two pieces of a command's output. Past it the step fails with an i/o timeout.
  std::chrono::milliseconds stall{std::chrono::minutes(10)};
};

class Identity;

struct ConnectOptions {
  std::string known_hosts;  // the operator's known-hosts file, used as given
  Limits limits;
  // The key for public-key login, tried before the password; not owned, outlives the connections.
  const Identity* identity = nullptr;
  // False: the login is by the key alone, and the password methods are not tried.
  bool password_given = true;
};

namespace detail {
struct ConnectionState;
struct ChannelState;
}  // namespace detail

// Hears the count of output bytes a run has received so far, between two waits of the run.
using Progress = std::function<void(uint64_t bytes)>;
// Takes a run's output as it arrives, in order; false ends the run (the taker failed).
using OutputSink = std::function<bool(std::string_view bytes)>;

// A run's combined output (absent when the command wrote nothing) and its outcome.
struct RunOutput {
  std::optional<OutputBuffer> output;
  Status status;
};

// One session channel, for one command. Move-only; closing (or destroying) it closes the channel.
// Once its connection is closed, its calls fail with "EOF".
class Channel {
 public:
  Channel(Channel&&) noexcept;
  Channel& operator=(Channel&&) noexcept;
  ~Channel();

  // Runs `cmd` with no input; output is dropped. Success means exit status 0.
  Status runPlain(const std::string& cmd);
  // Runs `cmd` with no input, gathering stdout and stderr in arrival order; `progress`, when
  // given, hears how much has arrived.
  RunOutput runCombined(const std::string& cmd, const Progress& progress = {});
  // As runCombined, with `input` as the command's standard input: sent as soon as the controller
  // has accepted the command, then end of input.
  RunOutput runWithInput(const std::string& cmd, std::string_view input);
  // As runCombined, but each piece of output goes to `sink` as it arrives, and none is kept. A sink
  // that refuses a piece ends the run at once, with the failure "output refused"; later pieces
  // are dropped.
  RunOutput runStreamed(const std::string& cmd, const OutputSink& sink,
                        const Progress& progress = {});
  // Ignorable: closing after a completed run fails quietly.
  Status close() noexcept;

 private:
  friend class Connection;
  explicit Channel(std::unique_ptr<detail::ChannelState> state);
  RunOutput run(const std::string& cmd, bool collect, std::string_view input,
                const Progress& progress = {}, const OutputSink* sink = nullptr);
  std::unique_ptr<detail::ChannelState> state_;
};

// One of the commands of Connection::runStreamedTogether: its output goes to `sink` as it arrives.
struct StreamedCommand {
  std::string cmd;
  OutputSink sink;
};

// What Connection::runStreamedTogether tells of its runs, and asks before it starts one.
struct TogetherHooks {
  // A place beyond this connection's own limit (across the program's connections), taken for run
  // i before it starts: false leaves the start for later; done_one gives the place back at the
  // run's end, or once the run has been silent for a second (it then holds no bytes, and a
  // controller that stalls must not keep the others' downloads waiting). A run that gave its place
  // back takes one again before it reads on: what comes for it meanwhile stays with libssh (up to
  // a window, and the controller is held back), and is taken once it has a place.
  std::function<bool(size_t i)> may_start;
  std::function<void(size_t i)> done_one;
  // Command i has its channel and its request has gone out.
  std::function<void(size_t i)> started;
  // How command i ended: `opened` false when it got no channel (the status says why).
  std::function<void(size_t i, bool opened, RunOutput run)> ended;
  // After each wait of the runs, between two rounds of the loop (the sinks' owners write there).
  std::function<void()> each_round;
};

// Move-only owner; closing (or destroying) it ends the TCP connection at once, with no DISCONNECT,
// and frees everything of it.
class Connection {
 public:
  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();

  // A refusal that comes just after a channel of this connection was closed is asked again once,
  // a moment later (`retried`: this is that second asking).
  Result<Channel> openSession(bool retried = false);
  void close() noexcept;

  // Runs each command as Channel::runStreamed does, each on a session channel of its own, up to
  // `at_once` at the same time, started in the order given; returns once every one has ended. A
  // channel the controller refuses to open while others run is asked for again once one of them
  // has ended (so a controller that allows one session at a time serves them one by one); with
  // none running, the refusal is that command's end.
  void runStreamedTogether(std::span<const StreamedCommand> commands, size_t at_once,
                           const TogetherHooks& hooks);

  // For a local file that takes its time (a FIFO whose reader is slow, or not there yet): a waiter
  // that services the program's other connections and leaves this one's input with the system, so
  // that the controller is held back as by a slow reader (null once the connection is closed); and
  // the longest such a wait may last, the connection's stall limit.
  net::Waiter* holdingWaiter();
  std::chrono::milliseconds stallLimit() const;
  // The numeric address the connection reached ("127.0.0.10" for "127.10" and for a name of it);
  // empty once closed or when it cannot be told.
  std::string reached() const;

 private:
  friend Result<Connection> connectToWLC(EventLoop&, const std::string&, const std::string&,
                                         const std::string&, const ConnectOptions&);
  explicit Connection(std::unique_ptr<detail::ConnectionState> state);
  std::unique_ptr<detail::ConnectionState> state_;
};

// Dials wlcHost + ":22", checks the host key against options.known_hosts before anything secret is
// sent, then authenticates: "none", then "publickey" with options.identity when given and offered,
// then (when options.password_given) "password" if offered, else "keyboard-interactive" if offered
// (the password answers a single prompt that is not echoed). One attempt; prints nothing;
// a failure leaves no socket open. A host key that is not trusted and a login the controller
// refuses fail with Error::refusal set.
Result<Connection> connectToWLC(EventLoop& loop, const std::string& wlcHost,
                                const std::string& user, const std::string& password,
                                const ConnectOptions& options);

// One host key of the controller, for a known-hosts line.
struct HostKey {
  std::string type;         // "ssh-ed25519"
  std::string base64;       // the public key
  std::string fingerprint;  // "SHA256:..."
};

// Fetches the controller's host keys: one connection per kind of key it offers, with this program's
// own algorithm lists. Verifies nothing, authenticates nothing, sends no user name. Fails with the
// reason when no key came back.
Result<std::vector<HostKey>> scanHostKeys(EventLoop& loop, const std::string& wlcHost,
                                          const Limits& limits);

}  // namespace wlctrace::controller
