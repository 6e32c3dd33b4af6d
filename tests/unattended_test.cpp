// Runs that need nobody at the console: the answers as options, the password from a file or a
// systemd credential, public-key login against the test sshd, a bounded run's exit status, time
// stamps, and the systemd unit that ships with the program.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>

#include "app/backend.h"
#include "app/cycle.h"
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
// Answers piped in with no password source: the dialogue on standard output is as ever, and a
// line on standard error says why the password is empty and what to give instead.
TEST_F(Unattended, PipedAnswersSayThePasswordIsEmpty) {
  const std::string out = cwd_.path() + "/out", err = cwd_.path() + "/err";
  const int status =
      testing::run("printf '" + std::string(kAddr) + "\\n" + testing::kUser +
                   "\\nm\\nt.txt\\n-15\\n' | " + WLCTRACE_BINARY + " --known-hosts " +
                   sshd_.knownHosts() + " --iterations 1 >" + out + " 2>" + err);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(testing::readFile(err),
            "wlctrace: standard input is not a console, so the password read from it is empty: "
            "give --password-file FILE (or --credential NAME)\n");
  EXPECT_EQ(testing::readFile(out).rfind(
                "Enter WLC IP or hostname: Enter username: Enter password: \nEnter MAC address "
                "(format xxxx.xxxx.xxxx): ",
                0),
            0u)
      << testing::readFile(out);
}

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
            "attempted methods [none publickey], no supported methods remain\n");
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
  // sshd may still log the runs above: its log is taken once it has stayed the same a moment.
  size_t logged = sshd_.log().size();
  for (int i = 0; i < 30; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const size_t now = sshd_.log().size();
    if (now == logged) break;
    logged = now;
  }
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
  mkfifo((cwd_.path() + "/fifo").c_str(), 0644);
  symlink("t.txt", (cwd_.path() + "/link").c_str());
  const std::string answered = " --user u" + ok_pw + " --mac m --monitor-time 5";
  const std::string rotated = ", and only a regular file is cut into segments";
  const struct {
    std::string args;
    std::string env;
    std::string reason;  // the line on standard error, after "wlctrace: "
    bool usage;          // a usage error, which points at --help
  } cases[] = {
      {" --log-format xml", "", "--log-format takes text or json, not xml", true},
      {" --log-format json --user u" + ok_pw + " --file f --monitor-time 5", "",
       "--log-format json takes every answer from the options: give --mac", false},
      {" --log-format json --user u --mac m --file f --monitor-time 5", "",
       "--log-format json takes every answer from the options: give --password-file or "
       "--credential",
       false},
      {" --rotate-size 10X", "",
       "--rotate-size takes a size of 1 or more: digits and an optional K, M or G (20M, 1G), not "
       "10X",
       true},
      {" --min-free 0", "",
       "--min-free takes a size of 1 or more: digits and an optional K, M or G (20M, 1G), not 0",
       true},
      {" --rotate-interval 7m", "",
       "--rotate-interval takes a whole number with s, m, h or d that divides a day (15m, 1h, 1d), "
       "not 7m",
       true},
      {" --keep 0 --rotate-size 1M", "", "--keep takes a whole number of 1 or more, not 0", true},
      {" --keep 3", "",
       "--keep acts on closed segments: give --rotate-size or --rotate-interval too", true},
      {" --compress --min-free 1G", "",
       "--compress acts on closed segments: give --rotate-size or --rotate-interval too", true},
      {" --rotate-size 1M --compress --compress", "", "--compress given twice", true},
      {answered + " --file fifo --rotate-size 1M", "", "--rotate-size: fifo is a FIFO" + rotated,
       false},
      {answered + " --file link --rotate-interval 1h --rotate-size 1M", "",
       "--rotate-size: link is a symbolic link" + rotated, false},
      {answered + " --file /dev/null --rotate-interval 1h", "",
       "--rotate-interval: /dev/null is a device" + rotated, false},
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
      {" --user u" + ok_pw + " --mac ' , '", "", "--mac needs a value: its list names no client",
       false},
      {" --user u" + ok_pw + " --wlc a:b,a/b", "",
       "--wlc: the controllers \"a:b\" and \"a/b\" would write the same local files (a "
       "controller's name in them is \"a-b\")",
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
    EXPECT_EQ(o.err.find("\nTry 'wlctrace --help' for more information.\n") != std::string::npos,
              c.usage)
        << o.err;
  }
  // A list of controllers that names none is an empty value.
  const Outcome none = runProgram(cwd_.path(), "--known-hosts " + sshd_.knownHosts() +
                                                   " --wlc , --user u" + ok_pw + " --mac m");
  EXPECT_EQ(none.status, 2) << none.out << none.err;
  EXPECT_EQ(none.err, "wlctrace: --wlc needs a value: its list names no controller\n");
  EXPECT_EQ(sshd_.log().find("Remote protocol version"), std::string::npos) << sshd_.log();
}

// The program's memory holds the password: it never goes into a core file. Its core size limit is
// 0 whatever it was started with, and Ctrl+\\ (SIGQUIT, which dumps core by default) leaves none.
TEST_F(Unattended, NoCoreFileHoldsThePassword) {
  if (testing::readFile("/proc/sys/kernel/core_pattern").rfind('|', 0) == 0) {
    GTEST_SKIP() << "core files go to a program here, not to the working folder";
  }
  const std::string pw = passwordFile(std::string(testing::kPassword) + "\n");
  std::string args = answers();
  args.replace(args.find("--monitor-time -15"), 18, "--monitor-time 100");
  testing::PtyProcess p({"/bin/bash", "-c",
                         "ulimit -c unlimited; exec " + std::string(WLCTRACE_BINARY) + " " + args +
                             " --password-file " + pw},
                        cwd_.path());
  ASSERT_TRUE(p.waitFor("Waiting for 100 seconds", std::chrono::seconds(20))) << p.transcript();
  const std::string limits = testing::readFile("/proc/" + std::to_string(p.pid()) + "/limits");
  EXPECT_TRUE(std::regex_search(limits, std::regex(R"(Max core file size +0 +0 )"))) << limits;
  p.signal(SIGQUIT);
  const int status = p.waitExit();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGQUIT) << status;
  EXPECT_FALSE(WCOREDUMP(status));
  EXPECT_EQ(testing::capture("ls -A " + cwd_.path() + " | grep '^core'"), "");
  testing::run("rm -f " + pw);
}

// A wrong password against the real sshd: each refusal in a row doubles the retry pause, and the
// line says so.
TEST_F(Unattended, WrongPasswordBacksOff) {
  class Recording : public Sleeper {
   public:
    void sleepSeconds(int64_t s) override { pauses.push_back(s); }
    std::vector<int64_t> pauses;
  } sleeper;
  std::ostringstream out;
  ControllerBackend backend(testing::loop(), {sshd_.knownHosts(), {}}, out);
  const OperatorAnswers p{kAddr, testing::kUser, "not-the-password", "1c2f.a261.d2d6", "t.txt",
                          -15};
  EXPECT_FALSE(runCycle(p, backend, sleeper, out, 3));
  EXPECT_NE(out.str().find("no supported methods remain\nWaiting 30 seconds before retry...\n"
                           "Starting iteration 2\n"),
            std::string::npos)
      << out.str();
  EXPECT_NE(out.str().find("no supported methods remain\nWaiting 60 seconds before retry...\n"
                           "Starting iteration 3\n"),
            std::string::npos)
      << out.str();
  EXPECT_EQ(sleeper.pauses, (std::vector<int64_t>{30, 60}));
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
  // Hardened: systemd's own rating of the unit's exposure.
  const std::string rating = testing::capture(
      "cd " + dir.path() + " && systemd-analyze security --offline=true ./wlctrace@.service 2>&1");
  std::smatch level;
  ASSERT_TRUE(
      std::regex_search(rating, level, std::regex(R"(Overall exposure level for \S+: ([0-9.]+))")))
      << rating;
  EXPECT_LE(std::stod(level[1]), 2.0) << rating;
}

// The system calls of `group` ("@system-service") as systemd-analyze expands it, groups within it
// expanded too.
std::set<std::string> syscallsOf(const std::string& group, std::set<std::string>& seen) {
  std::set<std::string> calls;
  if (!seen.insert(group).second) return calls;
  std::istringstream in(testing::capture("systemd-analyze syscall-filter " + group));
  std::string line;
  std::getline(in, line);  // the group's own name
  for (std::string word; in >> word;) {
    if (word == "#") {
      std::getline(in, line);
    } else if (word[0] == '@') {
      calls.merge(syscallsOf(word, seen));
    } else {
      calls.insert(word);
    }
  }
  return calls;
}

// The unit's system call filter lets through every call the program makes: whole iterations of
// three controllers (one by a host name that resolves to a closed port, one whose host key is not
// trusted, one that saves its trace into compressed segments), the password from a systemd
// credential, time stamps, a metrics file, and the end by SIGTERM, all traced with strace.
TEST_F(Unattended, ServiceFilterAllowsEveryCallMade) {
  if (testing::run("command -v systemd-analyze >/dev/null && command -v strace >/dev/null") != 0) {
    GTEST_SKIP() << "no systemd-analyze or strace";
  }
  const std::string unit = testing::readFile(WLCTRACE_SOURCE_DIR "/packaging/wlctrace@.service");
  ASSERT_NE(unit.find("\nSystemCallFilter=@system-service\n"), std::string::npos) << unit;
  TestSshd untrusted("127.0.0.46");
  const testing::ScratchDir creds("wlctrace-creds");
  testing::writeFile(creds.path() + "/password", std::string(testing::kPassword) + "\n");
  testing::run("chmod 600 " + creds.path() + "/password");
  const std::string& d = cwd_.path();
  testing::run("cd " + d + " && { CREDENTIALS_DIRECTORY=" + creds.path() +
               " strace -f -c -o syscalls " + WLCTRACE_BINARY + " --known-hosts " +
               sshd_.knownHosts() + " --wlc " + kAddr + ",127.0.0.46,localhost --user " +
               testing::kUser +
               " --credential password --mac 1c2f.a261.d2d6 --file t.txt --monitor-time -15"
               " --timestamps --rotate-size 1 --compress --min-free 1K --metrics m.prom"
               " </dev/null >out 2>err & echo $! > strace.pid; }");
  std::string strace_pid = testing::readFile(d + "/strace.pid");
  strace_pid.erase(strace_pid.find_last_not_of('\n') + 1);
  ASSERT_FALSE(strace_pid.empty());
  // Whatever the test finds, strace and the program it runs end with it (by their ids).
  struct Ending {
    std::string pid;
    ~Ending() {
      testing::run("p=$(pgrep -P " + pid +
                   "); [ -z \"$p\" ] || kill -TERM $p; sleep 0.2; kill -0 " + pid +
                   " 2>/dev/null && kill -TERM " + pid + "; true");
    }
  } ending{strace_pid};
  bool ready = false;
  for (int i = 0; i < 600 && !ready; ++i) {
    const std::string out = testing::readFile(d + "/out");
    ready = out.find(std::string("[") + kAddr + "] Iteration 1 done.") != std::string::npos &&
            out.find("[127.0.0.46] Failed to connect to WLC:") != std::string::npos &&
            out.find("[localhost] Failed to connect to WLC:") != std::string::npos;
    if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const std::string program = testing::capture("pgrep -P " + strace_pid);
  ASSERT_TRUE(ready) << testing::readFile(d + "/out") << testing::readFile(d + "/err");
  ASSERT_FALSE(program.empty());
  testing::run("kill -TERM " + program);
  // strace writes its table once the program has ended.
  for (int i = 0; i < 100 && testing::readFile(d + "/syscalls").find(" total") == std::string::npos;
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // strace's table: one call a line, its name last; rules and the total aside.
  std::set<std::string> made;
  std::istringstream table(testing::readFile(d + "/syscalls"));
  for (std::string line; std::getline(table, line);) {
    std::istringstream words(line);
    std::vector<std::string> w{std::istream_iterator<std::string>(words), {}};
    if (w.size() < 4 || !std::isdigit(static_cast<unsigned char>(w[0][0])) || w.back() == "total")
      continue;
    made.insert(w.back());
  }
  EXPECT_GT(made.size(), 20u) << testing::readFile(d + "/syscalls");
  std::set<std::string> seen;
  const std::set<std::string> allowed = syscallsOf("@system-service", seen);
  std::string missing;
  for (const std::string& call : made) {
    if (allowed.count(call) == 0) missing += " " + call;
  }
  EXPECT_EQ(missing, "") << "calls the unit's filter refuses";
  // The trace went into a segment of its own (made whatever the test's timing; compressed or not).
  EXPECT_NE(testing::capture("cd " + d + " && cat t-" + kAddr + "-*.txt* | gzip -dcf"), "");
  EXPECT_TRUE(made.count("setpriority") == 1 && made.count("renameat2") == 1)
      << testing::readFile(d + "/syscalls");
  EXPECT_NE(testing::readFile(d + "/m.prom").find("wlctrace_iterations_total"), std::string::npos);
}

}  // namespace
}  // namespace wlctrace
