#include "controller/connection.h"

#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>  // the default replies to requests from the controller

#include <algorithm>
#include <fstream>
#include <vector>

#include "controller/ident.h"
#include "platform/net.h"

namespace wlctrace::controller {

namespace {

using Clock = std::chrono::steady_clock;

struct SessionFree {
  void operator()(ssh_session s) const noexcept { ssh_free(s); }
};
struct ChannelFree {
  void operator()(ssh_channel c) const noexcept { ssh_channel_free(c); }
};
using SessionPtr = std::unique_ptr<ssh_session_struct, SessionFree>;
using ChannelPtr = std::unique_ptr<ssh_channel_struct, ChannelFree>;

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

enum class WaitEnd { kDone, kEnded, kTimedOut };

}  // namespace

namespace detail {

struct ConnectionState {
  EventLoop* loop = nullptr;
  net::OwnedSocket socket;  // ours until libssh has taken it over; then libssh closes it
  SessionPtr session;
  bool registered = false;
  ssh_callbacks_struct callbacks{};
  std::string peer;  // "host:22", for failure texts
  std::chrono::milliseconds stall{};
  std::vector<ChannelState*> channels;  // open ones: they let go of theirs when the session goes
  net::Deadline handshake_deadline{};   // key exchange and authentication together

  ~ConnectionState() { end(); }
  void end() noexcept;

  bool alive() const {
    ssh_session s = session.get();
    return s != nullptr && ssh_is_connected(s) != 0 && ssh_get_fd(s) != SSH_INVALID_SOCKET &&
           (ssh_get_status(s) & (SSH_CLOSED | SSH_CLOSED_ERROR)) == 0;
  }
  Error stalled() const { return Error{"read tcp " + peer + ": i/o timeout"}; }

  // Pumps the loop until `done()` holds, the connection ends, or `deadline()` (read anew each
  // round: activity moves it) passes.
  template <typename Done, typename DeadlineFn>
  WaitEnd waitFor(Done done, DeadlineFn deadline) {
    for (;;) {
      if (done()) return WaitEnd::kDone;
      if (!alive()) return WaitEnd::kEnded;
      const net::Deadline d = deadline();
      if (Clock::now() >= d) return WaitEnd::kTimedOut;
      loop->pumpUntil(d);
    }
  }
};

struct ChannelState {
  ConnectionState* conn = nullptr;  // null once the connection is closed
  ChannelPtr channel;
  ssh_channel_callbacks_struct callbacks{};
  bool collect = false;
  std::optional<OutputBuffer> output;
  std::optional<uint32_t> exit_status;
  std::optional<ExitSignal> exit_signal;
  bool remote_eof = false;
  bool remote_closed = false;
  bool started = false;
  // The exec request: its command while the answer is awaited, and the answer once it came.
  const char* awaited_command = nullptr;
  std::optional<bool> exec_accepted;
  Clock::time_point last_activity;  // of the controller on this channel

  ~ChannelState() {
    release([](ssh_channel) {});
  }
  bool usable() const { return channel != nullptr && conn != nullptr && conn->alive(); }
  net::Deadline stallDeadline() const { return last_activity + conn->stall; }

  // Lets go of the libssh channel, after `last` (a close, or nothing). libssh keeps a channel that
  // the controller has not closed yet and may still call its callbacks, so they go first.
  template <typename Last>
  void release(Last last) noexcept {
    if (channel) {
      ssh_remove_channel_callbacks(channel.get(), &callbacks);
      last(channel.get());
    }
    channel.reset();
    if (conn != nullptr) std::erase(conn->channels, this);
    conn = nullptr;
  }
};

void ConnectionState::end() noexcept {
  // ssh_free frees the channels: theirs must not be freed again.
  for (ChannelState* ch : channels) {
    (void)ch->channel.release();
    ch->conn = nullptr;
  }
  channels.clear();
  if (registered) loop->remove(session.get());
  registered = false;
  // Frees the session and closes its socket: the TCP connection ends with no DISCONNECT.
  session.reset();
  socket.reset();
}

}  // namespace detail

using detail::ChannelState;
using detail::ConnectionState;

namespace {

// ---- callbacks ---------------------------------------------------------------------------------

int onData(ssh_session, ssh_channel, void* data, uint32_t len, int, void* user) {
  auto* ch = static_cast<ChannelState*>(user);
  ch->last_activity = Clock::now();
  if (ch->collect && len > 0) {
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

// The controller gets a refusal for everything it asks of us.
void onGlobalRequest(ssh_session, ssh_message message, void*) {
  ssh_message_reply_default(message);
}
int onMessage(ssh_session, ssh_message, void*) { return 1; }  // 1: libssh sends the default refusal

// ---- connecting ---------------------------------------------------------------------------------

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
        return rc != again;
      },
      [&] { return state.handshake_deadline; });
  if (end == WaitEnd::kEnded) return again == SSH_AUTH_AGAIN ? SSH_AUTH_ERROR : SSH_ERROR;
  if (end == WaitEnd::kTimedOut) return kTimedOut;
  return rc;
}

Error handshakeFailed(const std::string& text) { return Error{kHandshakeFailed + text}; }

// libssh expands '%' escapes and a leading '~' in this path; keep the operator's file as given.
std::string literalPath(const std::string& path) {
  std::string out = path.starts_with("~") ? "./" : "";
  for (char c : path) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

// Why libssh refuses a host name (it checks the syntax of names it looks up in known-hosts lists).
std::string hostNameProblem(const std::string& host) {
  size_t start = 0;
  for (;;) {
    const size_t dot = host.find('.', start);
    const std::string label = host.substr(start, dot == std::string::npos ? dot : dot - start);
    if (label.empty()) return "it has an empty label";
    if (label.size() > 63) return "a label is longer than 63 characters";
    if (label.front() == '-' || label.back() == '-') return "a label starts or ends with '-'";
    for (char c : label) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') {
        return std::string("'") + c + "' is not allowed in a host name";
      }
    }
    if (dot == std::string::npos) return "it is not a valid host name";
    start = dot + 1;
  }
}

std::string userNameProblem(const std::string& user) {
  if (user.empty()) return "it is empty";
  if (user.front() == '-') return "it starts with '-'";
  if (user.back() == '\\') return "it ends with '\\'";
  if (const size_t at = user.find_first_of("'`\";&<>|(){}"); at != std::string::npos) {
    return std::string("'") + user[at] + "' is not allowed in it";
  }
  return "it is not accepted";
}

// `user` null: none is set (the key scan authenticates nothing).
Status setOptions(ssh_session s, const std::string& host, const std::string* user,
                  const std::string& known_hosts, const char* host_keys) {
  if (ssh_options_set(s, SSH_OPTIONS_HOST, host.c_str()) != 0) {
    return Error{"ssh: the SSH library refuses the host name " + quoted(host) + " (" +
                 hostNameProblem(host) +
                 "), so the known-hosts lookup cannot use it; enter the controller's IP address "
                 "instead"};
  }
  if (user != nullptr && ssh_options_set(s, SSH_OPTIONS_USER, user->c_str()) != 0) {
    return Error{"ssh: the SSH library refuses the user name " + quoted(*user) + " (" +
                 userNameProblem(*user) + ")"};
  }
  const std::string kh = literalPath(known_hosts);
  const int no = 0;
  const bool ok = ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no) == 0 &&
                  ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, kh.c_str()) == 0 &&
                  ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null") == 0 &&
                  ssh_options_set(s, SSH_OPTIONS_KEY_EXCHANGE, kKex) == 0 &&
                  ssh_options_set(s, SSH_OPTIONS_HOSTKEYS, host_keys) == 0 &&
                  ssh_options_set(s, SSH_OPTIONS_CIPHERS_C_S, kCiphers) == 0 &&
                  ssh_options_set(s, SSH_OPTIONS_CIPHERS_S_C, kCiphers) == 0 &&
                  ssh_options_set(s, SSH_OPTIONS_HMAC_C_S, kMacs) == 0 &&
                  ssh_options_set(s, SSH_OPTIONS_HMAC_S_C, kMacs) == 0 &&
                  ssh_options_set(s, SSH_OPTIONS_COMPRESSION, "none") == 0;
  if (!ok) return Error{std::string("ssh: settings: ") + ssh_get_error(s)};
  return Status::Ok();
}

std::string keyType(ssh_key key) {
  const char* name = ssh_key_type_to_char(ssh_key_type(key));
  return name != nullptr ? name : "unknown";
}

// "SHA256:<base64>", as OpenSSH shows a key.
std::string fingerprint(ssh_key key) {
  unsigned char* hash = nullptr;
  size_t hash_len = 0;
  std::string text = "SHA256:?";
  if (ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &hash_len) == 0) {
    char* fp = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, hash_len);
    if (fp != nullptr) text = fp;
    ssh_string_free_char(fp);
    ssh_clean_pubkey_hash(&hash);
  }
  return text;
}

// The key types that `known_hosts` lists for `host` (as libssh looks it up), in file order.
std::vector<std::string> listedKeyTypes(const std::string& known_hosts, const std::string& host) {
  std::vector<std::string> types;
  std::ifstream in(known_hosts);
  for (std::string line; std::getline(in, line);) {
    ssh_knownhosts_entry* entry = nullptr;
    if (ssh_known_hosts_parse_line(host.c_str(), line.c_str(), &entry) == SSH_OK && entry) {
      const char* t = ssh_key_type_to_char(ssh_key_type(entry->publickey));
      if (t != nullptr && std::find(types.begin(), types.end(), t) == types.end())
        types.push_back(t);
    }
    ssh_knownhosts_entry_free(entry);
  }
  return types;
}

Status verifyHostKey(ssh_session s, const std::string& host, const std::string& known_hosts) {
  ssh_key key = nullptr;
  if (ssh_get_server_publickey(s, &key) != SSH_OK) {
    return Error{std::string("knownhosts: no host key: ") + ssh_get_error(s)};
  }
  const std::string type = keyType(key);
  const std::string offered = host + " offered " + type + " key " + fingerprint(key);
  ssh_key_free(key);

  switch (ssh_session_is_known_server(s)) {
    case SSH_KNOWN_HOSTS_OK:
      return Status::Ok();
    case SSH_KNOWN_HOSTS_CHANGED:
      return Error{"knownhosts: key mismatch: " + offered + ", but " + known_hosts +
                   " lists another " + type +
                   " key for this host. This may be an attack (someone intercepting the "
                   "connection); check the controller's key with its administrator before "
                   "changing " +
                   known_hosts};
    case SSH_KNOWN_HOSTS_OTHER: {
      // Keys of other types are listed, none of this one: an unknown key, as OpenSSH sees it.
      char* libssh_host = nullptr;
      std::string lookup = host;
      if (ssh_options_get(s, SSH_OPTIONS_HOST, &libssh_host) == SSH_OK) lookup = libssh_host;
      ssh_string_free_char(libssh_host);
      std::string listed;
      for (const std::string& t : listedKeyTypes(known_hosts, lookup)) {
        listed += (listed.empty() ? "" : ", ") + t;
      }
      return Error{"knownhosts: key is unknown: " + offered + "; " + known_hosts +
                   " lists only keys of other types for this host (" + listed +
                   "); if this key is the controller's, add it to " + known_hosts +
                   " (wlctrace --keyscan " + host + " prints it)"};
    }
    case SSH_KNOWN_HOSTS_UNKNOWN:
    case SSH_KNOWN_HOSTS_NOT_FOUND:
      return Error{"knownhosts: key is unknown: " + offered +
                   "; if it is the controller's, add it to " + known_hosts +
                   " (wlctrace --keyscan " + host + " prints it)"};
    case SSH_KNOWN_HOSTS_ERROR:
    default:
      return Error{"knownhosts: cannot check " + known_hosts + ": " + ssh_get_error(s)};
  }
}

// keyboard-interactive, for controllers that ask for the password through their own prompt: the
// first round of exactly one prompt with echo off gets the password, a round of none an empty
// answer. Any other round ends the attempt without an answer: one that asks again after the
// password was given means it was refused, and a failed password is not tried again.
int keyboardInteractive(ConnectionState& state, const std::string& password) {
  ssh_session s = state.session.get();
  constexpr int kMaxRounds = 16;
  bool given = false;
  for (int round = 0; round < kMaxRounds; ++round) {
    const int rc =
        drive(state, SSH_AUTH_AGAIN, [&] { return ssh_userauth_kbdint(s, nullptr, nullptr); });
    if (rc != SSH_AUTH_INFO) return rc;
    const int prompts = ssh_userauth_kbdint_getnprompts(s);
    if (prompts == 0) continue;
    char echo = 1;
    if (given || prompts != 1 || ssh_userauth_kbdint_getprompt(s, 0, &echo) == nullptr ||
        echo != 0) {
      return SSH_AUTH_DENIED;
    }
    if (ssh_userauth_kbdint_setanswer(s, 0, password.c_str()) != 0) return SSH_AUTH_ERROR;
    given = true;
  }
  return SSH_AUTH_DENIED;
}

Status authenticate(ConnectionState& state, const std::string& password) {
  ssh_session s = state.session.get();
  auto failure = [&](int rc, const char* attempted) -> Status {
    if (rc == kTimedOut) return Error{"read tcp: i/o timeout"};
    // libssh reports the controller's DISCONNECT during a login step as a refusal of that step.
    if (rc == SSH_AUTH_ERROR || !state.alive()) return Error{mapHandshakeError(ssh_get_error(s))};
    return Error{std::string("ssh: unable to authenticate, attempted methods ") + attempted +
                 ", no supported methods remain"};
  };
  int rc = drive(state, SSH_AUTH_AGAIN, [&] { return ssh_userauth_none(s, nullptr); });
  if (rc == SSH_AUTH_SUCCESS) return Status::Ok();
  if (rc == SSH_AUTH_ERROR || rc == kTimedOut) return failure(rc, "[none]");
  const int methods = ssh_userauth_list(s, nullptr);
  if ((methods & SSH_AUTH_METHOD_PASSWORD) != 0) {
    rc = drive(state, SSH_AUTH_AGAIN,
               [&] { return ssh_userauth_password(s, nullptr, password.c_str()); });
    if (rc == SSH_AUTH_SUCCESS) return Status::Ok();
    return failure(rc, "[none password]");
  }
  if ((methods & SSH_AUTH_METHOD_INTERACTIVE) != 0) {
    rc = keyboardInteractive(state, password);
    if (rc == SSH_AUTH_SUCCESS) return Status::Ok();
    return failure(rc, "[none keyboard-interactive]");
  }
  return failure(rc, "[none]");
}

// libssh fails these before it takes the socket over; after, the socket is its to close.
bool failedBeforeTakingSocket(ssh_session s) {
  const std::string e = ssh_get_error(s);
  return e == "Couldn't apply options" || e == "Hostname required" ||
         e == "Library not initialized.";
}

// Dials, skips what comes before the identification and lets libssh do the key exchange, offering
// `host_keys`. The host key is not checked yet and nothing is authenticated.
Result<std::unique_ptr<ConnectionState>> openTransport(EventLoop& loop, const std::string& wlcHost,
                                                       const std::string* user,
                                                       const std::string& known_hosts,
                                                       const char* host_keys,
                                                       const Limits& limits) {
  const std::string address = wlcHost + ":22";
  const auto start = Clock::now();
  auto split = net::splitHostPort(address);
  if (!split.ok() || split.value().host.empty()) {
    return net::dialTcp(address, start + limits.connect, loop).error();
  }
  // From here a failure returns through ~ConnectionState, which closes whatever is open.
  auto state = std::make_unique<ConnectionState>();
  state->loop = &loop;
  state->session.reset(ssh_new());
  ssh_session s = state->session.get();
  if (s == nullptr) return Error{"ssh: out of memory"};
  // Checked before dialling: a name libssh will not take fails at once, with no socket opened.
  if (Status st = setOptions(s, split.value().host, user, known_hosts, host_keys); !st.ok()) {
    return st.error();
  }

  auto sock = net::dialTcp(address, start + limits.connect, loop);
  if (!sock.ok()) return sock.error();
  state->socket = std::move(sock).value();
  state->handshake_deadline = Clock::now() + limits.handshake;

  if (Status st = skipPreIdentLines(state->socket.get(), state->handshake_deadline, loop);
      !st.ok()) {
    return handshakeFailed(st.error().text);
  }
  socket_t fd = state->socket.get();
  if (ssh_options_set(s, SSH_OPTIONS_FD, &fd) != 0) {
    return Error{std::string("ssh: settings: ") + ssh_get_error(s)};
  }
  state->callbacks.userdata = state.get();
  state->callbacks.global_request_function = onGlobalRequest;
  ssh_callbacks_init(&state->callbacks);
  ssh_set_callbacks(s, &state->callbacks);
  ssh_set_message_callback(s, onMessage, nullptr);
  ssh_set_blocking(s, 0);

  int rc = ssh_connect(s);
  if (rc != SSH_ERROR || !failedBeforeTakingSocket(s)) (void)state->socket.release();
  if (rc == SSH_ERROR) return handshakeFailed(mapHandshakeError(ssh_get_error(s)));
  loop.add(s);
  state->registered = true;
  if (rc == SSH_AGAIN) {
    rc = drive(*state, SSH_AGAIN, [&] { return ssh_connect(s); });
  }
  if (rc != SSH_OK) {
    return handshakeFailed(rc == kTimedOut ? "read tcp: i/o timeout"
                                           : mapHandshakeError(ssh_get_error(s)));
  }
  state->peer = address;
  state->stall = limits.stall;
  return state;
}

// The key scan asks once per kind of key, as OpenSSH's ssh-keyscan does; RSA keys go by any of
// their signature names.
constexpr const char* kScannedKeyTypes[] = {"ecdsa-sha2-nistp256",
                                            "ecdsa-sha2-nistp384",
                                            "ecdsa-sha2-nistp521",
                                            "rsa-sha2-256,rsa-sha2-512,ssh-rsa",
                                            "ssh-dss",
                                            "ssh-ed25519"};

}  // namespace

Result<Connection> connectToWLC(EventLoop& loop, const std::string& wlcHost,
                                const std::string& user, const std::string& password,
                                const ConnectOptions& options) {
  auto transport =
      openTransport(loop, wlcHost, &user, options.known_hosts, kHostKeys, options.limits);
  if (!transport.ok()) return transport.error();
  std::unique_ptr<ConnectionState> state = std::move(transport).value();
  ssh_session s = state->session.get();
  // The password leaves only for a verified host.
  if (Status st = verifyHostKey(s, wlcHost, options.known_hosts); !st.ok()) {
    return handshakeFailed(st.error().text);
  }
  if (Status st = authenticate(*state, password); !st.ok()) {
    return handshakeFailed(st.error().text);
  }
  return Connection(std::move(state));
}

Result<std::vector<HostKey>> scanHostKeys(EventLoop& loop, const std::string& wlcHost,
                                          const Limits& limits) {
  std::vector<HostKey> keys;
  std::optional<Error> failure;
  for (const char* types : kScannedKeyTypes) {
    auto transport = openTransport(loop, wlcHost, nullptr, "/dev/null", types, limits);
    if (!transport.ok()) {
      const std::string& e = transport.error().text;
      if (e.starts_with("dial tcp")) return transport.error();  // nothing to scan
      // A kind of key that the controller, or this libssh, does not have.
      if (e.find("no common algorithm for host key") != std::string::npos ||
          e.starts_with("ssh: settings: ")) {
        continue;
      }
      failure = transport.error();
      continue;
    }
    ssh_session s = transport.value()->session.get();
    ssh_key key = nullptr;
    if (ssh_get_server_publickey(s, &key) != SSH_OK) continue;
    HostKey k;
    char* b64 = nullptr;
    if (ssh_pki_export_pubkey_base64(key, &b64) == SSH_OK) k.base64 = b64;
    ssh_string_free_char(b64);
    k.type = keyType(key);
    k.fingerprint = fingerprint(key);
    ssh_key_free(key);
    if (!k.base64.empty()) keys.push_back(std::move(k));
  }
  if (keys.empty()) return failure.value_or(Error{"ssh: the controller offered no host key"});
  return keys;
}

// ---- Connection ---------------------------------------------------------------------------------

Connection::Connection(std::unique_ptr<ConnectionState> state) : state_(std::move(state)) {}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}
Connection::~Connection() { close(); }

void Connection::close() noexcept { state_.reset(); }

Result<Channel> Connection::openSession() {
  if (!state_ || !state_->alive()) return Error{"EOF"};
  ConnectionState& conn = *state_;
  auto ch = std::make_unique<ChannelState>();
  ch->channel.reset(ssh_channel_new(conn.session.get()));
  if (!ch->channel) return Error{mapHandshakeError(ssh_get_error(conn.session.get()))};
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

RunOutput Channel::runCombined(const std::string& cmd) { return run(cmd, true, {}); }

RunOutput Channel::runWithInput(const std::string& cmd, std::string_view input) {
  return run(cmd, true, input);
}

RunOutput Channel::run(const std::string& cmd, bool collect, std::string_view input) {
  if (!state_ || state_->started || !state_->usable()) return {std::nullopt, Error{"EOF"}};
  ChannelState& ch = *state_;
  ConnectionState& conn = *ch.conn;
  ssh_channel c = ch.channel.get();
  ch.collect = collect;
  ch.started = true;
  ch.last_activity = Clock::now();
  auto takeOutput = [&](Status status) {
    RunOutput r{std::move(ch.output), std::move(status)};
    ch.output.reset();
    ch.collect = false;
    return r;
  };

  // Sends the request. Its answer comes later, through onRequestAnswer; this call returns it only
  // when it was already there.
  const int rc = ssh_channel_request_exec(c, cmd.c_str());
  if (rc != SSH_AGAIN) {
    if (rc == SSH_OK || conn.alive()) ch.exec_accepted = rc == SSH_OK;
  } else {
    ch.awaited_command = cmd.c_str();
    const WaitEnd end =
        conn.waitFor([&] { return ch.exec_accepted.has_value() || ch.remote_closed; },
                     [&] { return ch.stallDeadline(); });
    ch.awaited_command = nullptr;
    if (end == WaitEnd::kTimedOut) return takeOutput(conn.stalled());
  }
  if (ch.exec_accepted.has_value() && !*ch.exec_accepted)
    return takeOutput(Error{"ssh: command " + cmd + " failed"});
  if (!ch.exec_accepted) {
    // No answer to the request: the controller closed the channel instead, or the connection ended.
    // Whatever the command already sent counts as its answer: a refused command sends nothing.
    const bool ran = ch.output || ch.exit_status || ch.exit_signal || ch.remote_eof;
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

  const WaitEnd end =
      conn.waitFor([&] { return ch.remote_closed; }, [&] { return ch.stallDeadline(); });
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
