// One authenticated SSH connection to the controller and the session channels on it.
//
// Threads: each Connection owns one I/O thread that reads the socket while the connection is open
// (also while idle) and answers the controller. Every libssh call for a connection, from any thread,
// is made under that connection's mutex; waiting is done on its condition variable. A Channel and a
// StdinPipe share ownership of that state, so both stay safe to use after the Connection is closed:
// their calls then fail.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "controller/errors.h"
#include "controller/output_buffer.h"
#include "platform/result.h"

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

struct ConnectOptions {
  std::string known_hosts;  // the operator's known-hosts file, used as given
  Limits limits;
};

namespace detail {
struct ConnCore;
struct ChannelCore;
}  // namespace detail

// The write end of a command's standard input. Copyable; may be used from another thread while the
// run waits. Bytes written before the command started are sent once it has. Fails quietly (an Error,
// nothing else) once the channel or connection is gone.
class StdinPipe {
 public:
  Status write(std::string_view data);
  // Sends end-of-file on the channel.
  Status close();

 private:
  friend class Channel;
  explicit StdinPipe(std::shared_ptr<detail::ChannelCore> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::ChannelCore> core_;
};

// A run's combined output (absent when the command wrote nothing) and its outcome.
struct RunOutput {
  std::optional<OutputBuffer> output;
  Status status;
};

// One session channel, for one command. Move-only; closing (or destroying) it closes the channel.
class Channel {
 public:
  Channel(Channel&&) noexcept = default;
  Channel& operator=(Channel&&) noexcept = default;
  ~Channel();

  // Runs `cmd` with no input; output is dropped. Success means exit status 0.
  Status runPlain(const std::string& cmd);
  // Runs `cmd`, gathering stdout and stderr in arrival order. If the stdin pipe was opened, the
  // command's input ends when the pipe is closed; otherwise at once.
  RunOutput runCombined(const std::string& cmd);
  // Only before the command starts, and only once.
  Result<StdinPipe> openStdinPipe();
  // Ignorable: closing after a completed run fails quietly.
  Status close() noexcept;

 private:
  friend class Connection;
  explicit Channel(std::shared_ptr<detail::ChannelCore> core) : core_(std::move(core)) {}
  RunOutput run(const std::string& cmd, bool collect);
  std::shared_ptr<detail::ChannelCore> core_;
};

// Move-only owner; closing (or destroying) it ends the TCP connection at once, with no DISCONNECT.
class Connection {
 public:
  Connection(Connection&&) noexcept = default;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();

  Result<Channel> openSession();
  void close() noexcept;

 private:
  friend Result<Connection> connectToWLC(const std::string&, const std::string&,
                                         const std::string&, const ConnectOptions&);
  explicit Connection(std::shared_ptr<detail::ConnCore> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::ConnCore> core_;
};

// Dials wlcHost + ":22", checks the host key against options.known_hosts before anything secret is
// sent, then authenticates ("none", then "password" if offered). One attempt; prints nothing.
Result<Connection> connectToWLC(const std::string& wlcHost, const std::string& user,
                                const std::string& password, const ConnectOptions& options);

}  // namespace wlctrace::controller
