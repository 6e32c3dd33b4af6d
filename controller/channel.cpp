#include <libssh/callbacks.h>
#include <libssh/libssh.h>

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

int onData(ssh_session, ssh_channel, void* data, uint32_t len, int, void* user) {
  auto* ch = static_cast<ChannelState*>(user);
  ch->last_activity = Clock::now();
  ch->received += len;
  if (ch->sink != nullptr) {
    if (!ch->sink_refused && len > 0 &&
        !(*ch->sink)(std::string_view(static_cast<const char*>(data), len))) {
      ch->sink_refused = true;
    }
  } else if (ch->collect && len > 0) {
    if (!ch->output) ch->output.emplace();
    ch->output->append(static_cast<const char*>(data), len);
  }
  return static_cast<int>(len);
}

void onEof(ssh_session, ssh_channel, void* user) {
  auto* ch = static_cast<ChannelState*>(user);
  ch->remote_eof = true;
  ch->last_activity = Clock::now();
}

void onClose(ssh_session, ssh_channel, void* user) {
  auto* ch = static_cast<ChannelState*>(user);
  ch->remote_closed = true;
  ch->last_activity = Clock::now();
}

void onExitStatus(ssh_session, ssh_channel, int status, void* user) {
  auto* ch = static_cast<ChannelState*>(user);
  ch->exit_status = static_cast<uint32_t>(status);
  ch->last_activity = Clock::now();
}

void onExitSignal(ssh_session, ssh_channel, const char* signal, int, const char* message,
                  const char*, void* user) {
  auto* ch = static_cast<ChannelState*>(user);
  ch->exit_signal = ExitSignal{signal != nullptr ? signal : "", message != nullptr ? message : ""};
  ch->last_activity = Clock::now();
}

// The controller's answer to a channel request: libssh has just recorded it. Asking for the exec's
// result now only reads that record (nothing is sent or polled), and does so before a connection
// end that came in the same read could hide it.
void onRequestAnswer(ssh_session, ssh_channel channel, void* user) {
  auto* ch = static_cast<ChannelState*>(user);
  ch->last_activity = Clock::now();
  if (ch->awaited_command == nullptr) return;
  ch->exec_accepted = ssh_channel_request_exec(channel, ch->awaited_command) == SSH_OK;
  ch->awaited_command = nullptr;
}

}  // namespace

Result<Channel> Connection::openSession() {
  if (!state_ || !state_->alive()) return Error{"EOF"};
  ConnectionState& conn = *state_;
  auto ch = std::make_unique<ChannelState>();
  ch->channel.reset(ssh_channel_new(conn.session.get()));
  if (!ch->channel) return Error{mapHandshakeError(conn.errorText())};
  ch->conn = &conn;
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

  const auto deadline = Clock::now() + conn.stall;
  int rc = SSH_AGAIN;
  const WaitEnd end = conn.waitFor(
      [&] {
        rc = ssh_channel_open_session(ch->channel.get());
        return rc != SSH_AGAIN;
      },
      [&] { return deadline; });
  if (end == WaitEnd::kTimedOut) return conn.stalled();
  if (end == WaitEnd::kEnded || rc != SSH_OK) {
    return Error{mapChannelOpenError(conn.alive() ? ssh_get_error(conn.session.get()) : "")};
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
  ssh_channel c = ch.channel.get();
  ch.collect = collect;
  ch.sink = sink;
  ch.started = true;
  ch.last_activity = Clock::now();
  auto takeOutput = [&](Status status) {
    if (ch.sink_refused) status = Error{"output refused"};  // whatever else ended the run
    RunOutput r{std::move(ch.output), std::move(status)};
    ch.output.reset();
    ch.collect = false;
    ch.sink = nullptr;
    return r;
  };

  // Sends the request. Its answer comes later, through onRequestAnswer; this call returns it only
  // when it was already there.
  const int rc = ssh_channel_request_exec(c, cmd.c_str());
  if (rc != SSH_AGAIN) {
    if (rc == SSH_OK || conn.alive()) ch.exec_accepted = rc == SSH_OK;
  } else {
    ch.awaited_command = cmd.c_str();
    const WaitEnd end = conn.waitFor(
        [&] { return ch.exec_accepted.has_value() || ch.remote_closed || ch.sink_refused; },
        [&] { return ch.stallDeadline(); });
    ch.awaited_command = nullptr;
    if (end == WaitEnd::kTimedOut) return takeOutput(conn.stalled());
  }
  if (ch.exec_accepted.has_value() && !*ch.exec_accepted)
    return takeOutput(Error{"ssh: command " + cmd + " failed"});
  if (!ch.exec_accepted) {
    // No answer to the request: the controller closed the channel instead, or the connection ended.
    // Whatever the command already sent counts as its answer: a refused command sends nothing.
    const bool ran = ch.received > 0 || ch.exit_status || ch.exit_signal || ch.remote_eof;
    if (!ran) return takeOutput(Error{"EOF"});
  } else if (conn.alive()) {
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

  // With a listener for the progress, it hears of a silent controller too, a few times a second.
  const WaitEnd end = conn.waitFor(
      [&] {
        if (progress) progress(ch.received);
        return ch.remote_closed || ch.sink_refused;
      },
      [&] { return ch.stallDeadline(); },
      progress ? std::chrono::milliseconds(250) : std::chrono::milliseconds::max());
  if (end == WaitEnd::kTimedOut) return takeOutput(conn.stalled());
  if (end == WaitEnd::kEnded) {
    // The connection went away under the command: only a failure it already reported counts.
    Status reported = exitResult(ch.exit_status, ch.exit_signal);
    return takeOutput(ch.exit_status.value_or(0) != 0 ? reported
                                                      : Status(Error{kMissingExitReport}));
  }
  return takeOutput(exitResult(ch.exit_status, ch.exit_signal));
}

}  // namespace wlctrace::controller
