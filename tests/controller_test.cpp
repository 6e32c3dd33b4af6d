// The controller connection against a real sshd whose forced command stands in for the controller.
#include <dirent.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <sstream>
#include <thread>

#include "controller/connection.h"
#include "support/test_sshd.h"
#include "tracefile/trace_file.h"

namespace wlctrace::controller {
namespace {

using testing::kEmptyUser;
using testing::kPassword;
using testing::kUser;
using testing::TestSshd;

constexpr const char* kAddr = "127.0.0.2";

ConnectOptions options(const std::string& known_hosts) { return ConnectOptions{known_hosts, {}}; }

Result<Connection> login(const TestSshd& sshd, const std::string& user = kUser,
                         const std::string& password = kPassword) {
  return connectToWLC(testing::loop(), sshd.address(), user, password, options(sshd.knownHosts()));
}

std::string outputOf(const RunOutput& r) { return r.output ? r.output->toString() : "<absent>"; }

// `want` is the failure text, or "" for success.
void expectStatus(const Status& status, const std::string& want) {
  if (want.empty()) {
    EXPECT_TRUE(status.ok()) << status.error().text;
  } else {
    ASSERT_FALSE(status.ok()) << "expected: " << want;
    EXPECT_EQ(status.error().text, want);
  }
}

RunOutput runOnce(Connection& c, const std::string& cmd) {
  auto ch = c.openSession();
  EXPECT_TRUE(ch.ok()) << ch.error().text;
  if (!ch.ok()) return {};
  return ch.value().runCombined(cmd);
}

TEST(Login, PasswordLoginRunsCommandsOneChannelAfterAnother) {
  TestSshd sshd(kAddr);
  testing::writeFile(sshd.flash() + "/t.txt", "line 1\r\nline 2\n");
  auto c = login(sshd);
  ASSERT_TRUE(c.ok()) << c.error().text;
  for (int i = 0; i < 3; ++i) {
    RunOutput r = runOnce(c.value(), "more flash:/t.txt");
    EXPECT_TRUE(r.status.ok());
    EXPECT_EQ(outputOf(r), "line 1\r\nline 2\n");
  }
  auto ch = c.value().openSession();
  ASSERT_TRUE(ch.ok());
  EXPECT_TRUE(ch.value()
                  .runPlain("debug wireless mac aa to-file flash:/u level debug monitor-time 1")
                  .ok());
  EXPECT_NE(sshd.log().find("Accepted password for wlcuser"), std::string::npos);
  c.value().close();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Closing ends the TCP connection without a DISCONNECT message.
  EXPECT_EQ(sshd.log().find("Received disconnect"), std::string::npos) << sshd.log();
}

// What reaches the controller: the program's lists, less the names that this libssh does not
// implement (mlkem768x25519-sha256, hmac-sha1-96), and a session channel's window and packet size.
// The host-key algorithms in the order OpenSSH's client offers them (the list holds an Ed25519
// key).
TEST(Login, OffersTheProgramsListsAndWindowOnTheWire) {
  TestSshd sshd(kAddr, {"LogLevel DEBUG3"});
  auto c = login(sshd);
  ASSERT_TRUE(c.ok()) << c.error().text;
  ASSERT_TRUE(c.value().openSession().ok());
  const std::string log = sshd.log();
  const size_t offer = log.find("peer client KEXINIT proposal");
  ASSERT_NE(offer, std::string::npos) << log;
  const auto field = [&](const std::string& name) {
    const size_t at = log.find(name + ": ", offer);
    if (at == std::string::npos) return std::string("<missing>");
    const size_t from = at + name.size() + 2;
    return log.substr(from, log.find(" [preauth]", from) - from);
  };
  EXPECT_EQ(field("KEX algorithms"),
            "curve25519-sha256,curve25519-sha256@libssh.org,ecdh-sha2-nistp256,"
            "ecdh-sha2-nistp384,ecdh-sha2-nistp521,diffie-hellman-group14-sha256,"
            "diffie-hellman-group14-sha1,ext-info-c,kex-strict-c-v00@openssh.com");
  EXPECT_EQ(field("host key algorithms"),
            "ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,"
            "rsa-sha2-512,rsa-sha2-256,ssh-rsa");
  const std::string ciphers =
      "aes128-gcm@openssh.com,aes256-gcm@openssh.com,chacha20-poly1305@openssh.com,aes128-ctr,"
      "aes192-ctr,aes256-ctr";
  EXPECT_EQ(field("ciphers ctos"), ciphers);
  EXPECT_EQ(field("ciphers stoc"), ciphers);
  const std::string macs =
      "hmac-sha2-256-etm@openssh.com,hmac-sha2-512-etm@openssh.com,hmac-sha2-256,hmac-sha2-512,"
      "hmac-sha1";
  EXPECT_EQ(field("MACs ctos"), macs);
  EXPECT_EQ(field("MACs stoc"), macs);
  EXPECT_EQ(field("compression ctos"), "none");
  EXPECT_NE(log.find("remote software version libssh_0.11.5"), std::string::npos) << log;
  const size_t open = log.find("server_input_channel_open: ctype session rchan ");
  ASSERT_NE(open, std::string::npos) << log;
  EXPECT_NE(log.find(" win 2097152 max 32768", open), std::string::npos) << log;
}

struct AuthCase {
  const char* name;
  std::vector<std::string> config;
  const char* user;
  const char* password;
  const char* error;     // "" for success
  const char* log_mark;  // must be in the sshd log
};

class Auth : public ::testing::TestWithParam<AuthCase> {};

TEST_P(Auth, FollowsNoneThenPassword) {
  const AuthCase& tc = GetParam();
  TestSshd sshd(kAddr, tc.config);
  auto c = login(sshd, tc.user, tc.password);
  if (std::string(tc.error).empty()) {
    EXPECT_TRUE(c.ok()) << c.error().text;
  } else {
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().text, tc.error);
  }
  EXPECT_NE(sshd.log().find(tc.log_mark), std::string::npos) << sshd.log();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Auth,
    ::testing::Values(
        AuthCase{"WrongPassword",
                 {},
                 kUser,
                 "wrong",
                 "ssh: handshake failed: ssh: unable to authenticate, attempted methods [none "
                 "password], no supported methods remain",
                 "Failed password for wlcuser"},
        AuthCase{"EmptyPasswordIsStillSent",
                 {},
                 kUser,
                 "",
                 "ssh: handshake failed: ssh: unable to authenticate, attempted methods [none "
                 "password], no supported methods remain",
                 "Failed password for wlcuser"},
        AuthCase{"PasswordNotOffered",
                 {"PasswordAuthentication no"},
                 kUser,
                 kPassword,
                 "ssh: handshake failed: ssh: unable to authenticate, attempted methods [none], "
                 "no supported methods remain",
                 "userauth-request for user wlcuser service ssh-connection method none"},
        AuthCase{"NoneAccepted", {}, kEmptyUser, "never-sent", "", "Accepted none for wlcempty"}),
    [](const auto& info) { return std::string(info.param.name); });

// Controllers that log in through a central AAA server often offer only keyboard-interactive.
TEST(Auth, KeyboardInteractiveWhenPasswordIsNotOffered) {
  TestSshd sshd(kAddr,
                {"PasswordAuthentication no", "KbdInteractiveAuthentication yes", "UsePAM yes"});
  auto c = login(sshd);
  ASSERT_TRUE(c.ok()) << c.error().text << "\n" << sshd.log();
  EXPECT_TRUE(runOnce(c.value(), "more flash:/none").status.ok());
  EXPECT_NE(sshd.log().find("Accepted keyboard-interactive/pam for wlcuser"), std::string::npos)
      << sshd.log();
  auto wrong = login(sshd, kUser, "wrong");
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().text,
            "ssh: handshake failed: ssh: unable to authenticate, attempted methods [none "
            "keyboard-interactive], no supported methods remain");
  EXPECT_TRUE(sshd.logsSoon("Failed keyboard-interactive/pam for wlcuser")) << sshd.log();
}

// Keyboard-interactive rounds that end the attempt: the scripted server logs every set of answers
// it received.
struct KbdCase {
  const char* name;
  const char* scenario;
  const char* answers;
};

class KeyboardInteractive : public ::testing::TestWithParam<KbdCase> {};

TEST_P(KeyboardInteractive, AttemptEndsWithoutThePasswordGivenAgain) {
  testing::ScriptedServer server("127.0.0.12", GetParam().scenario);
  auto c = connectToWLC(testing::loop(), "127.0.0.12", "admin", "pw", options(server.knownHosts()));
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().text,
            "ssh: handshake failed: ssh: unable to authenticate, attempted methods [none "
            "keyboard-interactive], no supported methods remain");
  const std::string log = server.log();
  const size_t answers = log.find("answers: ");
  EXPECT_EQ(answers == std::string::npos ? "" : log.substr(answers), GetParam().answers) << log;
}

INSTANTIATE_TEST_SUITE_P(Auth, KeyboardInteractive,
                         ::testing::Values(
                             // A round with no prompt gets its empty answer; the password goes
                             // once, not again when the server asks anew.
                             KbdCase{"AskedAgainAfterThePassword", "kbd-repeat",
                                     "answers: []\nanswers: [\"pw\"]\n"},
                             // Two prompts in one round: no answer at all.
                             KbdCase{"TwoPromptsInOneRound", "kbd-two-prompts", ""}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Auth, PasswordNotOfferedNeverSendsIt) {
  TestSshd sshd(kAddr, {"PasswordAuthentication no"});
  ASSERT_FALSE(login(sshd).ok());
  EXPECT_EQ(sshd.log().find("method password"), std::string::npos);
}

TEST(Auth, DisconnectDuringAuthenticationEndsTheAttempt) {
  TestSshd sshd(kAddr, {"MaxAuthTries 1"});
  // On a loaded machine the end of the TCP connection has once been seen before sshd's DISCONNECT
  // ("EOF"); a few attempts tell that race from a wrong text.
  std::string text = "ssh: handshake failed: EOF";
  for (int attempt = 0; attempt < 3 && text == "ssh: handshake failed: EOF"; ++attempt) {
    const auto start = std::chrono::steady_clock::now();
    auto c = login(sshd, kUser, "wrong");
    ASSERT_FALSE(c.ok());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    text = c.error().text;
  }
  EXPECT_EQ(text,
            "ssh: handshake failed: ssh: disconnect, reason 2: Too many authentication failures");
}

// ---- host key ---------------------------------------------------------------------------------

// What the cycle backs off from: a login or a host key refused is a refusal; a failure of the
// network is not.
TEST(Login, RefusalsAreToldFromFailuresOfTheNetwork) {
  TestSshd sshd(kAddr);
  const testing::ScratchDir scratch("wlctrace-refusals");
  testing::writeFile(scratch.path() + "/empty", "");
  const struct {
    const char* name;
    const char* address;
    std::string password;
    std::string known_hosts;
    bool refusal;
  } cases[] = {
      {"wrong password", kAddr, "wrong", sshd.knownHosts(), true},
      {"host key not listed", kAddr, kPassword, scratch.path() + "/empty", true},
      {"nothing listening", "127.0.0.47", kPassword, sshd.knownHosts(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = connectToWLC(testing::loop(), c.address, kUser, c.password, options(c.known_hosts));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().refusal, c.refusal) << r.error().text;
  }
}

TEST(HostKey, UnknownKeyFailsBeforeAnyAuthentication) {
  TestSshd sshd(kAddr);
  const std::string kh = sshd.dir() + "/empty_known_hosts";
  testing::writeFile(kh, "");
  auto c = connectToWLC(testing::loop(), kAddr, kUser, kPassword, options(kh));
  ASSERT_FALSE(c.ok());
  const std::string& e = c.error().text;
  EXPECT_EQ(e.rfind("ssh: handshake failed: knownhosts: key is unknown: 127.0.0.2 offered ", 0), 0u)
      << e;
  EXPECT_NE(e.find(" key SHA256:"), std::string::npos) << e;
  EXPECT_NE(e.find("add it to " + kh + " (wlctrace --keyscan 127.0.0.2 prints it)"),
            std::string::npos)
      << e;
  // The server never saw an authentication request, let alone a password.
  EXPECT_EQ(sshd.log().find("userauth-request"), std::string::npos) << sshd.log();
}

TEST(HostKey, ChangedKeyIsRefusedAsPossibleAttack) {
  TestSshd sshd(kAddr);
  const std::string kh = sshd.dir() + "/changed_known_hosts";
  testing::writeFile(kh, std::string(kAddr) + " " + sshd.foreignKey("ecdsa") + "\n" + kAddr + " " +
                             sshd.foreignKey("ed25519") + "\n");
  auto c = connectToWLC(testing::loop(), kAddr, kUser, kPassword, options(kh));
  ASSERT_FALSE(c.ok());
  const std::string& e = c.error().text;
  EXPECT_EQ(e.rfind("ssh: handshake failed: knownhosts: key mismatch: 127.0.0.2 offered ", 0), 0u)
      << e;
  EXPECT_NE(e.find("attack"), std::string::npos) << e;
  EXPECT_EQ(sshd.log().find("userauth-request"), std::string::npos) << sshd.log();
}

TEST(HostKey, OnlyKeysOfOtherTypesListedIsAnUnknownKey) {
  TestSshd sshd(kAddr);
  const std::string kh = sshd.dir() + "/rsa_known_hosts";
  testing::writeFile(kh, std::string(kAddr) + " " + sshd.foreignKey("rsa") + "\n");
  auto c = connectToWLC(testing::loop(), kAddr, kUser, kPassword, options(kh));
  ASSERT_FALSE(c.ok());
  const std::string& e = c.error().text;
  EXPECT_EQ(e.rfind("ssh: handshake failed: knownhosts: key is unknown: 127.0.0.2 offered "
                    "ssh-ed25519 key SHA256:",
                    0),
            0u)
      << e;
  EXPECT_NE(e.find("; " + kh +
                   " lists only keys of other types for this host (ssh-rsa); if this "
                   "key is the controller's, add it to " +
                   kh + " (wlctrace --keyscan 127.0.0.2 prints it)"),
            std::string::npos)
      << e;
  EXPECT_EQ(e.find("attack"), std::string::npos) << e;
  EXPECT_EQ(sshd.log().find("userauth-request"), std::string::npos) << sshd.log();
}

// Shell commands that rewrite the list $KH as Windows tools save text.
constexpr const char* kToCrlf = "sed -i 's/$/\\r/' $KH";
constexpr const char* kAddBom = "{ printf '\\357\\273\\277'; cat $KH; } >$KH.n && mv $KH.n $KH";
constexpr const char* kToUtf16 =
    "{ printf '\\377\\376'; iconv -f UTF-8 -t UTF-16LE $KH; } >$KH.n && mv $KH.n $KH";

struct KnownHostsForm {
  const char* name;
  const char* prepare;  // shell command on the file $KH, "" for none
  std::vector<std::string> types;
  const char* host_field;  // replaces the address in the lines
};

class KnownHostsForms : public ::testing::TestWithParam<KnownHostsForm> {};

TEST_P(KnownHostsForms, AreAccepted) {
  const KnownHostsForm& f = GetParam();
  TestSshd sshd(kAddr);
  std::string content = testing::readFile(sshd.knownHosts(f.types));
  for (size_t at; (at = content.find(kAddr)) != std::string::npos;) {
    content.replace(at, std::string(kAddr).size(), "@HOST@");
  }
  for (size_t at; (at = content.find("@HOST@")) != std::string::npos;) {
    content.replace(at, 6, f.host_field);
  }
  const std::string kh = sshd.dir() + "/kh";
  testing::writeFile(kh, content);
  if (*f.prepare != '\0') {
    ASSERT_EQ(testing::run("KH=" + kh + "; " + f.prepare), 0);
  }
  auto c = connectToWLC(testing::loop(), kAddr, kUser, kPassword, options(kh));
  EXPECT_TRUE(c.ok()) << c.error().text;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KnownHostsForms,
    ::testing::Values(
        // Listed only under a key type that ranks below the server's first one.
        KnownHostsForm{"OnlyEd25519", "", {"ed25519"}, "127.0.0.2"},
        KnownHostsForm{"OnlyEcdsa", "", {"ecdsa"}, "127.0.0.2"},
        // As Windows tools save a list: CRLF line ends, a UTF-8 byte-order mark before the first
        // line (which OpenSSH would take as part of the host field). The forms OpenSSH reads too
        // are compared with it in known_hosts_test.cpp.
        KnownHostsForm{"CrlfLineEnds", kToCrlf, {"ed25519"}, "127.0.0.2"},
        KnownHostsForm{"ByteOrderMark", kAddBom, {"ecdsa"}, "127.0.0.2"},
        KnownHostsForm{"ByteOrderMarkAndCrlf",
                       "sed -i 's/$/\\r/' $KH && { printf '\\357\\273\\277'; cat $KH; } >$KH.n && "
                       "mv $KH.n $KH",
                       {"ed25519", "ecdsa"},
                       "127.0.0.2"}),
    [](const auto& info) { return std::string(info.param.name); });

// A list the program cannot use: the refusal says why, and no password leaves.
struct UnusableList {
  const char* name;
  const char* prepare;  // shell command on the file $KH
  bool as_test_user;    // root reads any file: the login runs as the test user
  const char* why;      // after "ssh: handshake failed: knownhosts: ", with @KH@ for the list
};

class UnusableLists : public ::testing::TestWithParam<UnusableList> {};

// The login's failure text, by the test user when asked (in a child process).
std::string failedLogin(const std::string& kh, bool as_test_user) {
  if (!as_test_user) {
    auto c = connectToWLC(testing::loop(), kAddr, kUser, kPassword, options(kh));
    return c.ok() ? "<connected>" : c.error().text;
  }
  return testing::inChild(
             [&](std::string& text) {
               text = failedLogin(kh, false);
               return 0;
             },
             kUser)
      .text;
}

TEST_P(UnusableLists, SayWhy) {
  const UnusableList& u = GetParam();
  TestSshd sshd(kAddr);
  const std::string kh = sshd.dir() + "/kh";
  testing::writeFile(kh, testing::readFile(sshd.knownHosts()));
  ASSERT_EQ(testing::run("KH=" + kh + "; " + u.prepare), 0);
  std::string why = u.why;
  for (size_t at; (at = why.find("@KH@")) != std::string::npos;) why.replace(at, 4, kh);
  EXPECT_EQ(failedLogin(kh, u.as_test_user), "ssh: handshake failed: knownhosts: " + why);
  EXPECT_EQ(sshd.log().find("userauth-request"), std::string::npos) << sshd.log();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnusableLists,
    ::testing::Values(
        UnusableList{"Missing", "rm $KH", false,
                     "@KH@ does not exist, so no controller's key is known; wlctrace "
                     "--add-host-key 127.0.0.2 creates it with the controller's keys"},
        UnusableList{"Unreadable", "chmod 000 $KH", true, "cannot read @KH@: permission denied"},
        UnusableList{"ADirectory", "rm $KH && mkdir $KH", false,
                     "cannot read @KH@: is a directory"},
        // Refused before anything is read: neither waits for a writer nor reads without end.
        UnusableList{"AFifo", "rm $KH && mkfifo $KH", false,
                     "cannot read @KH@: it is a FIFO, not a file"},
        UnusableList{"ADevice", "rm $KH && ln -s /dev/zero $KH", false,
                     "cannot read @KH@: it is a device, not a file"},
        UnusableList{"TooLarge", "truncate -s 67108865 $KH", false,
                     "@KH@ is 67108865 bytes, more than a known-hosts list holds"},
        // UTF-16 lines that PowerShell 5.1's >> appended to an ASCII list: the line they start on.
        UnusableList{"Utf16Appended",
                     "printf '# two\\n' >>$KH && printf 'h k\\r\\n' | iconv -t UTF-16LE >>$KH",
                     false,
                     "@KH@ holds UTF-16 text from line 4 on; delete those lines and add the key "
                     "with wlctrace --add-host-key 127.0.0.2"},
        // As Windows PowerShell 5.1 writes with >>: UTF-16LE with a byte-order mark.
        UnusableList{"Utf16", kToUtf16, false,
                     "@KH@ is UTF-16 text (as Windows PowerShell 5.1 writes it with >>), which "
                     "this program cannot read; save it as UTF-8 or ASCII, for example in "
                     "PowerShell: (Get-Content '@KH@') | Set-Content -Encoding ascii '@KH@'"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HostKey, PathWithPercentAndTildeNamesTheGivenFile) {
  TestSshd sshd(kAddr);
  const std::string dir = sshd.dir() + "/~a%d";
  ASSERT_EQ(testing::run("mkdir -p '" + dir + "'"), 0);
  testing::writeFile(dir + "/kh%h", testing::readFile(sshd.knownHosts()));
  auto c = connectToWLC(testing::loop(), kAddr, kUser, kPassword, options(dir + "/kh%h"));
  EXPECT_TRUE(c.ok()) << c.error().text;
}

TEST(HostKey, Ipv6InBrackets) {
  TestSshd sshd(kAddr, {"ListenAddress [::1]:22"});
  const std::string kh = sshd.dir() + "/kh6";
  std::string content = testing::readFile(sshd.knownHosts({"ed25519"}));
  content.replace(0, std::string(kAddr).size(), "::1");
  testing::writeFile(kh, content);
  auto c = connectToWLC(testing::loop(), "[::1]", kUser, kPassword, options(kh));
  ASSERT_TRUE(c.ok()) << c.error().text;
  EXPECT_TRUE(runOnce(c.value(), "more flash:/none").status.ok());
}

// ---- dialling and negotiation -------------------------------------------------------------------

struct DialCase {
  const char* host;
  const char* error;  // exact, or a prefix when it ends in "*"
};

class Dial : public ::testing::TestWithParam<DialCase> {};

TEST_P(Dial, FailsWithTheNetworkText) {
  const DialCase& tc = GetParam();
  ConnectOptions o = options("/dev/null");
  o.limits.connect = std::chrono::seconds(5);
  auto c = connectToWLC(testing::loop(), tc.host, kUser, kPassword, o);
  ASSERT_FALSE(c.ok());
  std::string want = tc.error;
  if (want.back() == '*') {
    want.pop_back();
    EXPECT_EQ(c.error().text.rfind(want, 0), 0u) << c.error().text;
  } else {
    EXPECT_EQ(c.error().text, want);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Dial,
    ::testing::Values(DialCase{"127.0.0.250",
                               "dial tcp 127.0.0.250:22: connect: connection refused"},
                      DialCase{"::1", "dial tcp: address ::1:22: too many colons in address"},
                      DialCase{"127.0.0.2:2222",
                               "dial tcp: address 127.0.0.2:2222:22: too many colons in address"},
                      DialCase{"nohost.invalid", "dial tcp: lookup nohost.invalid: *"}));

size_t openDescriptors();

// Checked before dialling: nothing listens on the address, so a dial would fail otherwise.
TEST(Dial, NamesTheSshLibraryRefusesFailAtOnceNamingTheValue) {
  constexpr const char* kNobody = "127.0.0.250";
  struct Case {
    const char* host;
    const char* user;
    const char* error;
  };
  const Case cases[] = {
      {"wlc_1.lab", kUser,
       "ssh: the SSH library refuses the host name \"wlc_1.lab\" ('_' is not allowed in a host "
       "name), so the known-hosts lookup cannot use it; enter the controller's IP address instead"},
      {"-wlc.lab", kUser,
       "ssh: the SSH library refuses the host name \"-wlc.lab\" (a label starts or ends with '-'), "
       "so the known-hosts lookup cannot use it; enter the controller's IP address instead"},
      {"wlc-.lab", kUser,
       "ssh: the SSH library refuses the host name \"wlc-.lab\" (a label starts or ends with '-'), "
       "so the known-hosts lookup cannot use it; enter the controller's IP address instead"},
      {kNobody, "", "ssh: the SSH library refuses the user name \"\" (it is empty)"},
      {kNobody, "-oProxyCommand",
       "ssh: the SSH library refuses the user name \"-oProxyCommand\" "
       "(it starts with '-')"},
      {kNobody, "a;b",
       "ssh: the SSH library refuses the user name \"a;b\" (';' is not allowed in it)"},
  };
  const size_t before = openDescriptors();
  for (int round = 0; round < 20; ++round) {
    for (const Case& tc : cases) {
      const auto start = std::chrono::steady_clock::now();
      auto c = connectToWLC(testing::loop(), tc.host, tc.user, kPassword, options("/dev/null"));
      ASSERT_FALSE(c.ok()) << tc.host << " " << tc.user;
      EXPECT_EQ(c.error().text, tc.error);
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    }
  }
  EXPECT_EQ(openDescriptors(), before);
}

TEST(Negotiation, NoCommonCipherNamesBothLists) {
  TestSshd sshd(kAddr, {"Ciphers aes128-cbc"});
  const std::string want =
      "ssh: handshake failed: ssh: no common algorithm for client to server cipher; we offered: "
      "[aes128-gcm@openssh.com aes256-gcm@openssh.com chacha20-poly1305@openssh.com aes128-ctr "
      "aes192-ctr aes256-ctr], peer offered: [aes128-cbc]";
  // sshd closes the connection as soon as it sees no match; now and then that end reaches libssh
  // before sshd's offer does, and the attempt ends in plain EOF. Never anything else.
  bool named = false;
  for (int attempt = 0; attempt < 5 && !named; ++attempt) {
    auto c = login(sshd);
    ASSERT_FALSE(c.ok());
    if (c.error().text != "ssh: handshake failed: EOF") {
      EXPECT_EQ(c.error().text, want);
      named = true;
    }
  }
  EXPECT_TRUE(named);
}

// ---- channels and runs --------------------------------------------------------------------------

TEST(Channel, RefusedSessionChannel) {
  TestSshd sshd(kAddr, {"MaxSessions 0"});
  auto c = login(sshd);
  ASSERT_TRUE(c.ok()) << c.error().text;
  auto ch = c.value().openSession();
  ASSERT_FALSE(ch.ok());
  EXPECT_EQ(ch.error().text, "ssh: rejected: connect failed (open failed)");
}

struct RunCase {
  const char* name;
  const char* command;
  const char* mode_cmd;
  const char* mode;
  const char* output;  // "<absent>" when no buffer
  const char* error;   // "" for success
};

class Runs : public ::testing::TestWithParam<RunCase> {};

TEST_P(Runs, GiveOutputAndOutcome) {
  const RunCase& tc = GetParam();
  TestSshd sshd(kAddr);
  testing::writeFile(sshd.flash() + "/t", "0123456789abcdef");
  if (*tc.mode != '\0') sshd.setMode(tc.mode_cmd, tc.mode);
  auto c = login(sshd);
  ASSERT_TRUE(c.ok()) << c.error().text;
  RunOutput r = runOnce(c.value(), tc.command);
  EXPECT_EQ(outputOf(r), tc.output);
  expectStatus(r.status, tc.error);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Runs,
    ::testing::Values(RunCase{"Success", "more flash:/t", "", "", "0123456789abcdef", ""},
                      RunCase{"NoOutputIsAbsent", "more flash:/t", "more", "empty", "<absent>", ""},
                      RunCase{"OutputThenExit1", "more flash:/t", "more", "partial-fail",
                              "0123456789", "Process exited with status 1"},
                      RunCase{"StdoutAndStderrInArrivalOrder", "more flash:/t", "more",
                              "interleave", "out1\nerr1\nout2\n", ""},
                      RunCase{"KilledBySignal",
                              "debug wireless mac m to-file flash:/t level debug monitor-time 0",
                              "trace", "kill", "<absent>",
                              "Process exited with status 137 from signal KILL"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Channel, ConnectionDroppedMidOutputIsMissingExitReport) {
  TestSshd sshd(kAddr);
  testing::run("head -c 3000000 /dev/urandom > " + sshd.flash() + "/big");
  sshd.setMode("more", "drop");
  auto c = login(sshd);
  ASSERT_TRUE(c.ok()) << c.error().text;
  RunOutput r = runOnce(c.value(), "more flash:/big");
  ASSERT_FALSE(r.status.ok());
  EXPECT_EQ(r.status.error().text, kMissingExitReport);
  // The connection is gone: the next channel fails instead of hanging.
  EXPECT_FALSE(c.value().openSession().ok());
}

TEST(Channel, SilentControllerFailsTheRunAfterTheStallLimit) {
  TestSshd sshd(kAddr);
  sshd.setMode("more", "stall");
  ConnectOptions o = options(sshd.knownHosts());
  o.limits.stall = std::chrono::seconds(1);
  auto c = connectToWLC(testing::loop(), kAddr, kUser, kPassword, o);
  ASSERT_TRUE(c.ok()) << c.error().text;
  const auto start = std::chrono::steady_clock::now();
  RunOutput r = runOnce(c.value(), "more flash:/t");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  ASSERT_FALSE(r.status.ok());
  EXPECT_EQ(r.status.error().text, "read tcp 127.0.0.2:22: i/o timeout");
}

// Time the program spends blocked on its own side (here in the output's taker, as on a stopped
// terminal or a slow FIFO) is not the controller's silence: what came meanwhile is read, and the
// run succeeds although the block outlasted the limit.
TEST(Channel, TimeSpentOutsideTheWaitIsNotSilence) {
  TestSshd sshd(kAddr);
  sshd.setMode("more", "interleave");  // three pieces 0.3 s apart
  ConnectOptions o = options(sshd.knownHosts());
  o.limits.stall = std::chrono::seconds(1);
  auto c = connectToWLC(testing::loop(), kAddr, kUser, kPassword, o);
  ASSERT_TRUE(c.ok()) << c.error().text;
  auto ch = c.value().openSession();
  ASSERT_TRUE(ch.ok()) << ch.error().text;
  std::string got;
  const OutputSink sink = [&](std::string_view bytes) {
    if (got.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    got.append(bytes);
    return true;
  };
  const RunOutput r = ch.value().runStreamed("more flash:/t", sink);
  EXPECT_TRUE(r.status.ok()) << r.status.error().text;
  EXPECT_EQ(got, "out1\nerr1\nout2\n");
}

// Runs at once with one place between them: a run silent for a second gives its place back, and
// takes one again before it reads on, while the controller sends more than a window meanwhile. No
// run ever receives without a place, and every byte arrives.
TEST(Together, RunsReceiveOnlyWithAPlace) {
  TestSshd sshd(kAddr);
  sshd.setMode("more", "trickle-big");
  std::string trace;
  for (int i = 0; trace.size() < 4 * 1048576; ++i) trace += "line " + std::to_string(i) + "\n";
  trace.resize(4 * 1048576);
  for (const char* f : {"a", "b", "c"}) testing::writeFile(sshd.flash() + "/" + f, trace);
  auto c = login(sshd);
  ASSERT_TRUE(c.ok()) << c.error().text;
  std::set<size_t> placed;
  std::vector<std::string> got(3);
  size_t without_place = 0;
  std::vector<StreamedCommand> commands;
  for (size_t i = 0; i < 3; ++i) {
    commands.push_back({std::string("more flash:/") + "abc"[i], [&, i](std::string_view bytes) {
                          if (placed.count(i) == 0) ++without_place;
                          got[i].append(bytes);
                          return true;
                        }});
  }
  TogetherHooks hooks;
  size_t retaken = 0, started = 0;
  hooks.may_start = [&](size_t i) {
    if (!placed.empty()) return false;
    placed.insert(i);
    ++retaken;
    return true;
  };
  hooks.done_one = [&](size_t i) { placed.erase(i); };
  hooks.started = [&](size_t) { ++started; };
  std::vector<std::string> ends;
  hooks.ended = [&](size_t i, bool, RunOutput run) {
    ends.push_back(std::to_string(i) + (run.status.ok() ? " ok" : " " + run.status.error().text));
  };
  c.value().runStreamedTogether(commands, 4, hooks);
  EXPECT_EQ(std::set<std::string>(ends.begin(), ends.end()),
            (std::set<std::string>{"0 ok", "1 ok", "2 ok"}));
  EXPECT_EQ(without_place, 0u) << "pieces received without a place";
  EXPECT_GT(retaken, started) << "no run took a place again";
  EXPECT_TRUE(placed.empty());
  for (size_t i = 0; i < 3; ++i)
    EXPECT_TRUE(got[i] == trace) << "run " << i << " got " << got[i].size();
}

// A controller that stays silent in a run costs nothing while the program waits for it: the wait
// sleeps in the event loop; it does not spin.
TEST(Channel, WaitingOnASilentControllerCostsNoCpu) {
  TestSshd sshd(kAddr);
  sshd.setMode("more", "slow");  // 5 s of silence, then "done"
  auto c = login(sshd);
  ASSERT_TRUE(c.ok()) << c.error().text;
  const auto cpu = [] {
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    return r.ru_utime.tv_sec + r.ru_stime.tv_sec + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
  };
  const double before = cpu();
  RunOutput r = runOnce(c.value(), "more flash:/t");
  EXPECT_EQ(outputOf(r), "done\n");
  EXPECT_LT(cpu() - before, 0.5) << "the wait spun";
}

TEST(Connection, SurvivesKeepalivesWhileIdle) {
  TestSshd sshd(kAddr, {"ClientAliveInterval 1", "ClientAliveCountMax 2"});
  auto c = login(sshd);
  ASSERT_TRUE(c.ok()) << c.error().text;
  testing::loop().serviceFor(4);  // the trace wait
  RunOutput r = runOnce(c.value(), "more flash:/none");
  EXPECT_TRUE(r.status.ok()) << r.status.error().text;
  EXPECT_EQ(sshd.log().find("not responding"), std::string::npos) << sshd.log();
}

TEST(Connection, IdleOneIsServicedWhileAnotherWorks) {
  TestSshd sshd(kAddr, {"ClientAliveInterval 1", "ClientAliveCountMax 2"});
  sshd.setMode("more", "slow");  // 5 seconds of silence before its output
  auto idle = login(sshd);
  auto busy = login(sshd);
  ASSERT_TRUE(idle.ok() && busy.ok());
  EXPECT_TRUE(runOnce(busy.value(), "more flash:/none").status.ok());
  sshd.setMode("more", "normal");
  RunOutput r = runOnce(idle.value(), "more flash:/none");
  EXPECT_TRUE(r.status.ok()) << r.status.error().text;
  EXPECT_EQ(sshd.log().find("not responding"), std::string::npos) << sshd.log();
}

TEST(Connection, LargeOutputAcrossRekeys) {
  TestSshd sshd(kAddr, {"RekeyLimit 256K"});
  testing::run("head -c 4000000 /dev/urandom > " + sshd.flash() + "/big");
  auto c = login(sshd);
  ASSERT_TRUE(c.ok()) << c.error().text;
  RunOutput r = runOnce(c.value(), "more flash:/big");
  ASSERT_TRUE(r.status.ok()) << r.status.error().text;
  EXPECT_TRUE(r.output && r.output->toString() == testing::readFile(sshd.flash() + "/big"));
}

size_t openDescriptors() {
  size_t n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (readdir(d) != nullptr) ++n;
  closedir(d);
  return n;
}

TEST(Connection, LeavesNoDescriptorsBehind) {
  TestSshd sshd(kAddr);
  { auto warm = login(sshd); }
  const size_t before = openDescriptors();
  for (int i = 0; i < 10; ++i) {
    auto c = login(sshd);
    ASSERT_TRUE(c.ok());
    EXPECT_TRUE(runOnce(c.value(), "more flash:/x").status.ok());
    auto failed = login(sshd, kUser, "wrong");
  }
  EXPECT_EQ(openDescriptors(), before);
}

// ---- what sshd cannot do: the scripted server
// ----------------------------------------------------

constexpr const char* kScripted = "127.0.0.12";

struct ScriptedCase {
  const char* name;
  const char* scenario;
  const char* connect_error;  // "" when the login succeeds
  const char* output;         // of "show x", "<absent>" when no buffer
  const char* run_error;      // "" for success
};

class Scripted : public ::testing::TestWithParam<ScriptedCase> {};

TEST_P(Scripted, Behaves) {
  const ScriptedCase& tc = GetParam();
  testing::ScriptedServer server(kScripted, tc.scenario);
  const auto start = std::chrono::steady_clock::now();
  auto c = connectToWLC(testing::loop(), kScripted, "admin", "pw", options(server.knownHosts()));
  if (*tc.connect_error != '\0') {
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().text, tc.connect_error);
    return;
  }
  ASSERT_TRUE(c.ok()) << c.error().text;
  RunOutput r = runOnce(c.value(), "show x");
  EXPECT_EQ(outputOf(r), tc.output);
  expectStatus(r.status, tc.run_error);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << "a step hung";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Scripted,
    ::testing::Values(
        ScriptedCase{"LinesBeforeIdentification", "preident-ok", "", "ok\n", ""},
        ScriptedCase{"LinesBeforeIdentificationOverflow", "preident-overflow",
                     "ssh: handshake failed: ssh: overflow reading version string", "", ""},
        ScriptedCase{"OneLongLineBeforeIdentification", "preident-longline",
                     "ssh: handshake failed: ssh: overflow reading version string", "", ""},
        ScriptedCase{"ExecRefused", "exec-refused", "", "<absent>", "ssh: command show x failed"},
        ScriptedCase{"ExecRefusedAsTheConnectionEnds", "refused-then-gone", "", "<absent>",
                     "ssh: command show x failed"},
        ScriptedCase{"ClosedWithoutExitReport", "no-exit-report", "", "partial",
                     "wait: remote command exited without exit status or exit signal"},
        ScriptedCase{"ExitSignalWithMessage", "signal-message", "", "x",
                     "Process exited with status 137 from signal KILL. Reason was: out of memory"},
        // Acceptance, output, exit status and close arrive together with the TCP connection's end.
        ScriptedCase{"CompleteAsTheConnectionEnds", "all-at-once", "", "ok\n", ""},
        ScriptedCase{"ChannelClosedInsteadOfAnswer", "close-instead", "", "<absent>", "EOF"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Scripted, ControllerOpenedChannelIsRefused) {
  testing::ScriptedServer server(kScripted, "forward-out");
  auto c = connectToWLC(testing::loop(), kScripted, "admin", "pw", options(server.knownHosts()));
  ASSERT_TRUE(c.ok()) << c.error().text;
  EXPECT_TRUE(runOnce(c.value(), "show x").status.ok());
  for (int i = 0; i < 100 && server.log().find("controller-opened") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_NE(server.log().find("controller-opened channel: refused reason 1"), std::string::npos)
      << server.log();
}

// The controller's DISCONNECT and the end of the connection, arriving in one read: the operator
// reads the controller's reason every time, never the end that followed it.
TEST(Scripted, DisconnectWithTheConnectionsEndIsReported) {
  testing::ScriptedServer server(kScripted, "disconnect-at-once");
  for (int attempt = 0; attempt < 20; ++attempt) {
    auto c = connectToWLC(testing::loop(), kScripted, "admin", "pw", options(server.knownHosts()));
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().text, "ssh: handshake failed: ssh: disconnect, reason 2: ")
        << "attempt " << attempt;
  }
}

TEST(Scripted, PlainRunCompleteAsTheConnectionEnds) {
  testing::ScriptedServer server(kScripted, "all-at-once");
  auto c = connectToWLC(testing::loop(), kScripted, "admin", "pw", options(server.knownHosts()));
  ASSERT_TRUE(c.ok()) << c.error().text;
  auto ch = c.value().openSession();
  ASSERT_TRUE(ch.ok());
  expectStatus(
      ch.value().runPlain("debug wireless mac m to-file flash:/t level debug monitor-time 1"), "");
}

// A refused display leaves its channel open on the controller; its late output and close arrive
// while the delete runs on the same connection. They must not reach the channel we gave up.
// The iteration's first connection ends (the controller resets or closes its idle session) while
// the second one works: during a slow local append, or during the second login. The second
// connection carries on; the first one's end is noticed quietly.
class FirstConnectionEnds : public ::testing::TestWithParam<const char*> {};

TEST_P(FirstConnectionEnds, SecondConnectionCarriesOn) {
  testing::ScriptedServer server(kScripted, GetParam());
  const ConnectOptions opts = options(server.knownHosts());
  auto client = connectToWLC(testing::loop(), kScripted, "admin", "pw", opts);
  ASSERT_TRUE(client.ok()) << client.error().text;
  {
    auto trace = client.value().openSession();
    ASSERT_TRUE(trace.ok()) << trace.error().text;
    EXPECT_TRUE(trace.value().runPlain("debug x").ok());
  }
  auto client2 = connectToWLC(testing::loop(), kScripted, "admin", "pw", opts);
  ASSERT_TRUE(client2.ok()) << client2.error().text;
  std::ostringstream out;
  const testing::ScratchDir scratch("wlctrace-ctl");
  const std::string local = scratch.path() + "/t";
  EXPECT_EQ(tracefile::downloadFile(client2.value(), local, out), tracefile::Download::kAppended)
      << out.str();
  EXPECT_EQ(testing::readFile(local), "ok\n");
  // A slow local file: nothing services the connections meanwhile, and the first one ends.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  tracefile::deleteFile(client2.value(), "t", out);
  EXPECT_EQ(out.str(), "Delete output: ok\n\n");
  EXPECT_NE(server.log().find("first connection ended"), std::string::npos) << server.log();
  EXPECT_NE(server.log().find("exec delete flash:/t"), std::string::npos) << server.log();
}

INSTANTIATE_TEST_SUITE_P(Cases, FirstConnectionEnds,
                         ::testing::Values("first-reset", "first-close", "first-reset-at-login",
                                           "first-close-at-login"));

TEST(Scripted, LateMessagesOnAGivenUpChannelLeaveTheNextRunAlone) {
  testing::ScriptedServer server(kScripted, "refuse-display");
  auto c = connectToWLC(testing::loop(), kScripted, "admin", "pw", options(server.knownHosts()));
  ASSERT_TRUE(c.ok()) << c.error().text;
  std::ostringstream out;
  EXPECT_EQ(tracefile::downloadFile(c.value(), "t", out), tracefile::Download::kDisplayFailed);
  tracefile::deleteFile(c.value(), "t", out);
  EXPECT_EQ(out.str(),
            "Failed to download file:  ssh: command more flash:/t failed\n"
            "Delete output: deleted\n\n");
  EXPECT_TRUE(runOnce(c.value(), "show x").status.ok());
}

}  // namespace
}  // namespace wlctrace::controller
