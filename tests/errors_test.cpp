// libssh's texts and exit reports, turned into the texts the operator reads.
#include "controller/errors.h"

#include <gtest/gtest.h>

namespace wlctrace::controller {
namespace {

// The match is on the whole text, so spacing and list order count: the peer's list comes first in
// the input and last in the result, and commas become spaces.
TEST(MapHandshakeError, Table) {
  // For key exchange the offered list is not copied from the message: the row whose client list
  // holds just curve25519-sha256 still expects all three names. The host key, MAC and compression
  // rows do repeat the client list they were given.
  const std::pair<std::string, std::string> cases[] = {
      {"Received SSH_MSG_DISCONNECT: 11:Too_many_users",
       "ssh: disconnect, reason 11: Too_many_users"},
      {"Received SSH_MSG_DISCONNECT: 2:Too many authentication failures",
       "ssh: disconnect, reason 2: Too many authentication failures"},
      {"Socket error: disconnected", "EOF"},
      {"Socket error: Success", "EOF"},
      {"Socket error: Connection reset by peer", "read tcp: Connection reset by peer"},
      {"Receiving banner: too large banner", "ssh: overflow reading version string"},
      {"kex error : no match for method kex algos: server [diffie-hellman-group1-sha1], client "
       "[curve25519-sha256,ext-info-c,kex-strict-c-v00@openssh.com]",
       "ssh: no common algorithm for key exchange; we offered: [curve25519-sha256 ext-info-c "
       "kex-strict-c-v00@openssh.com], peer offered: [diffie-hellman-group1-sha1]"},
      {"kex error : no match for method kex algos: server [a], client [curve25519-sha256]",
       "ssh: no common algorithm for key exchange; we offered: [curve25519-sha256 ext-info-c "
       "kex-strict-c-v00@openssh.com], peer offered: [a]"},
      {"kex error : no match for method server host key algo: server [ssh-dss], client "
       "[ssh-ed25519]",
       "ssh: no common algorithm for host key; we offered: [ssh-ed25519], peer offered: [ssh-dss]"},
      {"kex error : no match for method mac algo server->client: server [hmac-md5], client "
       "[hmac-sha2-256,hmac-sha1]",
       "ssh: no common algorithm for server to client MAC; we offered: [hmac-sha2-256 hmac-sha1], "
       "peer offered: [hmac-md5]"},
      {"kex error : no match for method compression algo client->server: server [zlib], client "
       "[none]",
       "ssh: no common algorithm for client to server compression; we offered: [none], peer "
       "offered: [zlib]"},
  };
  // EXPECT_EQ lets the remaining rows run after a mismatch, and the input is printed to tell which
  // row failed.
  for (const auto& [in, want] : cases) EXPECT_EQ(mapHandshakeError(in), want) << in;
}

// The number in parentheses picks the wording and the channel number is dropped: "channel 43 error
// (4)" becomes "resource shortage". A code without a wording, such as 77, keeps its number in the
// text, and a lost connection reads EOF as it does for a handshake.
TEST(MapChannelOpenError, ReasonCodes) {
  const std::pair<std::string, std::string> cases[] = {
      {"Channel opening failure: channel 43 error (4) too many sessions",
       "ssh: rejected: resource shortage (too many sessions)"},
      {"Channel opening failure: channel 1 error (1) no",
       "ssh: rejected: administratively prohibited (no)"},
      {"Channel opening failure: channel 1 error (2) open failed",
       "ssh: rejected: connect failed (open failed)"},
      {"Channel opening failure: channel 1 error (3) x", "ssh: rejected: unknown channel type (x)"},
      {"Channel opening failure: channel 1 error (77) odd",
       "ssh: rejected: unknown reason 77 (odd)"},
      {"Socket error: disconnected", "EOF"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(mapChannelOpenError(in), want) << in;
}

TEST(ExitResult, Table) {
  struct Case {
    // An empty optional means that no status arrived, which differs from a status of 0: with no
    // signal either, the result is a failure.
    std::optional<uint32_t> status;
    std::optional<ExitSignal> signal;
    const char* want;  // "" for success
  };
  // A status that arrived wins over the signal: 2 with HUP stays 2, and 0 with HUP is success.
  // Without one, the signal gives 128 plus its number, so KILL (9) gives 137 and TERM (15) gives
  // 143, while USR1 gives plain 128. The largest 32-bit status must print unsigned, not as -1.
  const Case cases[] = {
      {0, std::nullopt, ""},
      {1, std::nullopt, "Process exited with status 1"},
      {4294967295u, std::nullopt, "Process exited with status 4294967295"},
      {std::nullopt, ExitSignal{"KILL", ""}, "Process exited with status 137 from signal KILL"},
      {std::nullopt, ExitSignal{"KILL", "out of memory"},
       "Process exited with status 137 from signal KILL. Reason was: out of memory"},
      {std::nullopt, ExitSignal{"USR1", ""}, "Process exited with status 128 from signal USR1"},
      {std::nullopt, ExitSignal{"TERM", ""}, "Process exited with status 143 from signal TERM"},
      {2, ExitSignal{"HUP", ""}, "Process exited with status 2 from signal HUP"},
      {0, ExitSignal{"HUP", ""}, ""},
      {std::nullopt, std::nullopt,
       "wait: remote command exited without exit status or exit signal"},
  };
  for (const Case& c : cases) {
    Status s = exitResult(c.status, c.signal);
    // This reads the first character, so want must never be null.
    if (*c.want == '\0') {
      EXPECT_TRUE(s.ok());
    } else {
      // ASSERT_FALSE leaves the test on an unexpected success, so error() is read only from a
      // failed Status; later rows then do not run.
      ASSERT_FALSE(s.ok()) << c.want;
      EXPECT_EQ(s.error().text, c.want);
    }
  }
}

}  // namespace
}  // namespace wlctrace::controller
