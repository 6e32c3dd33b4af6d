#include "controller/connection.h"

#include <libssh/libssh.h>
#include <libssh/server.h>  // the default replies to requests from the controller

#include "controller/connection_state.h"
#include "controller/ident.h"
#include "controller/known_hosts.h"
#include "platform/net.h"

namespace wlctrace::controller {

namespace detail {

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

Error handshakeFailed(const std::string& text, bool refusal) {
  return Error{"ssh: handshake failed: " + text, refusal};
}

}  // namespace detail

using detail::authenticate;
using detail::ConnectionState;
using detail::handshakeFailed;
using detail::openTransport;
using detail::verifyHostKey;

namespace {

// libssh reads its own known-hosts lists to order the host-key offer, even when the offer is given:
// it gets the null device. ("/dev/null" on Windows would be C:\dev\null, a folder any user can
// create.)
#ifdef _WIN32
constexpr const char* kNullDevice = "NUL";
#else
constexpr const char* kNullDevice = "/dev/null";
#endif

// Names that this libssh lacks are dropped by it; they stay here so that a newer one offers them.
constexpr const char* kKex =
    "mlkem768x25519-sha256,curve25519-sha256,curve25519-sha256@libssh.org,ecdh-sha2-nistp256,"
    "ecdh-sha2-nistp384,ecdh-sha2-nistp521,diffie-hellman-group14-sha256,"
    "diffie-hellman-group14-sha1";
constexpr const char* kCiphers =
    "aes128-gcm@openssh.com,aes256-gcm@openssh.com,chacha20-poly1305@openssh.com,aes128-ctr,"
    "aes192-ctr,aes256-ctr";
constexpr const char* kLoginKeyTypes =
    "ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,rsa-sha2-512,"
    "rsa-sha2-256";
constexpr const char* kMacs =
    "hmac-sha2-256-etm@openssh.com,hmac-sha2-512-etm@openssh.com,hmac-sha2-256,hmac-sha2-512,"
    "hmac-sha1,hmac-sha1-96";

// The controller gets a refusal for everything it asks of us.
void onGlobalRequest(ssh_session, ssh_message message, void*) {
  ssh_message_reply_default(message);
}
int onMessage(ssh_session, ssh_message, void*) { return 1; }  // 1: libssh sends the default refusal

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
                  const std::string& host_keys) {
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
  const int no = 0;
  const bool ok = ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no) == 0 &&
                  // The program reads the operator's list itself; libssh reads none.
                  ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, kNullDevice) == 0 &&
                  ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, kNullDevice) == 0 &&
                  ssh_options_set(s, SSH_OPTIONS_KEY_EXCHANGE, kKex) == 0 &&
                  ssh_options_set(s, SSH_OPTIONS_HOSTKEYS, host_keys.c_str()) == 0 &&
                  ssh_options_set(s, SSH_OPTIONS_CIPHERS_C_S, kCiphers) == 0 &&
                  ssh_options_set(s, SSH_OPTIONS_CIPHERS_S_C, kCiphers) == 0 &&
                  ssh_options_set(s, SSH_OPTIONS_HMAC_C_S, kMacs) == 0 &&
                  ssh_options_set(s, SSH_OPTIONS_HMAC_S_C, kMacs) == 0 &&
                  ssh_options_set(s, SSH_OPTIONS_COMPRESSION, "none") == 0 &&
                  // A login key signs as OpenSSH 9 signs: RSA with SHA-2 only.
                  ssh_options_set(s, SSH_OPTIONS_PUBLICKEY_ACCEPTED_TYPES, kLoginKeyTypes) == 0;
  if (!ok) return Error{std::string("ssh: settings: ") + ssh_get_error(s)};
  return Status::Ok();
}

// libssh fails these before it takes the socket over; after, the socket is its to close.
bool failedBeforeTakingSocket(ssh_session s) {
  const std::string e = ssh_get_error(s);
  return e == "Couldn't apply options" || e == "Hostname required" ||
         e == "Library not initialized.";
}

}  // namespace

Result<std::unique_ptr<ConnectionState>> detail::openTransport(EventLoop& loop,
                                                               const std::string& wlcHost,
                                                               const std::string* user,
                                                               const std::string& host_keys,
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
  if (Status st = setOptions(s, split.value().host, user, host_keys); !st.ok()) {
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
  if (rc == SSH_ERROR) return handshakeFailed(mapHandshakeError(state->errorText()));
  loop.add(s, &state->first_fatal, &state->listened);
  state->registered = true;
  if (rc == SSH_AGAIN) {
    rc = drive(*state, SSH_AGAIN, [&] { return ssh_connect(s); });
  }
  if (rc != SSH_OK) {
    return handshakeFailed(rc == kTimedOut ? "read tcp: i/o timeout"
                                           : mapHandshakeError(state->errorText()));
  }
  state->peer = address;
  state->stall = limits.stall;
  return state;
}

Result<Connection> connectToWLC(EventLoop& loop, const std::string& wlcHost,
                                const std::string& user, const std::string& password,
                                const ConnectOptions& options) {
  // Read and parsed once: for the host-key offer, and for the check after the key exchange.
  const Result<ListedKeys> listed = [&]() -> Result<ListedKeys> {
    auto list = readKnownHosts(options.known_hosts, wlcHost);
    if (!list.ok()) return list.error();
    return listedKeys(list.value(), knownHostsName(wlcHost));
  }();
  const std::string offer = detail::hostKeyOffer(listed.ok() ? listed.value() : ListedKeys{});
  auto transport = openTransport(loop, wlcHost, &user, offer, options.limits);
  if (!transport.ok()) return transport.error();
  std::unique_ptr<ConnectionState> state = std::move(transport).value();
  ssh_session s = state->session.get();
  // The password leaves only for a verified host.
  // A host key not trusted, or a login refused, is a refusal (the cycle backs off).
  if (Status st = verifyHostKey(s, wlcHost, options.known_hosts, listed); !st.ok()) {
    return handshakeFailed(st.error().text, true);
  }
  if (Status st = authenticate(*state, password, options); !st.ok()) {
    return handshakeFailed(st.error().text, st.error().refusal);
  }
  return Connection(std::move(state));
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

net::Waiter* Connection::holdingWaiter() {
  return state_ && state_->session ? state_.get() : nullptr;
}

std::chrono::milliseconds Connection::stallLimit() const {
  return state_ ? state_->stall : std::chrono::milliseconds{};
}

std::string Connection::reached() const {
  if (!state_ || !state_->alive()) return "";
  return net::peerAddress(static_cast<net::Socket>(ssh_get_fd(state_->session.get())));
}

}  // namespace wlctrace::controller
