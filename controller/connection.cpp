#include "controller/connection.h"

#include <libssh/callbacks.h>
#include <libssh/server.h>  // the default replies to requests from the controller
#include <libssh/libssh.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/net.h"

namespace wlctrace::controller {

namespace {

struct SessionFree {
  void operator()(ssh_session s) const noexcept { ssh_free(s); }
};
struct ChannelFree {
  void operator()(ssh_channel c) const noexcept { ssh_channel_free(c); }
};
struct EventFree {
  void operator()(ssh_event e) const noexcept { ssh_event_free(e); }
};
using SessionPtr = std::unique_ptr<ssh_session_struct, SessionFree>;
using ChannelPtr = std::unique_ptr<ssh_channel_struct, ChannelFree>;
using EventPtr = std::unique_ptr<ssh_event_struct, EventFree>;

// Names that this libssh lacks are dropped by it; they stay here so that a newer one offers them.
constexpr const char* kKex =
    "mlkem768x25519-sha256,curve25519-sha256,curve25519-sha256@libssh.org,ecdh-sha2-nistp256,"
    "ecdh-sha2-nistp384,ecdh-sha2-nistp521,diffie-hellman-group14-sha256,"
    "diffie-hellman-group14-sha1";
constexpr const char* kHostKeys =
    "rsa-sha2-256-cert-v01@openssh.com,rsa-sha2-512-cert-v01@openssh.com,"
    "ssh-rsa-cert-v01@openssh.com,ssh-dss-cert-v01@openssh.com,"
    "ecdsa-sha2-nistp256-cert-v01@openssh.com,ecdsa-sha2-nistp384-cert-v01@openssh.com,"
    "ecdsa-sha2-nistp521-cert-v01@openssh.com,ssh-ed25519-cert-v01@openssh.com,"
    "ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,rsa-sha2-256,rsa-sha2-512,"
    "ssh-rsa,ssh-dss,ssh-ed25519";
constexpr const char* kCiphers =
    "aes128-gcm@openssh.com,aes256-gcm@openssh.com,chacha20-poly1305@openssh.com,aes128-ctr,"
    "aes192-ctr,aes256-ctr";
constexpr const char* kMacs =
    "hmac-sha2-256-etm@openssh.com,hmac-sha2-512-etm@openssh.com,hmac-sha2-256,hmac-sha2-512,"
    "hmac-sha1,hmac-sha1-96";

constexpr const char* kHandshakeFailed = "ssh: handshake failed: ";

}  // namespace

namespace detail {

struct ConnCore {
  std::mutex mu;
  std::condition_variable cv;
  SessionPtr session;
  EventPtr event;
  net::OwnedSocket poll_socket;  // our own duplicate: polled by the I/O thread, shut down on close
  net::Waker waker;
  std::thread io;
  bool dead = false;    // the controller is gone, or the owner closed the connection
  bool closed = false;  // the session is freed; nothing of libssh may be touched
  std::vector<std::weak_ptr<ChannelCore>> channels;
  ssh_callbacks_struct callbacks{};
  std::string peer;  // "host:22", for failure texts
  std::chrono::milliseconds stall{};

  Error stalled() const { return Error{"read tcp " + peer + ": i/o timeout"}; }

  // After a call that queued output, the I/O thread must also wait for the socket to be writable.
  void kickIfWritePending() {
    if (!closed && (ssh_get_poll_flags(session.get()) & SSH_WRITE_PENDING) != 0) waker.signal();
  }
  void noteAlive() {
    if (!closed && !ssh_is_connected(session.get())) dead = true;
  }
  void ioLoop();

  // Ends the TCP connection at once and frees the session. libssh closes a descriptor that it was
  // handed only after a peer's EOF or DISCONNECT; otherwise it is ours to close, and it is the same
  // socket as our duplicate exactly when its number still names that socket.
  void endSession() noexcept {
    if (!session) return;
    net::shutdownBoth(poll_socket.get());
    const socket_t handed = ssh_get_fd(session.get());
    const bool ours_to_close =
        handed != SSH_INVALID_SOCKET && net::sameSocket(handed, poll_socket.get());
    ssh_disconnect(session.get());
    session.reset();
    if (ours_to_close && net::sameSocket(handed, poll_socket.get())) net::closeSocket(handed);
    poll_socket.reset();
    closed = true;
  }
  ~ConnCore() { endSession(); }
};

struct ChannelCore {
  std::shared_ptr<ConnCore> conn;
  ChannelPtr channel;
  ssh_channel_callbacks_struct callbacks{};
  bool collect = false;
  std::optional<OutputBuffer> output;
  std::optional<uint32_t> exit_status;
  std::optional<ExitSignal> exit_signal;
  bool remote_closed = false;
  bool started = false;       // the exec request went out
  bool exec_accepted = false;
  bool pipe_opened = false;
  bool pipe_closed = false;
  std::string pending_input;  // written to the pipe before the command started
  bool pending_eof = false;
  std::chrono::steady_clock::time_point last_activity;  // of the controller on this channel

  ~ChannelCore() {
    if (!conn) return;
    std::lock_guard lock(conn->mu);
    // A closed connection's ssh_free has already freed the channel.
    if (conn->closed) (void)channel.release();
    channel.reset();
  }
  bool usable() const { return channel != nullptr && !conn->dead && !conn->closed; }
};

void ConnCore::ioLoop() {
  int idle_wakeups = 0;
  for (;;) {
    if (idle_wakeups > 8) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    bool want_write = false;
    {
      std::lock_guard lock(mu);
      if (dead || closed) return;
      want_write = (ssh_get_poll_flags(session.get()) & SSH_WRITE_PENDING) != 0;
    }
    net::Readiness ready;
    if (!net::waitReady(poll_socket.get(), want_write, waker.fd(), -1, &ready)) {
      std::lock_guard lock(mu);
      dead = true;
      cv.notify_all();
      return;
    }
    if (ready.wake) waker.drain();
    std::lock_guard lock(mu);
    if (dead || closed) return;
    if (ready.socket) {
      // Each round reads one socket buffer's worth; take a few while data keeps coming.
      bool progress = false;
      for (int i = 0; i < 64; ++i) {
        const int rc = ssh_event_dopoll(event.get(), 0);
        noteAlive();
        if (rc != SSH_OK || dead) break;
        progress = true;
      }
      // Readable for us but nothing for libssh (another thread took the bytes, or libssh is not
      // reading now): fine once, a spin if it repeats, so back off after a few.
      idle_wakeups = progress ? 0 : idle_wakeups + 1;
    }
    cv.notify_all();
  }
}

}  // namespace detail

using detail::ChannelCore;
using detail::ConnCore;

namespace {

// ---- callbacks, all run under the connection's mutex -------------------------------------------

int onData(ssh_session, ssh_channel, void* data, uint32_t len, int, void* user) {
  auto* ch = static_cast<ChannelCore*>(user);
  ch->last_activity = std::chrono::steady_clock::now();
  if (ch->collect && len > 0) {
    if (!ch->output) ch->output.emplace();
    ch->output->append(static_cast<const char*>(data), len);
  }
  return static_cast<int>(len);
}

void onClose(ssh_session, ssh_channel, void* user) {
  static_cast<ChannelCore*>(user)->remote_closed = true;
}

void onEof(ssh_session, ssh_channel, void* user) {
  static_cast<ChannelCore*>(user)->last_activity = std::chrono::steady_clock::now();
}

void onExitStatus(ssh_session, ssh_channel, int status, void* user) {
  static_cast<ChannelCore*>(user)->exit_status = static_cast<uint32_t>(status);
}

void onExitSignal(ssh_session, ssh_channel, const char* signal, int, const char* message,
                  const char*, void* user) {
  static_cast<ChannelCore*>(user)->exit_signal =
      ExitSignal{signal != nullptr ? signal : "", message != nullptr ? message : ""};
}

// The controller gets a refusal for everything it asks of us.
void onGlobalRequest(ssh_session, ssh_message message, void*) { ssh_message_reply_default(message); }
int onMessage(ssh_session, ssh_message, void*) { return 1; }  // 1: libssh sends the default refusal

// ---- connecting ---------------------------------------------------------------------------------

constexpr int kTimedOut = -1000;

// Calls `step` (a non-blocking libssh call) until it stops answering `again`, waiting for the
// socket in between. Handshake phase only: the I/O thread does not exist yet.
template <typename Step>
int drive(ssh_session s, net::Socket fd, net::Deadline deadline, int again, Step step) {
  for (;;) {
    const int rc = step();
    if (rc != again) return rc;
    if (!ssh_is_connected(s) && (ssh_get_status(s) & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0) {
      return rc == SSH_AUTH_AGAIN ? SSH_AUTH_ERROR : SSH_ERROR;
    }
    const int left = net::remainingMs(deadline);
    if (left == 0) return kTimedOut;
    net::Readiness ready;
    const bool want_write = (ssh_get_poll_flags(s) & SSH_WRITE_PENDING) != 0;
    // A bounded wait: libssh may hold bytes it has read but not yet acted on.
    net::waitReady(fd, want_write, net::kInvalidSocket, std::min(left, 50), &ready);
  }
}

// libssh expands '%' escapes and a leading '~' in this path; keep the operator's file as given.
std::string literalPath(const std::string& path) {
  std::string out = path.starts_with("~") ? "./" : "";
  for (char c : path) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

Status verifyHostKey(ssh_session s, const std::string& host, const std::string& known_hosts) {
  ssh_key key = nullptr;
  if (ssh_get_server_publickey(s, &key) != SSH_OK) {
    return Error{std::string("knownhosts: no host key: ") + ssh_get_error(s)};
  }
  unsigned char* hash = nullptr;
  size_t hash_len = 0;
  std::string fingerprint = "SHA256:?";
  if (ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &hash_len) == 0) {
    char* fp = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, hash_len);
    if (fp != nullptr) fingerprint = fp;
    ssh_string_free_char(fp);
    ssh_clean_pubkey_hash(&hash);
  }
  const char* type_name = ssh_key_type_to_char(ssh_key_type(key));
  const std::string offered =
      host + " offered " + (type_name != nullptr ? type_name : "unknown") + " key " + fingerprint;
  ssh_key_free(key);

  switch (ssh_session_is_known_server(s)) {
    case SSH_KNOWN_HOSTS_OK:
      return Status::Ok();
    case SSH_KNOWN_HOSTS_CHANGED:
    case SSH_KNOWN_HOSTS_OTHER:
      return Error{"knownhosts: key mismatch: " + offered + ", but " + known_hosts +
                   " lists another key for this host. This may be an attack (someone intercepting "
                   "the connection); check the controller's key with its administrator before "
                   "changing " + known_hosts};
    case SSH_KNOWN_HOSTS_UNKNOWN:
    case SSH_KNOWN_HOSTS_NOT_FOUND:
      return Error{"knownhosts: key is unknown: " + offered +
                   "; if it is the controller's, add it to " + known_hosts};
    case SSH_KNOWN_HOSTS_ERROR:
    default:
      return Error{"knownhosts: cannot check " + known_hosts + ": " + ssh_get_error(s)};
  }
}

Status authenticate(ssh_session s, net::Socket fd, net::Deadline deadline,
                    const std::string& password) {
  auto failure = [&](int rc, const char* attempted) -> Status {
    if (rc == kTimedOut) return Error{"read tcp: i/o timeout"};
    if (rc == SSH_AUTH_ERROR) return Error{mapHandshakeError(ssh_get_error(s))};
    return Error{std::string("ssh: unable to authenticate, attempted methods ") + attempted +
                 ", no supported methods remain"};
  };
  int rc = drive(s, fd, deadline, SSH_AUTH_AGAIN, [&] { return ssh_userauth_none(s, nullptr); });
  if (rc == SSH_AUTH_SUCCESS) return Status::Ok();
  if (rc == SSH_AUTH_ERROR || rc == kTimedOut) return failure(rc, "[none]");
  if ((ssh_userauth_list(s, nullptr) & SSH_AUTH_METHOD_PASSWORD) == 0) return failure(rc, "[none]");
  rc = drive(s, fd, deadline, SSH_AUTH_AGAIN,
             [&] { return ssh_userauth_password(s, nullptr, password.c_str()); });
  if (rc == SSH_AUTH_SUCCESS) return Status::Ok();
  return failure(rc, "[none password]");
}


}  // namespace

Result<Connection> connectToWLC(const std::string& wlcHost, const std::string& user,
                                const std::string& password, const ConnectOptions& options) {
  const std::string address = wlcHost + ":22";
  const auto start = std::chrono::steady_clock::now();
  auto sock = net::dialTcp(address, start + options.limits.connect);
  if (!sock.ok()) return sock.error();
  const auto handshake_deadline = std::chrono::steady_clock::now() + options.limits.handshake;
  auto handshake_error = [](const std::string& text) { return Error{kHandshakeFailed + text}; };

  if (Status st = net::skipPreIdentLines(sock.value().get(), handshake_deadline); !st.ok()) {
    return handshake_error(st.error().text);
  }
  auto core = std::make_shared<ConnCore>();
  auto dup = net::duplicate(sock.value().get());
  if (!dup.ok()) return dup.error();
  core->poll_socket = std::move(dup.value());
  const net::Socket fd = core->poll_socket.get();

  core->session.reset(ssh_new());
  ssh_session s = core->session.get();
  if (s == nullptr) return Error{"ssh: out of memory"};
  // From here a failure returns through ~ConnCore, which ends the half-made connection at once,
  // with no DISCONNECT (see endSession, also for who closes this descriptor).
  socket_t handed = sock.value().release();
  const std::string host = net::splitHostPort(address).value().host;
  const std::string known_hosts = literalPath(options.known_hosts);
  const int no = 0;
  bool options_ok = ssh_options_set(s, SSH_OPTIONS_FD, &handed) == 0 &&
                    ssh_options_set(s, SSH_OPTIONS_HOST, host.c_str()) == 0 &&
                    ssh_options_set(s, SSH_OPTIONS_USER, user.c_str()) == 0 &&
                    ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no) == 0 &&
                    ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, known_hosts.c_str()) == 0 &&
                    ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null") == 0 &&
                    ssh_options_set(s, SSH_OPTIONS_KEY_EXCHANGE, kKex) == 0 &&
                    ssh_options_set(s, SSH_OPTIONS_HOSTKEYS, kHostKeys) == 0 &&
                    ssh_options_set(s, SSH_OPTIONS_CIPHERS_C_S, kCiphers) == 0 &&
                    ssh_options_set(s, SSH_OPTIONS_CIPHERS_S_C, kCiphers) == 0 &&
                    ssh_options_set(s, SSH_OPTIONS_HMAC_C_S, kMacs) == 0 &&
                    ssh_options_set(s, SSH_OPTIONS_HMAC_S_C, kMacs) == 0 &&
                    ssh_options_set(s, SSH_OPTIONS_COMPRESSION, "none") == 0;
  if (!options_ok) {
    return Error{std::string("ssh: settings: ") + ssh_get_error(s)};
  }
  core->callbacks.userdata = core.get();
  core->callbacks.global_request_function = onGlobalRequest;
  ssh_callbacks_init(&core->callbacks);
  ssh_set_callbacks(s, &core->callbacks);
  ssh_set_message_callback(s, onMessage, nullptr);
  ssh_set_blocking(s, 0);

  int rc = drive(s, fd, handshake_deadline, SSH_AGAIN, [&] { return ssh_connect(s); });
  if (rc != SSH_OK) {
    return handshake_error(rc == kTimedOut ? "read tcp: i/o timeout"
                                           : mapHandshakeError(ssh_get_error(s)));
  }
  // The password leaves only for a verified host.
  if (Status st = verifyHostKey(s, wlcHost, options.known_hosts); !st.ok()) {
    return handshake_error(st.error().text);
  }
  if (Status st = authenticate(s, fd, handshake_deadline, password); !st.ok()) {
    return handshake_error(st.error().text);
  }

  core->peer = address;
  core->stall = options.limits.stall;
  core->event.reset(ssh_event_new());
  if (!core->event || ssh_event_add_session(core->event.get(), s) != SSH_OK) {
    return Error{"ssh: cannot watch the connection"};
  }
  core->io = std::thread([c = core.get()] { c->ioLoop(); });
  return Connection(std::move(core));
}

// ---- Connection ---------------------------------------------------------------------------------

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    core_ = std::move(other.core_);
  }
  return *this;
}

Connection::~Connection() { close(); }

void Connection::close() noexcept {
  if (!core_) return;
  auto core = std::move(core_);
  std::vector<std::shared_ptr<ChannelCore>> live;  // released after the lock: their cores lock it
  {
    std::lock_guard lock(core->mu);
    core->dead = true;
  }
  net::shutdownBoth(core->poll_socket.get());  // no DISCONNECT: the TCP connection just ends
  core->waker.signal();
  if (core->io.joinable()) core->io.join();
  std::lock_guard lock(core->mu);
  ssh_session s = core->session.get();
  for (auto& weak : core->channels) {
    if (auto ch = weak.lock()) {
      ch->channel.reset();
      live.push_back(std::move(ch));
    }
  }
  ssh_event_remove_session(core->event.get(), s);
  core->event.reset();
  core->endSession();
  core->cv.notify_all();
}

Result<Channel> Connection::openSession() {
  if (!core_) return Error{"EOF"};
  ConnCore& conn = *core_;
  auto ch = std::make_shared<ChannelCore>();  // before the lock: its destructor takes it
  std::unique_lock lock(conn.mu);
  if (conn.dead || conn.closed) return Error{"EOF"};
  ch->conn = core_;
  ch->channel.reset(ssh_channel_new(conn.session.get()));
  if (!ch->channel) return Error{mapHandshakeError(ssh_get_error(conn.session.get()))};
  ch->callbacks.userdata = ch.get();
  ch->callbacks.channel_data_function = onData;
  ch->callbacks.channel_close_function = onClose;
  ch->callbacks.channel_eof_function = onEof;
  ch->callbacks.channel_exit_status_function = onExitStatus;
  ch->callbacks.channel_exit_signal_function = onExitSignal;
  ssh_callbacks_init(&ch->callbacks);
  ssh_set_channel_callbacks(ch->channel.get(), &ch->callbacks);
  std::erase_if(conn.channels, [](const auto& w) { return w.expired(); });
  conn.channels.push_back(ch);

  const auto deadline = std::chrono::steady_clock::now() + conn.stall;
  for (;;) {
    const int rc = ssh_channel_open_session(ch->channel.get());
    conn.noteAlive();
    if (rc == SSH_OK) return Channel(std::move(ch));
    if (rc == SSH_ERROR || conn.dead) {
      const std::string text = conn.dead ? "EOF" : ssh_get_error(conn.session.get());
      ch->channel.reset();
      return Error{mapChannelOpenError(text)};
    }
    conn.kickIfWritePending();
    if (conn.cv.wait_until(lock, deadline) == std::cv_status::timeout) {
      ch->channel.reset();
      return conn.stalled();
    }
  }
}

// ---- Channel ------------------------------------------------------------------------------------

Channel::~Channel() { (void)close(); }

Status Channel::close() noexcept {
  if (!core_) return Error{"EOF"};
  auto core = std::move(core_);
  std::lock_guard lock(core->conn->mu);
  if (!core->usable()) return Error{"EOF"};
  const bool already = core->remote_closed;
  ssh_channel_close(core->channel.get());
  core->conn->kickIfWritePending();
  // The channel is freed now; a writer still holding the core only gets failures, and wakes.
  core->channel.reset();
  core->conn->cv.notify_all();
  return already ? Status(Error{"EOF"}) : Status::Ok();
}

Result<StdinPipe> Channel::openStdinPipe() {
  if (!core_) return Error{"EOF"};
  std::lock_guard lock(core_->conn->mu);
  if (core_->pipe_opened) return Error{"ssh: StdinPipe already open"};
  if (core_->started) return Error{"ssh: StdinPipe after process started"};
  core_->pipe_opened = true;
  return StdinPipe(core_);
}

Status Channel::runPlain(const std::string& cmd) { return run(cmd, false).status; }

RunOutput Channel::runCombined(const std::string& cmd) { return run(cmd, true); }

RunOutput Channel::run(const std::string& cmd, bool collect) {
  RunOutput result;
  if (!core_) return {std::nullopt, Error{"EOF"}};
  ChannelCore& ch = *core_;
  ConnCore& conn = *ch.conn;
  std::unique_lock lock(conn.mu);
  ch.collect = collect;
  ch.started = true;
  ch.last_activity = std::chrono::steady_clock::now();
  const auto exec_deadline = ch.last_activity + conn.stall;
  for (;;) {
    if (!ch.usable()) return {std::nullopt, Error{"EOF"}};
    const int rc = ssh_channel_request_exec(ch.channel.get(), cmd.c_str());
    conn.noteAlive();
    if (rc == SSH_OK) break;
    if (rc == SSH_ERROR || conn.dead) {
      return {std::nullopt, Error{conn.dead ? "EOF" : "ssh: command " + cmd + " failed"}};
    }
    conn.kickIfWritePending();
    if (conn.cv.wait_until(lock, exec_deadline) == std::cv_status::timeout) {
      return {std::nullopt, conn.stalled()};
    }
  }
  ch.last_activity = std::chrono::steady_clock::now();
  if (!ch.pipe_opened) {
    ssh_channel_send_eof(ch.channel.get());
  } else {
    // What the writer queued before the start goes out now, then its end-of-file if it came.
    size_t sent = 0;
    while (sent < ch.pending_input.size() && ch.usable() && !ch.remote_closed) {
      const int n = ssh_channel_write(ch.channel.get(), ch.pending_input.data() + sent,
                                      static_cast<uint32_t>(ch.pending_input.size() - sent));
      if (n == SSH_ERROR) break;
      sent += static_cast<size_t>(n);
      if (sent < ch.pending_input.size()) {
        conn.kickIfWritePending();
        if (conn.cv.wait_until(lock, ch.last_activity + conn.stall) == std::cv_status::timeout) {
          break;
        }
      }
    }
    ch.pending_input.clear();
    if (ch.pending_eof && ch.usable()) ssh_channel_send_eof(ch.channel.get());
  }
  ch.exec_accepted = true;  // only now: the writer's later bytes follow the queued ones
  conn.kickIfWritePending();
  bool stalled = false;
  while (!ch.remote_closed && ch.usable()) {
    if (conn.cv.wait_until(lock, ch.last_activity + conn.stall) == std::cv_status::timeout &&
        std::chrono::steady_clock::now() >= ch.last_activity + conn.stall) {
      stalled = true;
      break;
    }
  }

  result.output = std::move(ch.output);
  ch.output.reset();
  ch.collect = false;
  if (stalled) {
    result.status = conn.stalled();
    return result;
  }
  if (!ch.remote_closed) {
    // The connection went away under the command: only a failure it already reported counts.
    Status reported = exitResult(ch.exit_status, ch.exit_signal);
    result.status = ch.exit_status.value_or(0) != 0 ? reported : Status(Error{kMissingExitReport});
    return result;
  }
  result.status = exitResult(ch.exit_status, ch.exit_signal);
  return result;
}

// ---- StdinPipe ----------------------------------------------------------------------------------

Status StdinPipe::write(std::string_view data) {
  ChannelCore& ch = *core_;
  ConnCore& conn = *ch.conn;
  std::unique_lock lock(conn.mu);
  const Error closed{"io: read/write on closed pipe"};
  if (ch.pipe_closed || !ch.usable()) return closed;
  if (!ch.exec_accepted) {
    ch.pending_input.append(data);
    return Status::Ok();
  }
  while (!data.empty()) {
    if (!ch.usable() || ch.remote_closed) return closed;
    const int n = ssh_channel_write(ch.channel.get(), data.data(), static_cast<uint32_t>(data.size()));
    if (n == SSH_ERROR) return Error{"ssh: " + std::string(ssh_get_error(conn.session.get()))};
    data.remove_prefix(static_cast<size_t>(n));
    conn.kickIfWritePending();
    if (!data.empty()) conn.cv.wait(lock);  // for the controller's window to open
  }
  return Status::Ok();
}

Status StdinPipe::close() {
  ChannelCore& ch = *core_;
  std::lock_guard lock(ch.conn->mu);
  if (ch.pipe_closed) return Error{"io: close of closed pipe"};
  ch.pipe_closed = true;
  if (!ch.usable()) return Error{"EOF"};
  if (!ch.exec_accepted) {
    ch.pending_eof = true;
    return Status::Ok();
  }
  const int rc = ssh_channel_send_eof(ch.channel.get());
  ch.conn->kickIfWritePending();
  return rc == SSH_OK ? Status::Ok() : Status(Error{"EOF"});
}

}  // namespace wlctrace::controller
