#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "controller/connection.h"
#include "controller/connection_state.h"

namespace wlctrace::controller {

using detail::ChannelState;
using detail::Clock;
using detail::ConnectionState;
using detail::WaitEnd;

namespace {

// Takes `len` bytes of output: to the sink, or gathered.
void takeOutput(ChannelState& ch, const void* data, uint32_t len) {
  ch.received += len;
  if (ch.sink != nullptr) {
    if (!ch.sink_refused && len > 0 &&
        !(*ch.sink)(std::string_view(static_cast<const char*>(data), len))) {
      ch.sink_refused = true;
    }
  } else if (ch.collect && len > 0) {
    if (!ch.output) ch.output.emplace();
    ch.output->append(static_cast<const char*>(data), len);
  }
}

int onData(ssh_session, ssh_channel, void* data, uint32_t len, int, void* user) {
  auto* ch = static_cast<ChannelState*>(user);
  ch->heard();
  if (ch->paused) {
    // Left with libssh, which offers it again, with what follows, at the next piece.
    ch->holding = ch->holding || len > 0;
    return 0;
  }
  takeOutput(*ch, data, len);
  return static_cast<int>(len);
}

// A paused run goes on: what libssh holds for it is taken now, standard output's first (the
// order between the two outputs of what was held is not kept).
void resume(ChannelState& ch) {
  ch.paused = false;
  if (!ch.holding) return;
  ch.holding = false;
  char buf[32768];
  for (const int is_stderr : {0, 1}) {
    for (int n;
         (n = ssh_channel_read_nonblocking(ch.channel.get(), buf, sizeof buf, is_stderr)) > 0;) {
      takeOutput(ch, buf, static_cast<uint32_t>(n));
    }
  }
}

void onEof(ssh_session, ssh_channel, void* user) {
  auto* ch = static_cast<ChannelState*>(user);
  ch->remote_eof = true;
  ch->heard();
}

void onClose(ssh_session, ssh_channel, void* user) {
  auto* ch = static_cast<ChannelState*>(user);
  ch->remote_closed = true;
  ch->heard();
}

void onExitStatus(ssh_session, ssh_channel, int status, void* user) {
  auto* ch = static_cast<ChannelState*>(user);
  ch->exit_status = static_cast<uint32_t>(status);
  ch->heard();
}

void onExitSignal(ssh_session, ssh_channel, const char* signal, int, const char* message,
                  const char*, void* user) {
  auto* ch = static_cast<ChannelState*>(user);
  ch->exit_signal = ExitSignal{signal != nullptr ? signal : "", message != nullptr ? message : ""};
  ch->heard();
}

// The controller's answer to a channel request: libssh has just recorded it. Asking for the exec's
// result now only reads that record (nothing is sent or polled), and does so before a connection
// end that came in the same read could hide it.
void onRequestAnswer(ssh_session, ssh_channel channel, void* user) {
  auto* ch = static_cast<ChannelState*>(user);
  ch->heard();
  if (ch->awaited_command == nullptr) return;
  ch->exec_accepted = ssh_channel_request_exec(channel, ch->awaited_command) == SSH_OK;
  ch->awaited_command = nullptr;
}

// How long after a close of ours the controller may still count that channel.
constexpr std::chrono::milliseconds kCloseSettles{1000};

// How long a run of several at once may stay silent before it gives its place back.
constexpr std::chrono::seconds kSilentGivesPlace{1};

// A channel being made on `conn`, its callbacks ours; ssh_channel_open_session opens it.
Result<std::unique_ptr<ChannelState>> newChannel(ConnectionState& conn) {
  auto ch = std::make_unique<ChannelState>();
  ch->channel.reset(ssh_channel_new(conn.session.get()));
  if (!ch->channel) return Error{mapHandshakeError(conn.errorText())};
  ch->conn = &conn;
  ch->heard();
  conn.channels.push_back(ch.get());
  ch->callbacks.userdata = ch.get();
  ch->callbacks.channel_data_function = onData;
  ch->callbacks.channel_eof_function = onEof;
  ch->callbacks.channel_close_function = onClose;
  ch->callbacks.channel_exit_status_function = onExitStatus;
  ch->callbacks.channel_exit_signal_function = onExitSignal;
  ch->callbacks.channel_request_response_function = onRequestAnswer;
  ssh_callbacks_init(&ch->callbacks);
  ssh_set_channel_callbacks(ch->channel.get(), &ch->callbacks);
  return ch;
}

Error openFailure(ConnectionState& conn) {
  return Error{mapChannelOpenError(conn.alive() ? ssh_get_error(conn.session.get()) : "")};
}

// The steps of a run, shared by one channel's run and several at once.

// Sends the exec request of `cmd`, which must outlive the answer. Its answer comes later, through
// onRequestAnswer (awaited: true), unless it was already there.
bool requestExec(ChannelState& ch, const std::string& cmd, bool collect, const OutputSink* sink) {
  ch.collect = collect;
  ch.sink = sink;
  ch.started = true;
  ch.heard();
  const int rc = ssh_channel_request_exec(ch.channel.get(), cmd.c_str());
  if (rc != SSH_AGAIN) {
    if (rc == SSH_OK || ch.conn->alive()) ch.exec_accepted = rc == SSH_OK;
    return false;
  }
  ch.awaited_command = cmd.c_str();
  return true;
}

bool execAnswered(const ChannelState& ch) {
  return ch.exec_accepted.has_value() || ch.remote_closed || ch.sink_refused;
}

bool runEnded(const ChannelState& ch) { return ch.remote_closed || ch.sink_refused; }

RunOutput takeOutput(ChannelState& ch, Status status) {
  if (ch.sink_refused) status = Error{"output refused"};  // whatever else ended the run
  RunOutput r{std::move(ch.output), std::move(status)};
  ch.output.reset();
  ch.collect = false;
  ch.sink = nullptr;
  return r;
}

// Once the exec request is answered, or its wait ended otherwise: the run's end when the command
// was refused or never ran; else `input` goes out (waiting in the loop for a full window), then
// the end of input.
std::optional<RunOutput> afterExecAnswer(ChannelState& ch, const std::string& cmd,
                                         std::string_view input) {
  ch.awaited_command = nullptr;
  ConnectionState& conn = *ch.conn;
  if (ch.exec_accepted.has_value() && !*ch.exec_accepted)
    return takeOutput(ch, Error{"ssh: command " + cmd + " failed"});
  if (!ch.exec_accepted) {
    // No answer to the request: the controller closed the channel instead, or the connection ended.
    // Whatever the command already sent counts as its answer: a refused command sends nothing.
    const bool ran = ch.received > 0 || ch.exit_status || ch.exit_signal || ch.remote_eof;
    if (!ran) return takeOutput(ch, Error{"EOF"});
  } else if (conn.alive()) {
    ssh_channel c = ch.channel.get();
    size_t sent = 0;
    while (sent < input.size() && !ch.remote_closed && conn.alive() &&
           Clock::now() < ch.stallDeadline()) {
      const int n =
          ssh_channel_write(c, input.data() + sent, static_cast<uint32_t>(input.size() - sent));
      if (n == SSH_ERROR) break;
      sent += static_cast<size_t>(n);
      if (sent < input.size()) conn.loop->pumpUntil(ch.stallDeadline());  // a full window
    }
    if (!ch.remote_closed) ssh_channel_send_eof(c);
  }
  return std::nullopt;
}

// The run's end once the wait for it is over.
RunOutput runResult(ChannelState& ch, WaitEnd end) {
  if (end == WaitEnd::kTimedOut) return takeOutput(ch, ch.conn->stalled());
  if (end == WaitEnd::kEnded) {
    // The connection went away under the command: only a failure it already reported counts.
    Status reported = exitResult(ch.exit_status, ch.exit_signal);
    return takeOutput(
        ch, ch.exit_status.value_or(0) != 0 ? reported : Status(Error{kMissingExitReport}));
  }
  return takeOutput(ch, exitResult(ch.exit_status, ch.exit_signal));
}

}  // namespace

Result<Channel> Connection::openSession(bool retried) {
  if (!state_ || !state_->alive()) return Error{"EOF"};
  ConnectionState& conn = *state_;
  auto made = newChannel(conn);
  if (!made.ok()) return made.error();
  std::unique_ptr<ChannelState> ch = std::move(made).value();
  int rc = SSH_AGAIN;
  const WaitEnd end = conn.waitFor(
      [&] {
        rc = ssh_channel_open_session(ch->channel.get());
        return rc != SSH_AGAIN;
      },
      [&] { return ch->stallDeadline(); });
  if (end == WaitEnd::kTimedOut) return conn.stalled();
  if (end == WaitEnd::kEnded || rc != SSH_OK) {
    // A controller that allows few sessions may not have let go of the channel closed just now
    // (OpenSSH counts it until it has taken the close in): asked again a moment later.
    if (end == WaitEnd::kDone && !retried && Clock::now() - conn.last_close < kCloseSettles) {
      ch.reset();
      conn.loop->pumpUntil(Clock::now() + kCloseSettles / 4);
      return openSession(true);
    }
    return openFailure(conn);
  }
  return Channel(std::move(ch));
}

// ---- Channel ------------------------------------------------------------------------------------

Channel::Channel(std::unique_ptr<ChannelState> state) : state_(std::move(state)) {}
Channel::Channel(Channel&&) noexcept = default;
Channel& Channel::operator=(Channel&& other) noexcept {
  if (this != &other) {
    (void)close();
    state_ = std::move(other.state_);
  }
  return *this;
}
Channel::~Channel() { (void)close(); }

Status Channel::close() noexcept {
  if (!state_) return Error{"EOF"};
  auto state = std::move(state_);
  if (!state->usable()) return Error{"EOF"};
  const bool already = state->remote_closed;
  // Closing may read the connection, and what comes for this channel is no longer ours.
  state->release([](ssh_channel c) { ssh_channel_close(c); });
  return already ? Status(Error{"EOF"}) : Status::Ok();
}

Status Channel::runPlain(const std::string& cmd) { return run(cmd, false, {}).status; }

RunOutput Channel::runCombined(const std::string& cmd, const Progress& progress) {
  return run(cmd, true, {}, progress);
}

RunOutput Channel::runWithInput(const std::string& cmd, std::string_view input) {
  return run(cmd, true, input);
}

RunOutput Channel::runStreamed(const std::string& cmd, const OutputSink& sink,
                               const Progress& progress) {
  return run(cmd, false, {}, progress, &sink);
}

RunOutput Channel::run(const std::string& cmd, bool collect, std::string_view input,
                       const Progress& progress, const OutputSink* sink) {
  if (!state_ || state_->started || !state_->usable()) return {std::nullopt, Error{"EOF"}};
  ChannelState& ch = *state_;
  ConnectionState& conn = *ch.conn;
  if (requestExec(ch, cmd, collect, sink)) {
    const WaitEnd end =
        conn.waitFor([&] { return execAnswered(ch); }, [&] { return ch.stallDeadline(); });
    if (end == WaitEnd::kTimedOut) {
      ch.awaited_command = nullptr;
      return takeOutput(ch, conn.stalled());
    }
  }
  if (auto refused = afterExecAnswer(ch, cmd, input)) return std::move(*refused);

  // With a listener for the progress, it hears of a silent controller too, a few times a second.
  const WaitEnd end = conn.waitFor(
      [&] {
        if (progress) progress(ch.received);
        return runEnded(ch);
      },
      [&] { return ch.stallDeadline(); },
      progress ? std::chrono::milliseconds(250) : std::chrono::milliseconds::max());
  return runResult(ch, end);
}

// ---- Several streamed runs at once
// ----------------------------------------------------------------

void Connection::runStreamedTogether(std::span<const StreamedCommand> commands, size_t at_once,
                                     const TogetherHooks& hooks) {
  struct Active {
    size_t index;
    std::unique_ptr<ChannelState> ch;
    enum { kOpening, kAwaitingExec, kRunning } stage = kOpening;
    bool placed = true;  // holds a place taken through may_start
  };
  const auto give = [&](Active& a) {
    if (!a.placed) return;
    a.placed = false;
    if (hooks.done_one) hooks.done_one(a.index);
  };
  std::vector<Active> active;
  std::vector<size_t> waiting;  // in the order given; a refused one goes back to the front
  for (size_t i = commands.size(); i > 0; --i) waiting.push_back(i - 1);  // the next at the back
  size_t limit = std::max<size_t>(at_once, 1);
  // Takes run `at` off the list, its channel let go of after `last`, and its place given back.
  const auto take = [&](size_t at, auto last) {
    Active a = std::move(active[at]);
    active.erase(active.begin() + static_cast<std::ptrdiff_t>(at));
    a.ch->release(last);
    give(a);
    return a.index;
  };
  const auto end = [&](size_t at, bool opened, RunOutput run) {
    const size_t index = take(at, [](ssh_channel c) { ssh_channel_close(c); });
    if (hooks.ended) hooks.ended(index, opened, std::move(run));
  };
  const auto fail = [&](size_t index, Status why) {
    if (hooks.ended) hooks.ended(index, false, RunOutput{std::nullopt, std::move(why)});
  };

  while (!waiting.empty() || !active.empty()) {
    ConnectionState* conn = state_ && state_->alive() ? state_.get() : nullptr;
    bool held_back = false;  // a start waits for a place elsewhere in the program
    bool retaking = false;   // a paused run waits for a place again
    while (!waiting.empty() && active.size() < limit) {
      const size_t index = waiting.back();
      if (conn == nullptr) {
        waiting.pop_back();
        fail(index, Error{"EOF"});
        continue;
      }
      if (hooks.may_start && !hooks.may_start(index)) {
        held_back = true;
        break;
      }
      auto made = newChannel(*conn);
      if (!made.ok()) {
        if (hooks.done_one) hooks.done_one(index);
        waiting.pop_back();
        fail(index, made.error());
        continue;
      }
      waiting.pop_back();
      active.push_back(Active{index, std::move(made).value()});
    }
    if (waiting.empty() && active.empty()) break;

    // Each run moves on as far as it can; a run that ends leaves the list.
    bool moved = false;
    for (size_t at = 0; at < active.size();) {
      Active& a = active[at];
      ChannelState& ch = *a.ch;
      const StreamedCommand& command = commands[a.index];
      const auto now = Clock::now();
      if (a.stage != Active::kOpening) {
        if (a.placed && ch.silence() >= kSilentGivesPlace) {
          // A run silent for a while gives its place back: it holds no bytes, and must not keep
          // another controller's downloads waiting. Until it has one again, what comes for it
          // stays with libssh.
          give(a);
          ch.paused = true;
        }
        if (!a.placed && ch.holding) {
          if (!hooks.may_start || hooks.may_start(a.index)) {
            a.placed = true;
            resume(ch);
            moved = true;
          } else {
            ch.heard();  // the wait for a place is ours, not the controller's silence
            retaking = true;
          }
        }
      }
      if (a.stage == Active::kOpening) {
        const int rc = conn != nullptr ? ssh_channel_open_session(ch.channel.get()) : SSH_ERROR;
        if (rc == SSH_AGAIN) {
          if (now >= ch.stallDeadline()) {
            end(at, false, RunOutput{std::nullopt, state_->stalled()});
            moved = true;
            continue;
          }
          ++at;
          continue;
        }
        moved = true;
        if (rc != SSH_OK) {
          const bool others_run = std::any_of(active.begin(), active.end(), [&](const Active& o) {
            return &o != &a && o.stage != Active::kOpening;
          });
          if (conn != nullptr && others_run) {
            // The controller allows no more sessions now: this one waits for another to end.
            limit = std::max<size_t>(active.size() - 1, 1);
            waiting.push_back(take(at, [](ssh_channel) {}));
            continue;
          }
          end(at, false,
              RunOutput{std::nullopt,
                        state_ ? Status(openFailure(*state_)) : Status(Error{"EOF"})});
          continue;
        }
        if (hooks.started) hooks.started(a.index);
        a.stage = requestExec(ch, command.cmd, false, &command.sink) ? Active::kAwaitingExec
                                                                     : Active::kRunning;
        if (a.stage == Active::kRunning) {
          if (auto refused = afterExecAnswer(ch, command.cmd, {})) {
            end(at, true, std::move(*refused));
            continue;
          }
        }
      }
      if (a.stage == Active::kAwaitingExec) {
        if (!execAnswered(ch) && conn != nullptr) {
          if (now >= ch.stallDeadline()) {
            ch.awaited_command = nullptr;
            end(at, true, takeOutput(ch, state_->stalled()));
            moved = true;
            continue;
          }
          ++at;
          continue;
        }
        moved = true;
        a.stage = Active::kRunning;
        if (auto refused = afterExecAnswer(ch, command.cmd, {})) {
          end(at, true, std::move(*refused));
          continue;
        }
      }
      // Running: a run whose output libssh still holds ends once it has taken it.
      if (ch.holding && conn != nullptr) {
        ++at;
        continue;
      }
      if (runEnded(ch) || conn == nullptr || now >= ch.stallDeadline()) {
        const WaitEnd how = runEnded(ch)      ? WaitEnd::kDone
                            : conn == nullptr ? WaitEnd::kEnded
                                              : WaitEnd::kTimedOut;
        end(at, true, runResult(ch, how));
        moved = true;
        continue;
      }
      ++at;
    }
    if (hooks.each_round) hooks.each_round();
    if (moved) continue;
    if (conn == nullptr) continue;  // every run ends in the next round
    // Nothing moved: wait for the controller, up to the nearest deadline (a start held back
    // elsewhere is asked again a few times a second).
    net::Deadline until = Clock::now() + std::chrono::hours(24);
    for (const Active& a : active) {
      until = std::min(until, a.ch->stallDeadline());
      if (a.placed && a.stage != Active::kOpening) {
        until = std::min(until, a.ch->silenceDeadline(kSilentGivesPlace));
      }
    }
    if (held_back || retaking || active.empty()) {
      until = std::min(until, Clock::now() + std::chrono::milliseconds(100));
    }
    conn->loop->pumpUntil(until);
  }
}

}  // namespace wlctrace::controller
