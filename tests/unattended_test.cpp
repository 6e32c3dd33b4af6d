// Runs that need nobody at the console: the answers as options, the password from a file or a
// systemd credential, public-key login against the test sshd, a bounded run's exit status, time
// stamps, and the systemd unit that ships with the program.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <regex>
#include <sstream>
#include <tuple>

#include "app/line_stamps.h"
#include "app/login_sources.h"
#include "app/status_line.h"
#include "support/pty.h"
#include "support/test_sshd.h"

namespace wlctrace {
namespace {

using testing::TestSshd;

constexpr const char* kAddr = "127.0.0.6";

std::string quoted(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// The program with `args` (shell words) in `cwd`, standard input /dev/null, standard output a
// pipe; `env` are shell assignments put before it.
Outcome runProgram(const std::string& cwd, const std::string& args, const std::string& env = "") {
  const testing::ScratchDir scratch("wlctrace-stderr");
  const std::string err = scratch.path() + "/err";
  const std::string script = "cd " + quoted(cwd) + " && " + env + " " + WLCTRACE_BINARY + " " +
                             args + " </dev/null 2>" + quoted(err) +
                             " | cat; exit ${PIPESTATUS[0]}";
  Outcome o;
  FILE* p = popen(("bash -c " + quoted(script)).c_str(), "r");
  if (p == nullptr) return o;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) o.out.append(buf, n);
  const int rc = pclose(p);
  o.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  o.err = testing::readFile(err);
  return o;
}

// A private key made by ssh-keygen (mode 0600), with `passphrase`; its public half at <path>.pub.
std::string makeKey(const std::string& dir, const std::string& type,
                    const std::string& passphrase = "", const std::string& format = "") {
  const std::string path = dir + "/id_" + type + (format.empty() ? "" : "_" + format);
  testing::run("ssh-keygen -q -t " + type + " -N " + quoted(passphrase) +
               (format.empty() ? "" : " -m " + format) + " -f " + path + " </dev/null");
  return path;
}

const std::string kSavedIteration = testing::savedIterationLines("t.txt");

class Unattended : public ::testing::Test {
 protected:
  Unattended() : sshd_(kAddr, {"PubkeyAuthentication yes"}), cwd_("wlctrace-unattended") {}
  // Every answer as an option, for one iteration of the trace t.txt.
  std::string answers() const {
    return "--known-hosts " + sshd_.knownHosts() + " --wlc " + kAddr + " --user " + testing::kUser +
           " --mac 1c2f.a261.d2d6 --file t.txt --monitor-time -15 --iterations 1";
  }
  std::string passwordFile(const std::string& content, const std::string& mode = "600") const {
    const std::string path = cwd_.path() + "/../" + "wlctrace-pw-" + std::to_string(getpid());
    testing::writeFile(path, content);
    testing::run("chmod " + mode + " " + path);
    return path;
  }
  TestSshd sshd_;
  testing::ScratchDir cwd_;
};

// Nothing is asked and nothing read from standard input; the lines are today's, time-stamped in
// the local zone's offset, one stamp on each physical line; exit 0 once the trace is saved, 1 when
// it is not (here: the display command fails).
TEST_F(Unattended, BoundedRunWithEveryAnswerAsAnOption) {
  testing::writeFile(sshd_.dir() + "/next-trace", "trace line 1\r\ntrace line 2\n");
  const testing::ScratchDir secrets("wlctrace-secret");
  const std::string pw = secrets.path() + "/pw";
  testing::writeFile(pw, std::string("\xEF\xBB\xBF ") + testing::kPassword + "\r\nsecond line\n");
  testing::run("chmod 600 " + pw);

  const Outcome ok = runProgram(cwd_.path(), answers() + " --password-file " + pw + " --timestamps",
                                "TZ=Asia/Kolkata");
  EXPECT_EQ(ok.status, 0) << ok.out << ok.err;
  EXPECT_EQ(ok.err, "");
  const std::regex stamp(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+05:30 )");
  std::istringstream lines(ok.out);
  std::string unstamped;
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(std::regex_search(line, stamp)) << line;
    unstamped += std::regex_replace(line, stamp, "") + "\n";
  }
  EXPECT_EQ(unstamped, kSavedIteration);
  EXPECT_EQ(testing::readFile(cwd_.path() + "/t.txt"), "trace line 1\r\ntrace line 2\n");
  EXPECT_EQ(ok.out.find(testing::kPassword), std::string::npos);

  // A pipe for the password, read once; the download fails: exit 1.
  sshd_.setMode("more", "fail");
  const Outcome failed = runProgram(
      cwd_.path(), answers() + " --password-file <(printf '%s\\n' " + testing::kPassword + ")");
  EXPECT_EQ(failed.status, 1) << failed.out << failed.err;
  EXPECT_NE(failed.out.find("Connected to WLC successfully\n"), std::string::npos) << failed.out;
  EXPECT_NE(failed.out.find("Failed to download trace file\n"
                            "Keeping trace file on WLC: download failed\n"),
            std::string::npos)
      << failed.out;
  EXPECT_EQ(failed.out.find("Enter "), std::string::npos) << "a prompt was shown";
  EXPECT_EQ(failed.out.rfind("Starting iteration 1\n", 0), 0u)
      << "no time stamps without the option";
}

// A named pipe as the password file: the program waits for its writer, then reads it once.
TEST_F(Unattended, NamedPipeAsThePasswordFileWaitsForItsWriter) {
  const testing::ScratchDir secrets("wlctrace-secret");
  const std::string fifo = secrets.path() + "/pw";
  ASSERT_EQ(testing::run("mkfifo -m 600 " + fifo), 0);
  const Outcome o = runProgram(
      cwd_.path(), answers() + " --password-file " + fifo,
      "{ (sleep 1; printf '%s\\n' " + std::string(testing::kPassword) + " > " + fifo + ") & };");
  EXPECT_EQ(o.status, 0) << o.out << o.err;
  EXPECT_EQ(o.out, kSavedIteration);
}

// systemd's credential: the file in $CREDENTIALS_DIRECTORY, whose mode the program does not judge
// (systemd may grant the service access through an ACL that shows as group bits).
TEST_F(Unattended, PasswordFromASystemdCredential) {
  const testing::ScratchDir creds("wlctrace-credentials");
  testing::writeFile(creds.path() + "/wlc-password", std::string(testing::kPassword) + "\n");
  testing::run("chmod 640 " + creds.path() + "/wlc-password");
  const Outcome o = runProgram(cwd_.path(), answers() + " --credential wlc-password",
                               "CREDENTIALS_DIRECTORY=" + creds.path());
  EXPECT_EQ(o.status, 0) << o.out << o.err;
  EXPECT_EQ(o.out, kSavedIteration);
}

// Public-key login alone: sshd sees "none", then "publickey", and no password request. An RSA key
// (here in PEM) gets in, so it signed with SHA-2: OpenSSH 9's sshd takes no ssh-rsa signature.
TEST_F(Unattended, LoginWithAKeyAloneTriesNoPassword) {
  const testing::ScratchDir keys("wlctrace-keys");
  for (const auto& [type, format, logged] :
       {std::tuple{"ed25519", "", "ED25519 SHA256:"}, std::tuple{"rsa", "PEM", "RSA SHA256:"}}) {
    SCOPED_TRACE(type);
    const std::string key = makeKey(keys.path(), type, "", format);
    sshd_.authorize(key + ".pub");
    const size_t from = sshd_.log().size();
    const Outcome o = runProgram(cwd_.path(), answers() + " --identity " + key);
    EXPECT_EQ(o.status, 0) << o.out << o.err;
    EXPECT_EQ(o.out, kSavedIteration);
    ASSERT_TRUE(sshd_.logsSoon("Closing connection"));
    const std::string log = sshd_.log().substr(from);
    EXPECT_NE(log.find(std::string("Accepted publickey for wlcuser from 127.0.0.1 port ")),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(logged), std::string::npos) << log;
    std::string methods;
    const std::regex request(
        R"(userauth-request for user wlcuser service ssh-connection method (\S+))");
    for (auto it = std::sregex_iterator(log.begin(), log.end(), request);
         it != std::sregex_iterator(); ++it) {
      methods += (*it)[1].str() + " ";
    }
    // Two logins (the trace command's, then the file phase's); libssh signs at once.
    EXPECT_EQ(methods, "none publickey none publickey ") << log;
  }
}

// A key the controller does not accept fails the login as a wrong password does: the usual line,
// and (the run being bounded) exit 1 instead of the retry.
TEST_F(Unattended, RefusedKeyFailsTheLogin) {
  const testing::ScratchDir keys("wlctrace-keys");
  const std::string key = makeKey(keys.path(), "ecdsa");
  const Outcome o = runProgram(cwd_.path(), answers() + " --identity " + key);
  EXPECT_EQ(o.status, 1) << o.err;
  EXPECT_EQ(o.out,
            "Starting iteration 1\n"
            "Failed to connect to WLC:  ssh: handshake failed: ssh: unable to authenticate, "
            "attempted methods [none publickey], no supported methods remain\n"
            "Waiting 30 seconds before retry...\n");
}

// Waits for the passphrase prompt of `key` after `*from` in the transcript and for the terminal's
// echo to go off, then types `keys`.
bool answerPassphrase(testing::PtyProcess& p, const std::string& key, const std::string& keys,
                      size_t* from) {
  const std::string prompt = "Passphrase for " + key + ": ";
  if (!p.waitFor(prompt, std::chrono::seconds(10), *from) || !p.waitEchoOff()) return false;
  *from = p.transcript().find(prompt, *from) + prompt.size();
  p.type(keys);
  return true;
}

// An encrypted key (OpenSSH's format and PEM) asks for its passphrase at start, without echo, on
// the terminal; a wrong one is asked again, three tries in all.
TEST_F(Unattended, EncryptedKeyAsksForItsPassphrase) {
  const testing::ScratchDir keys("wlctrace-keys");
  for (const std::string format : {"", "PEM"}) {
    SCOPED_TRACE(format);
    const std::string key = makeKey(keys.path(), "ecdsa", "key phrase", format);
    sshd_.authorize(key + ".pub");
    testing::PtyProcess ok(
        {"/bin/sh", "-c", std::string(WLCTRACE_BINARY) + " " + answers() + " --identity " + key},
        cwd_.path());
    size_t from = 0;
    for (const char* typed : {"wrong\r", "key phrase\r"}) {
      ASSERT_TRUE(answerPassphrase(ok, key, typed, &from)) << ok.transcript();
    }
    ASSERT_TRUE(ok.waitFor("Iteration 1 done.", std::chrono::seconds(30))) << ok.transcript();
    const int status = ok.waitExit();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ok.transcript();
    EXPECT_EQ(ok.transcript().find("key phrase"), std::string::npos) << "the passphrase was echoed";
  }
  const std::string key = makeKey(keys.path(), "ed25519", "other phrase");
  const size_t logged = sshd_.log().size();
  testing::PtyProcess refused(
      {"/bin/sh", "-c", std::string(WLCTRACE_BINARY) + " " + answers() + " --identity " + key},
      cwd_.path());
  size_t from = 0;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(answerPassphrase(refused, key, "nope\r", &from)) << refused.transcript();
  }
  const int status = refused.waitExit();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << refused.transcript();
  EXPECT_NE(refused.transcript().find("the passphrase does not open the key"), std::string::npos)
      << refused.transcript();
  EXPECT_EQ(sshd_.log().find("Remote protocol version", logged), std::string::npos)
      << "dialled after all";
}

// Options that cannot be used end the program with exit status 2 and one line saying why (the
// usage after it when the command line itself is wrong), before anything is dialled.
TEST_F(Unattended, UnusableOptionsExitBeforeDialling) {
  const testing::ScratchDir files("wlctrace-options");
  const std::string& d = files.path();
  testing::writeFile(d + "/pw-0644", "secret\n");
  testing::run("chmod 644 " + d + "/pw-0644");
  testing::writeFile(d + "/pw-utf16", std::string("\xFF\xFEs\0e\0c\0\r\0\n\0", 12));
  testing::run("chmod 600 " + d + "/pw-utf16");
  const std::string key_0644 = makeKey(d, "ed25519");
  testing::run("chmod 644 " + key_0644);
  const std::string encrypted = makeKey(d, "ecdsa", "phrase");
  testing::writeFile(d + "/not-a-key", "hello\n");
  testing::run("chmod 600 " + d + "/not-a-key");
  const std::string pw = " --password-file " + d + "/pw-0644";
  testing::writeFile(d + "/pw-0600", "secret\n");
  testing::run("chmod 600 " + d + "/pw-0600");
  const std::string ok_pw = " --password-file " + d + "/pw-0600";
  const struct {
    std::string args;
    std::string env;
    std::string reason;  // the line on standard error, after "wlctrace: "
    bool usage;
  } cases[] = {
      {" --user", "", "--user needs a value", true},
      {" --user=", "", "--user needs a value", true},
      {" --mac --file f", "", "--mac needs a value", true},
      {" --file '  '", "", "--file needs a value", true},
      {" --monitor-time 30s", "", "--monitor-time takes a whole number of seconds, not 30s", true},
      {" --monitor-time 9223372036854775808", "",
       "--monitor-time takes a whole number of seconds, not 9223372036854775808", true},
      {" --iterations 0", "", "--iterations takes a whole number of 1 or more, not 0", true},
      {" --user u" + ok_pw + " --mac aabb.ccdd.eeff --mac=b", "",
       "--mac: \"b\" is not a MAC address: with several clients, each needs 12 hex digits "
       "(separated by ':', '-' or '.' or not at all)",
       false},
      {" --timestamps --timestamps", "", "--timestamps given twice", true},
      {" --password-file x --credential y", "",
       "--password-file and --credential are two sources of the password: give one", true},
      {" --password-file " + d + "/missing", "",
       "--password-file " + d + "/missing: no such file or directory", false},
      {" --password-file " + d, "", "--password-file " + d + ": is a directory", false},
      {" --password-file /dev/null", "", "--password-file /dev/null: it is a device, not a file",
       false},
      {pw, "",
       "--password-file " + d +
           "/pw-0644: its permissions 0644 let others than its owner read it (chmod 600 makes it "
           "private)",
       false},
      {" --password-file " + d + "/pw-utf16", "",
       "--password-file " + d +
           "/pw-utf16: the file is UTF-16 text (as Windows PowerShell 5.1 writes it with > or "
           "Out-File): save it as UTF-8, for example with Set-Content -Encoding utf8",
       false},
      {" --identity " + key_0644, "",
       "--identity " + key_0644 +
           ": its permissions 0644 let others than its owner in (chmod 600 makes it private)",
       false},
      {" --identity " + encrypted, "",
       "--identity " + encrypted +
           ": the key is encrypted, and there is no terminal to ask for its passphrase on",
       false},
      {" --identity " + d + "/not-a-key", "",
       "--identity " + d +
           "/not-a-key: not a private key that can be read (an OpenSSH or PEM private key is)",
       false},
      {" --credential wlc", "env -u CREDENTIALS_DIRECTORY",
       "--credential reads a systemd service's credentials (LoadCredential=), and "
       "$CREDENTIALS_DIRECTORY is not set: outside a service, give --password-file",
       false},
      {" --credential ../pw-0644", "CREDENTIALS_DIRECTORY=" + d + "/sub",
       "credential ../pw-0644: a credential's name holds no slash", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const Outcome o = runProgram(
        cwd_.path(), "--known-hosts " + sshd_.knownHosts() + " --wlc=" + kAddr + c.args, c.env);
    EXPECT_EQ(o.status, 2) << o.out << o.err;
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err.substr(0, o.err.find('\n') + 1), "wlctrace: " + c.reason + "\n");
    EXPECT_EQ(o.err.find("usage: wlctrace") != std::string::npos, c.usage) << o.err;
  }
  EXPECT_EQ(sshd_.log().find("Remote protocol version"), std::string::npos) << sshd_.log();
}

// Once an option asks for an unattended run, an answer that standard input cannot give ends the
// program, naming the option that gives it; without the options, the prompts read what is there.
TEST_F(Unattended, MissingAnswerWithoutAConsoleNamesItsOption) {
  const std::string pw = passwordFile(std::string(testing::kPassword) + "\n");
  const struct {
    std::string args;
    std::string reason;
  } cases[] = {
      {"--wlc " + std::string(kAddr) + " --password-file " + pw,
       "standard input ended before the user name was given: give --user"},
      {"--wlc " + std::string(kAddr) + " --user u --mac m --file f --password-file " + pw,
       "standard input ended before the monitor time was given: give --monitor-time"},
      {"--wlc " + std::string(kAddr) + " --user u --mac m --file f --monitor-time 1",
       "the password is read from a terminal, and standard input is not one: give "
       "--password-file or --credential"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const Outcome o = runProgram(cwd_.path(), c.args);
    EXPECT_EQ(o.status, 2) << o.out << o.err;
    EXPECT_EQ(o.err, "wlctrace: " + c.reason + "\n");
  }
  testing::run("rm -f " + pw);
  EXPECT_EQ(sshd_.log().find("Remote protocol version"), std::string::npos) << sshd_.log();
}

// ---- pieces ----------------------------------------------------------------------------------

TEST(PasswordFile, FirstLineOfItsText) {
  const struct {
    std::string bytes;
    std::string password;
  } cases[] = {
      {"pw\n", "pw"},
      {"pw\r\nnext\n", "pw"},
      {"pw", "pw"},
      {"\xEF\xBB\xBFpw\n", "pw"},
      {"  p w \t\n", "p w"},
      {"\n", ""},
      {"", ""},
      {"p\rw\n", "p\rw"},
      {"\xC3\xA9t\xC3\xA9\n", "\xC3\xA9t\xC3\xA9"},
  };
  for (const auto& c : cases) {
    auto p = passwordFromText(c.bytes);
    ASSERT_TRUE(p.ok()) << c.bytes;
    EXPECT_EQ(p.value(), c.password) << c.bytes;
  }
  for (const std::string& utf16 : {std::string("\xFF\xFEp\0w\0", 6), std::string("p\0w\0", 4)}) {
    EXPECT_FALSE(passwordFromText(utf16).ok());
  }
}

// Each physical line starts with its stamp; the status line, which writes behind the stamps, has
// none, and is erased before the next line as ever.
TEST(LineStamps, EveryLineAndOnlyTheLines) {
  std::ostringstream out;
  int n = 0;
  {
    StatusLine status(out, true, [] { return 80; });
    LineStamps stamps(out, [&] { return "T" + std::to_string(++n); });
    out << "Starting iteration 1\n" << std::flush;
    status.show({"Time left: 0:05"}, true);
    out << "Delete output: a\nb\n\n";
    out << "part";
    out << " of a line\n";
  }
  EXPECT_EQ(out.str(),
            "T1 Starting iteration 1\n"
            "\rTime left: 0:05\r               \r"
            "T2 Delete output: a\nT3 b\nT4 \nT5 part of a line\n");
}

// The shipped unit, for an instance whose ExecStart names a program that exists: systemd finds
// nothing to say about it.
TEST(Service, UnitVerifies) {
  if (testing::run("command -v systemd-analyze >/dev/null") != 0) GTEST_SKIP() << "no systemd";
  const testing::ScratchDir dir("wlctrace-unit");
  testing::run(std::string("sed 's#/usr/local/bin/wlctrace#") + WLCTRACE_BINARY + "#' " +
               WLCTRACE_SOURCE_DIR "/packaging/wlctrace@.service > " + dir.path() +
               "/wlctrace@.service");
  const std::string said = testing::capture("cd " + dir.path() +
                                            " && systemd-analyze verify wlctrace@wlc1.service 2>&1;"
                                            " echo status $?");
  EXPECT_EQ(said, "status 0\n");
}

}  // namespace
}  // namespace wlctrace
