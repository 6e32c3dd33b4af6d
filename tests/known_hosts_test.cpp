// Trust decided as OpenSSH's client decides it: each list is put to `ssh` and to the program
// against the same test sshd, and the program must go on to authenticate exactly when `ssh` does.
// Then the host field's matching on its own, and --add-host-key's rewriting of the list.
#include "controller/known_hosts.h"

#include <gtest/gtest.h>
#include <netdb.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

#include "app/add_host_key.h"
#include "controller/connection.h"
#include "support/test_sshd.h"

namespace wlctrace::controller {
namespace {

using testing::TestSshd;

// LOCALHOST must reach the test sshd, so it listens where localhost resolves.
constexpr const char* kAddr = "127.0.0.1";

bool localhostHasIpv6() {
  addrinfo hints{};
  hints.ai_family = AF_INET6;
  addrinfo* res = nullptr;
  const bool found = getaddrinfo("localhost", nullptr, &hints, &res) == 0;
  if (res != nullptr) freeaddrinfo(res);
  return found;
}

std::unique_ptr<TestSshd> startSshd(const std::vector<std::string>& types) {
  std::vector<std::string> extra;
  if (localhostHasIpv6()) extra.push_back("ListenAddress [::1]:22");
  return std::make_unique<TestSshd>(kAddr, extra, types);
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// ---- OpenSSH as the oracle ---------------------------------------------------------------------

struct OracleRow {
  const char* name;
  std::vector<std::string> types;  // the only host keys the sshd offers
  // The list: @K@ is the sshd's key of the first type ("type base64"), @K2@ of the second, @F@ a
  // key of the first type that the sshd does not have.
  std::string list;
  bool openssh_trusts;               // what OpenSSH does with it, as the row states it
  const char* dial = kAddr;          // the name both clients dial
  const char* prepare = "";          // shell command on the list $KH, run after it is written
  const char* program_refusal = "";  // a text the program's refusal holds
};

class Oracle : public ::testing::TestWithParam<OracleRow> {};

TEST_P(Oracle, TheProgramTrustsExactlyWhatOpenSshTrusts) {
  const OracleRow& row = GetParam();
  const auto sshd = startSshd(row.types);
  std::string list = replaced(row.list, "@K@", sshd->publicKey(row.types[0]));
  if (row.types.size() > 1) list = replaced(list, "@K2@", sshd->publicKey(row.types[1]));
  list = replaced(list, "@F@", sshd->foreignKey(row.types[0]));
  const std::string kh = sshd->dir() + "/known_hosts";
  testing::writeFile(kh, list);
  if (*row.prepare != '\0') {
    ASSERT_EQ(testing::run("KH=" + kh + "; " + row.prepare), 0);
  }

  // The program first: sshd's log then shows whether it asked to authenticate.
  auto c = connectToWLC(testing::loop(), row.dial, testing::kUser, testing::kPassword,
                        ConnectOptions{kh, {}});
  const bool program_trusts = c.ok();
  if (!c.ok()) {
    EXPECT_EQ(c.error().text.rfind("ssh: handshake failed: knownhosts: ", 0), 0u) << c.error().text;
    EXPECT_NE(c.error().text.find(row.program_refusal), std::string::npos) << c.error().text;
    EXPECT_EQ(sshd->log().find("userauth-request"), std::string::npos)
        << "the program went on to authenticate";
  }
  c = Error{""};

  const std::string ssh = testing::capture(
      "ssh -F none -o BatchMode=yes -o StrictHostKeyChecking=yes -o UserKnownHostsFile=" + kh +
      " -o GlobalKnownHostsFile=/dev/null -o CheckHostIP=no -o UpdateHostKeys=no"
      " -o ConnectTimeout=10 -o PubkeyAuthentication=no -l " +
      testing::kUser + " " + row.dial + " true 2>&1 </dev/null");
  const bool ssh_authenticated = ssh.find("Permission denied") != std::string::npos;
  const bool ssh_refused = ssh.find("Host key verification failed.") != std::string::npos;
  ASSERT_NE(ssh_authenticated, ssh_refused) << "no verdict from ssh: " << ssh;
  ASSERT_EQ(ssh_authenticated, row.openssh_trusts) << "OpenSSH's verdict is not the row's: " << ssh;
  EXPECT_EQ(program_trusts, ssh_authenticated) << list;
}

const char* kRevoked = "key is revoked: 127.0.0.1 offered ssh-ed25519 key SHA256:";

INSTANTIATE_TEST_SUITE_P(
    Lists, Oracle,
    ::testing::Values(
        OracleRow{"Plain", {"ed25519"}, "127.0.0.1 @K@\n", true},
        OracleRow{"RevokedForEveryHost",
                  {"ed25519"},
                  "@revoked * @K@\n127.0.0.1 @K@\n",
                  false,
                  kAddr,
                  "",
                  kRevoked},
        OracleRow{"RevokedForTheHost",
                  {"ed25519"},
                  "127.0.0.1 @K@\n@revoked 127.0.0.1 @K@\n",
                  false,
                  kAddr,
                  "",
                  kRevoked},
        OracleRow{"NegatedHostFirst", {"ed25519"}, "!127.0.0.1,* @K@\n", false},
        OracleRow{"NegatedHostLast", {"ed25519"}, "*,!127.0.0.1 @K@\n", false},
        OracleRow{"Tabs", {"ed25519"}, "127.0.0.1 @K@\n", true, kAddr, "sed -i 's/ /\\t\\t/g' $KH"},
        OracleRow{"CapitalsTyped", {"ed25519"}, "localhost @K@\n", true, "LOCALHOST"},
        OracleRow{"CapitalsListed", {"ed25519"}, "LocalHost @K@\n", true, "localhost"},
        OracleRow{"Hashed",
                  {"ed25519"},
                  "127.0.0.1 @K@\n",
                  true,
                  kAddr,
                  "ssh-keygen -q -H -f $KH >/dev/null 2>&1"},
        OracleRow{"QuestionMark", {"ed25519"}, "127.0.0.? @K@\n", true},
        OracleRow{"Star", {"ed25519"}, "127.*.1 @K@\n", true},
        OracleRow{"BracketedPort22", {"ed25519"}, "[127.0.0.1]:22 @K@\n", false},
        OracleRow{"BracketedPort2222", {"ed25519"}, "[127.0.0.1]:2222 @K@\n", false},
        OracleRow{"NegatedOtherHost", {"ed25519"}, "10.1.2.3,127.0.0.1,!10.9.9.9 @K@\n", true},
        OracleRow{"TwoKeyTypes", {"ecdsa", "ed25519"}, "127.0.0.1 @K2@\n127.0.0.1 @K@\n", true},
        OracleRow{"ListedForAnotherHostOnly", {"ed25519"}, "10.9.9.9 @K@\n", false},
        OracleRow{
            "AnotherKeyRevoked", {"ed25519"}, "@revoked 127.0.0.1 @F@\n127.0.0.1 @K@\n", true},
        OracleRow{"CertAuthorityLineAlone", {"ed25519"}, "@cert-authority 127.0.0.1 @K@\n", false},
        OracleRow{"UnknownMarker", {"ed25519"}, "@trusted 127.0.0.1 @K@\n", false},
        OracleRow{"KeyUnderAnotherTypeName",
                  {"ed25519"},
                  "127.0.0.1 @K@\n",
                  false,
                  kAddr,
                  "sed -i 's/ssh-ed25519/ssh-rsa/' $KH"},
        OracleRow{
            "CommentsAndBlankLines", {"ed25519"}, "# a comment\n\n  \t\n  127.0.0.1 @K@\n", true},
        OracleRow{"CrlfLineEnds", {"ed25519"}, "127.0.0.1 @K@\r\n", true},
        // A byte-order mark OpenSSH takes as part of the first line: here that is a comment.
        OracleRow{"ByteOrderMark", {"ed25519"}, "\xef\xbb\xbf# list\n127.0.0.1 @K@\n", true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the host field ----------------------------------------------------------------------------

TEST(HostField, MatchesAsOpenSshDoes) {
  const struct {
    const char* field;
    const char* name;
    bool matches;
  } cases[] = {
      {"wlc1", "wlc1", true},
      {"WLC1", "wlc1", true},  // names compare without case; the name comes in lower case
      {"wlc1,wlc2", "wlc2", true},
      {"wlc", "wlc1", false},
      {"wlc?", "wlc1", true},
      {"wlc?", "wlc12", false},
      {"w*1", "wlc1", true},
      {"*", "", true},
      {"a*b*c", "axxbyyc", true},
      {"a*b*c", "axxbyy", false},
      {"*,!wlc1", "wlc1", false},  // a matching negation excludes, wherever it stands
      {"!wlc1,*", "wlc1", false},
      {"!wlc1,*", "wlc2", true},
      {"!wlc1", "wlc2", false},  // a negation alone names nobody
      {"wlc1,,wlc2", "wlc3", false},
      {"[wlc1]:22", "wlc1", false},
      {"|1|junk|junk", "wlc1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hostFieldMatches(c.field, c.name), c.matches) << c.field << " / " << c.name;
  }
  // A hashed name: what ssh-keygen -H writes for "wlc1" (salt and HMAC-SHA1 of the name).
  const testing::ScratchDir scratch("wlctrace-hash");
  const std::string& dir = scratch.path();
  testing::writeFile(dir + "/kh", "wlc1 " + std::string("ssh-ed25519 AAAA") + "\n");
  ASSERT_EQ(testing::run("ssh-keygen -q -H -f " + dir + "/kh >/dev/null 2>&1"), 0);
  std::string hashed = testing::readFile(dir + "/kh");
  hashed.erase(hashed.find(' '));
  EXPECT_TRUE(hostFieldMatches(hashed, "wlc1")) << hashed;
  EXPECT_FALSE(hostFieldMatches(hashed, "wlc2")) << hashed;
}

// ---- --add-host-key ----------------------------------------------------------------------------

// Runs --add-host-key as the program does at a console, answering `answer`; in a child process
// (as `user`, with `file_size_limit` bytes at most per file, when given) so that neither changes
// the test process. Returns the exit status and what it printed.
std::pair<int, std::string> addHostKeyAnswering(const std::string& host, const std::string& kh,
                                                const std::string& answer,
                                                const std::string& user = "",
                                                rlim_t file_size_limit = RLIM_INFINITY) {
  int in[2];
  if (pipe(in) != 0) return {-1, "pipe"};
  [[maybe_unused]] auto n = write(in[1], answer.data(), answer.size());  // fits the pipe
  close(in[1]);
  const testing::ChildResult child = testing::inChild(
      [&](std::string& text) {
        if (file_size_limit != RLIM_INFINITY) {
          signal(SIGXFSZ, SIG_IGN);  // the write fails instead of the process being killed
          const rlimit limit{file_size_limit, file_size_limit};
          if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 98;
        }
        InputReader reader(in[0]);
        std::ostringstream printed;
        const int status = addHostKey(testing::loop(), host, kh, reader, true, printed);
        text = printed.str();
        return status;
      },
      user);
  close(in[0]);
  return {child.status, child.text};
}

class AddHostKey : public ::testing::Test {
 protected:
  void SetUp() override {
    sshd_ = startSshd({"ed25519"});
    kh_ = sshd_->dir() + "/known_hosts";
    key_ = sshd_->publicKey("ed25519");
  }
  std::unique_ptr<TestSshd> sshd_;
  std::string kh_;
  std::string key_;
};

// What is added and how, byte for byte: a line end first when the list lacks one, the list's own
// line end, the host in lower case, nothing the list already trusts, never a revoked key.
TEST_F(AddHostKey, WritesTheListAsItNeedsToBe) {
  const struct {
    const char* name;
    const char* dial;
    std::string before;  // @K@: the key
    int status;
    std::string after;  // "" for as before
    const char* printed;
  } cases[] = {
      {"NoFinalLineEnd", kAddr, "10.9.9.9 @K@", 0, "10.9.9.9 @K@\n127.0.0.1 @K@\n",
       "Added 1 key to "},
      {"CrlfList", kAddr, "# mine\r\n", 0, "# mine\r\n127.0.0.1 @K@\r\n", "Added 1 key to "},
      {"NameInLowerCase", "LOCALHOST", "", 0, "localhost @K@\n", "for localhost to "},
      {"ListedUnderCapitals", "localhost", "LOCALHOST @K@\n", 0, "", "holds all of them already."},
      {"CoveredByAPattern", kAddr, "127.0.0.* @K@\n", 0, "", "holds all of them already."},
      {"Revoked", kAddr, "@revoked * @K@\n", 1, "", "(marked @revoked in the list: never added)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = replaced(c.before, "@K@", key_);
    testing::run("rm -f " + kh_);
    if (!before.empty()) testing::writeFile(kh_, before);
    const auto [status, printed] = addHostKeyAnswering(c.dial, kh_, "y\n");
    EXPECT_EQ(status, c.status) << printed;
    EXPECT_NE(printed.find(c.printed), std::string::npos) << printed;
    EXPECT_EQ(testing::readFile(kh_), c.after.empty() ? before : replaced(c.after, "@K@", key_));
  }
}

// The list is replaced whole: a symbolic link keeps pointing at it, its permissions stay.
TEST_F(AddHostKey, ReplacesTheFileALinkPointsAt) {
  const std::string real = sshd_->dir() + "/real_list";
  testing::writeFile(real, "# mine\n");
  ASSERT_EQ(chmod(real.c_str(), 0640), 0);
  ASSERT_EQ(symlink(real.c_str(), kh_.c_str()), 0);
  const auto [status, printed] = addHostKeyAnswering(kAddr, kh_, "y\n");
  EXPECT_EQ(status, 0) << printed;
  struct stat st {};
  ASSERT_EQ(lstat(kh_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(testing::readFile(real), "# mine\n127.0.0.1 " + key_ + "\n");
  ASSERT_EQ(stat(real.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// A failed write (the disk full) and a list the user may not write leave it byte for byte, and no
// half-written file beside it.
TEST_F(AddHostKey, AFailureLeavesTheListAsItWas) {
  // A folder the test user may write to, holding a list the test user may not.
  const std::string dir = sshd_->dir() + "/shared";
  ASSERT_EQ(testing::run("mkdir -m 1777 " + dir), 0);
  const std::string kh = dir + "/known_hosts";
  std::string before;
  for (int i = 0; i < 100; ++i) before += "# line " + std::to_string(i) + " of an older list\n";
  testing::writeFile(kh, before);
  ASSERT_EQ(chmod(kh.c_str(), 0644), 0);
  ASSERT_EQ(chmod(sshd_->dir().c_str(), 0755), 0);

  auto [status, printed] = addHostKeyAnswering(kAddr, kh, "y\n", testing::kUser);
  EXPECT_EQ(status, 1) << printed;
  EXPECT_NE(printed.find("wlctrace: open " + kh + ": permission denied"), std::string::npos)
      << printed;
  EXPECT_EQ(testing::readFile(kh), before);

  std::tie(status, printed) = addHostKeyAnswering(kAddr, kh, "y\n", "", before.size() / 2);
  EXPECT_EQ(status, 1) << printed;
  EXPECT_NE(printed.find("wlctrace: write " + kh + ": file too large"), std::string::npos)
      << printed;
  EXPECT_EQ(testing::readFile(kh), before);
  EXPECT_EQ(testing::capture("ls -A " + dir), "known_hosts\n") << "a temporary file was left";
}

}  // namespace
}  // namespace wlctrace::controller
