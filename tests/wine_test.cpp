// The Windows executable (build-windows/wlctrace.exe) under Wine, against the test sshd: the
// console dialogue through a pseudo-terminal (Wine's console repaints it, so the screen is rendered
// before it is read), piped answers, the local file and the host-key list.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "fleet/state_file.h"
#include "support/pty.h"
#include "support/screen.h"
#include "support/test_sshd.h"

namespace wlctrace {
namespace {

using testing::PtyProcess;
using testing::TestSshd;
using namespace std::chrono_literals;

constexpr const char* kAddr = "127.0.0.7";
constexpr const char* kExe = WLCTRACE_WINDOWS_EXE;

// One Wine prefix for the whole run (its first start takes seconds), and the Unix path of the
// profile folder that %USERPROFILE% names in it.
class Wine : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (access(kExe, X_OK) != 0)
      throw std::runtime_error(std::string(kExe) + " missing: make windows");
    setenv("WINEPREFIX", "/tmp/wlctrace-wine-prefix", 1);
    setenv("WINEDEBUG", "-all", 1);
    setenv("LC_ALL", "C.UTF-8", 1);  // how Wine's console decodes what is typed
    // One wine server for the prefix, kept 20 s past its last process (it ends by itself): a wine
    // process that starts while the server goes down fails to start (STATUS_DLL_INIT_FAILED, exit
    // status 66). With one already running this does nothing.
    testing::run("wineserver -p20 >/dev/null 2>&1");
    // A prefix that Wine is still setting up (or a wineserver still going down) may answer nothing:
    // asked again, a few times.
    std::string profile;
    for (int i = 0; i < 5 && profile.empty(); ++i) {
      if (i > 0) std::this_thread::sleep_for(2s);
      profile = testing::capture("wine cmd /c echo %USERPROFILE% 2>/dev/null");
      profile.erase(profile.find_last_not_of("\r\n") + 1);
    }
    profile_ = testing::capture("winepath -u '" + profile + "' 2>/dev/null");
    profile_.erase(profile_.find_last_not_of("\r\n") + 1);
    if (profile_.empty()) throw std::runtime_error("no Wine profile folder");
    testing::run("mkdir -p '" + profile_ + "/.ssh'");
  }

  void SetUp() override {
    char tmpl[] = "/tmp/wlctrace-wine-XXXXXX";
    cwd_ = mkdtemp(tmpl);
    testing::run("mkdir -p '" + profile_ + "/.ssh'");
    // The default list, %USERPROFILE%\.ssh\known_hosts, knows the test server.
    testing::writeFile(profile_ + "/.ssh/known_hosts", testing::readFile(sshd_.knownHosts()));
  }
  void TearDown() override { testing::run("rm -rf " + cwd_); }

  // The program on a terminal (`args` after the executable), once its first prompt is shown and
  // Wine's console has taken the terminal over: what is typed before that, the terminal's own line
  // editing would take.
  std::unique_ptr<PtyProcess> start(const std::vector<std::string>& args = {}) {
    std::vector<std::string> argv{"wine", kExe};
    argv.insert(argv.end(), args.begin(), args.end());
    auto p = std::make_unique<PtyProcess>(argv, cwd_);
    EXPECT_TRUE(waitScreen(*p, "Enter WLC IP or hostname: "))
        << testing::renderScreen(p->transcript());
    EXPECT_TRUE(p->waitEchoOff());
    return p;
  }
  // Waits (up to `limit`; a new Wine prefix takes seconds) until the rendered screen holds `text`
  // (blanks at its end do not count: a prompt's closing blank is only a cursor move).
  static bool waitScreen(PtyProcess& p, std::string text, std::chrono::milliseconds limit = 20s) {
    text.erase(text.find_last_not_of(' ') + 1);
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (testing::renderScreen(p.transcript()).find(text) != std::string::npos) return true;
      p.waitFor("\x01never", 200ms);  // reads what came meanwhile
    }
    return false;
  }
  // The program with standard input from a file of `answers` (not a console): what it printed
  // once `until` appeared, after which it is ended.
  // `as_user`: run by that user (root's Wine heeds no file permissions), with a prefix of its own
  // and a copy of the executable in its home: the build tree may lie in a directory only root can
  // enter.
  std::string piped(const std::string& answers, const std::string& until,
                    const std::vector<std::string>& args = {}, const std::string& as_user = "") {
    testing::writeFile(cwd_ + "/answers", answers);
    std::string cmd = "exec wine " + std::string(kExe);
    if (!as_user.empty()) {
      const std::string home = "/tmp/wlctrace-wine-" + as_user;
      // The folder open to the user as a shared one is (the run keeps its state there), each
      // file in it as root left it.
      testing::run("mkdir -p " + home + " && chown " + as_user + " " + home + " && chmod 1777 " +
                   cwd_ + " && cp " + kExe + " " + home + "/wlctrace.exe");
      cmd = "exec runuser -u " + as_user + " -- env HOME=" + home + " WINEPREFIX=" + home +
            "/prefix wine " + home + "/wlctrace.exe";
    }
    for (const std::string& a : args) cmd += " '" + a + "'";
    PtyProcess p({"/bin/sh", "-c", cmd + " < answers"}, cwd_);
    EXPECT_TRUE(waitScreen(p, until, 60s)) << testing::renderScreen(p.transcript());
    return testing::renderScreen(p.transcript());
  }

  // The program with `options` and the password from a stored credential, nobody at the console:
  // what it printed (both streams, without CRs), then "exit <status>".
  std::string withCredential(const std::string& options) {
    EXPECT_EQ(testing::run(std::string("wine ") + WLCTRACE_STORE_CREDENTIAL + " wlctrace-test " +
                           testing::kUser + " " + testing::kPassword),
              0);
    return testing::capture("cd " + cwd_ + " && (wine " + kExe + " " + options +
                            " --credential wlctrace-test </dev/null 2>&1; echo \"exit $?\") | "
                            "tr -d '\\r'");
  }

  static std::string profile_;
  TestSshd sshd_{kAddr};
  std::string cwd_;
};

std::string Wine::profile_;

TEST_F(Wine, ConsoleDialogueAndAWholeIteration) {
  const std::string name = "f\xc3\xa9.txt";  // typed at the console: reaches both ends as UTF-8
  testing::writeFile(cwd_ + "/" + name, "earlier content\n");
  testing::writeFile(sshd_.dir() + "/next-trace", "trace line 1\r\ntrace line 2\n");
  auto p = start();
  const std::pair<const char*, std::string> answers[] = {
      {"Enter WLC IP or hostname: ", std::string(kAddr) + "\r"},
      {"Enter username: ", std::string(testing::kUser) + "\r"},
      {"Enter password: ", std::string(testing::kPassword) + "Xy\x7f\x7f\r"},  // Backspace twice
      {"(format xxxx.xxxx.xxxx): ", "1c2f.a261.d2d6\r"},
      {"(e.g. 1c2f.a261.d2d6-test.txt): ", name + "\r"},
      {"Enter monitor time interval in seconds: ", "-15\r"}};
  for (const auto& [prompt, keys] : answers) {
    ASSERT_TRUE(waitScreen(*p, prompt)) << testing::renderScreen(p->transcript());
    p->type(keys);
  }
  ASSERT_TRUE(waitScreen(*p, "Iteration 1 done.", 30s)) << testing::renderScreen(p->transcript());
  const std::string screen = testing::renderScreen(p->transcript());
  EXPECT_EQ(screen.substr(screen.find("Enter password:")),
            "Enter password:\n"
            "Enter MAC address (format xxxx.xxxx.xxxx): 1c2f.a261.d2d6\n"
            "Enter file name to save trace (e.g. 1c2f.a261.d2d6-test.txt): " +
                name +
                "\n"
                "Enter monitor time interval in seconds: -15\n"
                "Starting iteration 1\n"
                "Connected to WLC successfully\n"
                "Running command:  debug wireless mac 1c2f.a261.d2d6 to-file flash:/" +
                name +
                " level debug monitor-time -15\n"
                "Waiting for -15 seconds to complete trace...\n"
                "Downloading trace file from WLC...\n"
                "Trace file downloaded and appended successfully\n"
                "Deleting trace file from WLC...\n"
                "Delete output: Delete filename [" +
                name +
                "]?\n"
                "Delete flash:/" +
                name +
                "? [confirm]\n"
                "\n"
                "Iteration 1 done. Press Ctrl+C to stop or wait for next iteration.\n");
  EXPECT_EQ(p->transcript().find(testing::kPassword), std::string::npos) << "password shown";
  EXPECT_EQ(testing::readFile(cwd_ + "/" + name),
            "earlier content\ntrace line 1\r\ntrace line 2\n");
  EXPECT_EQ(sshd_.commands(), "debug wireless mac 1c2f.a261.d2d6 to-file flash:/" + name +
                                  " level debug monitor-time -15\nmore flash:/" + name +
                                  "\ndelete flash:/" + name + "\n");
  EXPECT_EQ(testing::readFile(sshd_.dir() + "/delete-stdin"), "790a\neof\n");
  EXPECT_NE(sshd_.log().find("Accepted password for wlcuser"), std::string::npos);
  p->type("\x03");
  EXPECT_NE(p->waitExit(10s), -1);
}

// All six answers typed at once at the first prompt: each reaches its own prompt, the password too.
TEST_F(Wine, AnswersTypedAheadEachReachTheirPrompt) {
  auto p = start();
  p->type(std::string(kAddr) + "\r" + testing::kUser + "\r" + testing::kPassword +
          "\raa.bb\rahead.txt\r-15\r");
  ASSERT_TRUE(waitScreen(*p, "Iteration 1 done.", 30s)) << testing::renderScreen(p->transcript());
  EXPECT_EQ(sshd_.commands().substr(0, sshd_.commands().find('\n')),
            "debug wireless mac aa.bb to-file flash:/ahead.txt level debug monitor-time -15");
  EXPECT_NE(sshd_.log().find("Accepted password for wlcuser"), std::string::npos);
  p->type("\x03");
  EXPECT_NE(p->waitExit(10s), -1);
}

// The password and the answers after it typed at once at the password prompt.
TEST_F(Wine, AnswersTypedDuringThePasswordReadReachTheirPrompts) {
  auto p = start();
  p->type(std::string(kAddr) + "\r" + testing::kUser + "\r");
  ASSERT_TRUE(waitScreen(*p, "Enter password:")) << testing::renderScreen(p->transcript());
  p->type(std::string(testing::kPassword) + "\rcc.dd\rduring.txt\r-15\r");
  ASSERT_TRUE(waitScreen(*p, "Iteration 1 done.", 30s)) << testing::renderScreen(p->transcript());
  EXPECT_EQ(sshd_.commands().substr(0, sshd_.commands().find('\n')),
            "debug wireless mac cc.dd to-file flash:/during.txt level debug monitor-time -15");
  p->type("\x03");
  EXPECT_NE(p->waitExit(10s), -1);
}

// On the console the trace wait counts down on a status line that is gone once the next line
// comes; with standard output a file, only the program's lines are written.
TEST_F(Wine, StatusLineOnTheConsoleOnly) {
  auto p = start();
  p->type(std::string(kAddr) + "\r" + testing::kUser + "\r" + testing::kPassword +
          "\rm\rt.txt\r-12\r");
  EXPECT_TRUE(waitScreen(*p, "Time left: 0:0", 30s)) << testing::renderScreen(p->transcript());
  ASSERT_TRUE(waitScreen(*p, "Iteration 1 done.", 30s)) << testing::renderScreen(p->transcript());
  const std::string screen = testing::renderScreen(p->transcript());
  EXPECT_EQ(screen.find("Time left"), std::string::npos) << screen;
  EXPECT_NE(screen.find("Waiting for -12 seconds to complete trace...\n"
                        "Downloading trace file from WLC...\n"),
            std::string::npos)
      << screen;
  p->type("\x03");
  EXPECT_NE(p->waitExit(10s), -1);

  // Standard input not a console either: no password is read, so the user with an empty one.
  testing::writeFile(cwd_ + "/answers", std::string(kAddr) + "\r\n" + testing::kEmptyUser +
                                            "\r\nm\r\nt2.txt\r\n-13\r\n");
  PtyProcess to_file({"/bin/sh", "-c", "exec wine " + std::string(kExe) + " <answers >out"}, cwd_);
  std::string out;
  for (int i = 0; i < 300 && out.find("Downloading") == std::string::npos; ++i) {
    std::this_thread::sleep_for(100ms);
    out = testing::readFile(cwd_ + "/out");
    std::erase(out, '\r');
  }
  EXPECT_NE(out.find("Waiting for -13 seconds to complete trace...\nDownloading"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("Time left"), std::string::npos) << out;
}

TEST_F(Wine, CtrlCInTheTraceWaitEndsTheProgram) {
  auto p = start();
  const std::pair<const char*, std::string> answers[] = {{"hostname: ", kAddr},
                                                         {"username: ", testing::kUser},
                                                         {"password: ", testing::kPassword},
                                                         {"xxxx.xxxx.xxxx): ", "m"},
                                                         {"test.txt): ", "t.txt"},
                                                         {"in seconds: ", "100"}};
  for (const auto& [prompt, keys] : answers) {
    ASSERT_TRUE(waitScreen(*p, prompt)) << testing::renderScreen(p->transcript());
    p->type(keys + "\r");
  }
  ASSERT_TRUE(waitScreen(*p, "Waiting for 100 seconds to complete trace...", 30s))
      << testing::renderScreen(p->transcript());
  ASSERT_TRUE(waitScreen(*p, "Time left: 1:54 (monitor time 1:40 + 0:15)", 30s))
      << testing::renderScreen(p->transcript());
  p->type("\x03");
  EXPECT_NE(p->waitExit(10s), -1);  // its exit status under Wine says nothing
  EXPECT_EQ(testing::readFile(sshd_.flash() + "/t.txt"), "trace of t.txt\n");  // left on the WLC
  // The status line's row is left empty.
  const std::string screen = testing::renderScreen(p->transcript());
  EXPECT_TRUE(screen.ends_with("Waiting for 100 seconds to complete trace...\n") ||
              screen.ends_with("Waiting for 100 seconds to complete trace..."))
      << screen;
}

TEST_F(Wine, CtrlCDuringThePasswordLeavesTheConsoleModeAsItWas) {
  const termios before = PtyProcess({"true"}).terminalMode();  // a terminal as it starts out
  auto p = start();
  ASSERT_TRUE(waitScreen(*p, "hostname: "));
  p->type("h\r");
  ASSERT_TRUE(waitScreen(*p, "username: ")) << testing::renderScreen(p->transcript());
  p->type("\x1a\r");  // Ctrl+Z, Enter: the end of input ends this answer only
  ASSERT_TRUE(waitScreen(*p, "password: "));
  p->type("sec\x03");
  EXPECT_NE(p->waitExit(10s), -1);
  const termios after = p->terminalMode();
  EXPECT_EQ(after.c_lflag & (ECHO | ICANON | ISIG), before.c_lflag & (ECHO | ICANON | ISIG));
  EXPECT_TRUE(after.c_lflag & ECHO);
}

TEST_F(Wine, PipedAnswersWithCrlfAndANewLocalFile) {
  // Not a console: the password is empty and takes no line; wlcempty logs in with "none".
  const std::string out =
      piped(std::string(kAddr) + "\r\n" + testing::kEmptyUser + "\r\n aa.bb \r\nnew.txt\r\n-15\r\n",
            "Iteration 1 done.");
  EXPECT_NE(out.find("Trace file downloaded and appended successfully"), std::string::npos) << out;
  EXPECT_EQ(sshd_.commands().substr(0, sshd_.commands().find('\n')),
            "debug wireless mac aa.bb to-file flash:/new.txt level debug monitor-time -15");
  struct stat st {};
  ASSERT_EQ(stat((cwd_ + "/new.txt").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_TRUE(st.st_mode & S_IWUSR) << "an ordinary writable file, not a read-only one";
  EXPECT_EQ(testing::readFile(cwd_ + "/new.txt"), "trace of new.txt\n");
}

TEST_F(Wine, ReadOnlyLocalFileFailsAndTheTraceStaysOnTheController) {
  testing::writeFile(cwd_ + "/ro.txt", "kept\n");
  chmod((cwd_ + "/ro.txt").c_str(), 0444);
  testing::writeFile(cwd_ + "/kh", testing::readFile(sshd_.knownHosts()));
  const std::string out =
      piped(std::string(kAddr) + "\r\n" + testing::kEmptyUser + "\r\nm\r\nro.txt\r\n-15\r\n",
            "Iteration 1 done.", {"--known-hosts", cwd_ + "/kh"}, testing::kUser);
  // The system's text: "access is denied" on Windows, "access denied" under Wine.
  const size_t failed = out.find("Failed to open local file for append:  open ro.txt: access ");
  ASSERT_NE(failed, std::string::npos) << out;
  EXPECT_EQ(out.find("denied\nKeeping trace file on WLC: local append failed\n", failed),
            out.find('\n', failed) - 6)
      << out;
  EXPECT_EQ(testing::readFile(cwd_ + "/ro.txt"), "kept\n");
  EXPECT_EQ(testing::readFile(sshd_.flash() + "/ro.txt"), "trace of ro.txt\n");
}

// ---- files the executable reads --------------------------------------------------------------

// The folders compiled into libcrypto, as `strings` shows them ("OPENSSLDIR: \"C:/...\"").
std::string compiledInFolder(const std::string& strings, const std::string& which) {
  const size_t at = strings.find(which + ": \"");
  if (at == std::string::npos) return "";
  const size_t start = at + which.size() + 3;
  return strings.substr(start, strings.find('"', start) - start);
}

// None of libcrypto's compiled-in folders is one of the build machine's: each lies under a folder
// only administrators can write.
TEST_F(Wine, CompiledInFoldersAreNotTheBuildMachines) {
  const std::string strings = testing::capture("strings " + std::string(kExe));
  for (const char* which : {"OPENSSLDIR", "ENGINESDIR", "MODULESDIR"}) {
    EXPECT_EQ(compiledInFolder(strings, which).rfind("C:/Program Files/wlctrace/", 0), 0u)
        << which << ": " << compiledInFolder(strings, which);
  }
  for (const char* build_path :
       {"/prefix/ssl", "/prefix/lib/engines-3", "/prefix/lib/ossl-modules"}) {
    EXPECT_EQ(strings.find(build_path), std::string::npos) << build_path;
  }
}

// An openssl.cnf in the executable's OPENSSLDIR that would make every key exchange fail (it
// activates a provider module that does not exist) is never read: the key scan and a whole
// iteration run as before, and a file trace shows no configuration and no \dev\null opened.
TEST_F(Wine, PlantedOpenSslConfigurationIsIgnored) {
  const std::string dir =
      compiledInFolder(testing::capture("strings " + std::string(kExe)), "OPENSSLDIR");
  ASSERT_FALSE(dir.empty());
  std::string unix_dir = testing::capture("winepath -u '" + dir + "' 2>/dev/null");
  unix_dir.erase(unix_dir.find_last_not_of("\r\n") + 1);
  ASSERT_EQ(unix_dir.rfind(std::string(getenv("WINEPREFIX")) + "/", 0), 0u) << unix_dir;
  ASSERT_EQ(testing::run("mkdir -p '" + unix_dir + "'"), 0);
  testing::writeFile(unix_dir + "/openssl.cnf",
                     "openssl_conf = openssl_init\nconfig_diagnostics = 1\n"
                     "[openssl_init]\nproviders = provider_sect\n"
                     "[provider_sect]\nplanted = planted_sect\n"
                     "[planted_sect]\nmodule = missing-provider.dll\nactivate = 1\n");

  const std::string trace = cwd_ + "/trace";
  EXPECT_EQ(testing::run("WINEDEBUG=+file wine " + std::string(kExe) + " --keyscan " + kAddr +
                         " >" + cwd_ + "/keys 2>" + trace),
            0);
  EXPECT_NE(testing::readFile(cwd_ + "/keys").find(std::string(kAddr) + " ssh-ed25519 "),
            std::string::npos);
  const std::string opened = testing::capture("grep -i 'CreateFileW' " + trace);
  EXPECT_FALSE(opened.empty()) << "no file trace";
  for (const char* name : {"openssl.cnf", "dev/null", "dev\\\\null"}) {
    EXPECT_EQ(opened.find(name), std::string::npos) << name << " opened:\n" << opened;
  }

  testing::writeFile(sshd_.dir() + "/next-trace", "trace under a planted configuration\n");
  const std::string out =
      piped(std::string(kAddr) + "\r\n" + testing::kEmptyUser + "\r\naa:bb\r\nt.txt\r\n-15\r\n",
            "Iteration 1 done.");
  EXPECT_NE(out.find("Trace file downloaded and appended successfully"), std::string::npos) << out;
  EXPECT_EQ(testing::readFile(cwd_ + "/t.txt"), "trace under a planted configuration\n");
  testing::run("rm -f '" + unix_dir + "/openssl.cnf'");
}

// ---- the local trace file ----------------------------------------------------------------------

// The trace is on the disk (FlushFileBuffers: Wine's fsync of the file) before the success line,
// and so before the delete.
TEST_F(Wine, TraceIsOnTheDiskBeforeTheDelete) {
  testing::writeFile(cwd_ + "/answers", std::string(kAddr) + "\r\n" + testing::kEmptyUser +
                                            "\r\naa.bb\r\nt.txt\r\n-15\r\n");
  // The system calls of Wine's processes (the console's too), with the files their descriptors
  // name, in the order they happen.
  const std::string calls = cwd_ + "/calls";
  PtyProcess p({"/bin/sh", "-c",
                "exec strace -f -qq -y -s 80 -e trace=fsync,fdatasync,write -o " + calls +
                    " wine " + kExe + " < answers"},
               cwd_);
  ASSERT_TRUE(waitScreen(p, "Iteration 1 done.", 60s)) << testing::renderScreen(p.transcript());
  p.signal(SIGTERM);
  p.waitExit();
  const std::string t = testing::readFile(calls);
  const size_t flushed = t.find("t.txt>)");
  const size_t success = t.find("Trace file downloaded and appended successfully");
  ASSERT_NE(flushed, std::string::npos) << t;
  EXPECT_NE(t.substr(t.rfind('\n', flushed) + 1, 20).find("sync("), std::string::npos) << t;
  EXPECT_LT(flushed, success) << t;
  EXPECT_EQ(testing::readFile(cwd_ + "/t.txt"), "trace of t.txt\n");
}

// The scheduled task's definition: UTF-16 with a byte-order mark, well-formed, started at boot with
// the user's stored password, no time limit, on battery too. Wine's schtasks registers it with
// those settings.
TEST_F(Wine, TaskDefinitionRunsForWeeks) {
  const std::string path = WLCTRACE_SOURCE_DIR "/packaging/wlctrace-task.xml";
  ASSERT_EQ(testing::readFile(path).substr(0, 2), "\xff\xfe");
  EXPECT_EQ(testing::run("xmllint --noout " + path), 0);
  const std::string text = testing::capture("iconv -f UTF-16 -t UTF-8 " + path);
  const char* settings[] = {"<ExecutionTimeLimit>PT0S</ExecutionTimeLimit>",
                            "<DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>",
                            "<StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>"};
  for (const char* s : settings) EXPECT_NE(text.find(s), std::string::npos) << s;
  for (const char* s : {"<BootTrigger>", "<LogonType>Password</LogonType>",
                        "<Command>C:\\Traces\\wlc1\\run.cmd</Command>",
                        "/xml C:\\Traces\\wlc1\\wlctrace-task.xml /ru HOST\\operator /rp *"}) {
    EXPECT_NE(text.find(s), std::string::npos) << s;
  }
  std::string windows_path = testing::capture("winepath -w '" + path + "' 2>/dev/null");
  windows_path.erase(windows_path.find_last_not_of("\r\n") + 1);
  ASSERT_EQ(testing::run("wine schtasks /create /tn wlctrace-test /xml '" + windows_path +
                         "' >/dev/null 2>&1"),
            0);
  const std::string stored = testing::readFile(
      std::string(getenv("WINEPREFIX")) + "/drive_c/windows/system32/tasks/" + "wlctrace-test");
  testing::run("wine schtasks /delete /tn wlctrace-test /f >/dev/null 2>&1");
  for (const char* s : settings) EXPECT_NE(stored.find(s), std::string::npos) << s << stored;
}

// run.cmd starts the program again after its pause when it ends with any exit code but 2, and
// ends with 2 itself then (the program and the pause replaced by a stand-in and a second).
TEST_F(Wine, RunCmdStartsTheProgramAgainUnlessItEndsWithTwo) {
  testing::run(
      "sed -e 's|^set WLCTRACE=.*|set WLCTRACE=cmd /c stand-in.cmd|' -e 's|ping -n 31|ping "
      "-n 2|' " WLCTRACE_SOURCE_DIR "/packaging/run.cmd > " +
      cwd_ + "/run.cmd");
  // Ends with 1 the first time, with 2 the second.
  testing::writeFile(cwd_ + "/stand-in.cmd",
                     "@echo off\r\necho started %*\r\nif exist second exit /b 2\r\n"
                     "echo x> second\r\nexit /b 1\r\n");
  EXPECT_EQ(testing::run("cd " + cwd_ + " && timeout 120 wine cmd /c run.cmd >/dev/null 2>&1"), 2);
  const std::string log = testing::readFile(cwd_ + "/wlctrace.log");
  size_t starts = 0;
  for (size_t at = log.find("started --wlc"); at != std::string::npos;
       at = log.find("started --wlc", at + 1)) {
    ++starts;
  }
  EXPECT_EQ(starts, 2u) << log;
  EXPECT_NE(log.find("wlctrace ended with exit code 1; starting it again in 30 seconds"),
            std::string::npos)
      << log;
}

// A download that the controller's end cuts off leaves the local file as it was.
TEST_F(Wine, DownloadCutByTheControllerLeavesTheFileAsItWas) {
  sshd_.setMode("more", "drop");  // a megabyte, then the connection ends
  testing::writeFile(sshd_.dir() + "/next-trace", std::string(3000000, 'x'));
  testing::writeFile(cwd_ + "/t.txt", "an earlier trace\n");
  const std::string out =
      piped(std::string(kAddr) + "\r\n" + testing::kEmptyUser + "\r\nm\r\nt.txt\r\n-15\r\n",
            "Iteration 1 done.");
  EXPECT_NE(out.find("Failed to download trace file"), std::string::npos) << out;
  EXPECT_EQ(testing::readFile(cwd_ + "/t.txt"), "an earlier trace\n");
}

// Ctrl+C while the trace is written: the console control handler cuts the file back first.
TEST_F(Wine, CtrlCInADownloadLeavesTheFileAsItWas) {
  sshd_.setMode("more", "trickle");  // "first part", 1.6 s, "second part"
  testing::writeFile(cwd_ + "/t.txt", "an earlier trace\n");
  auto p = start();
  p->type(std::string(kAddr) + "\r" + testing::kUser + "\r" + testing::kPassword +
          "\rm\rt.txt\r-15\r");
  const std::string partial = "an earlier trace\nfirst part\n";
  for (int i = 0; i < 300 && testing::readFile(cwd_ + "/t.txt") != partial; ++i) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(testing::readFile(cwd_ + "/t.txt"), partial) << testing::renderScreen(p->transcript());
  p->type("\x03");
  EXPECT_NE(p->waitExit(10s), -1);
  EXPECT_EQ(testing::readFile(cwd_ + "/t.txt"), "an earlier trace\n");
}

// Names that Windows would not make a file on disk: the open fails with why, and the trace stays
// on the controller.
TEST_F(Wine, DeviceAndStreamNamesKeepTheTrace) {
  const std::pair<const char*, const char*> names[] = {
      {"NUL", "it names the device NUL, not a file"},
      {"aux.txt", "it names the device AUX, not a file"},
      {"CON", "it names the device CON, not a file"},
      {"t.txt:hidden", "the name has a stream part (after ':')"}};
  for (const auto& [name, why] : names) {
    SCOPED_TRACE(name);
    const std::string out = piped(
        std::string(kAddr) + "\r\n" + testing::kEmptyUser + "\r\nm\r\n" + name + "\r\n-15\r\n",
        "Iteration 1 done.");
    EXPECT_NE(
        out.find(std::string("Failed to open local file for append:  open ") + name + ": " + why),
        std::string::npos)
        << out;
    EXPECT_NE(out.find("Keeping trace file on WLC: local append failed"), std::string::npos) << out;
    EXPECT_EQ(out.find("Deleting"), std::string::npos) << out;
    EXPECT_EQ(access((sshd_.flash() + "/" + name).c_str(), F_OK), 0) << "kept on the controller";
  }
}

TEST_F(Wine, HelpNamesTheWindowsDefaultList) {
  const std::string help = testing::capture("wine " + std::string(kExe) + " --help");
  EXPECT_NE(help.find("(default: %USERPROFILE%\\.ssh\\known_hosts)"), std::string::npos) << help;
}

// The version line, the executable's version resource and PE header, and the release bundle and
// source archive beside it.
TEST_F(Wine, VersionResourceAndReleaseBundle) {
  const std::string version = WLCTRACE_VERSION;
  std::string line = testing::capture("wine " + std::string(kExe) + " --version");
  std::erase(line, '\r');
  EXPECT_EQ(line, "wlctrace " + version + " (libssh " + WLCTRACE_PINNED_LIBSSH + ", OpenSSL " +
                      WLCTRACE_PINNED_OPENSSL + ")\n");

  std::string dir = kExe;
  dir.erase(dir.rfind('/'));
  const std::string name = "wlctrace-" + version + "-windows-x64";
  const std::string source = dir + "/wlctrace-" + version + "-source.tar.gz";
  // The source's time: the copyright year and every entry of the zip.
  const std::string epoch_text =
      testing::capture("tar -xOzf " + source + " wlctrace-" + version + "-source/wlctrace-" +
                       version + "/SOURCE_DATE_EPOCH");
  ASSERT_FALSE(epoch_text.empty());
  const time_t epoch = std::stoll(epoch_text);
  struct tm utc {};
  gmtime_r(&epoch, &utc);
  char year[8], zip_time[32];
  strftime(year, sizeof year, "%Y", &utc);
  // A zip entry's time has two seconds' resolution: zip rounds an odd second up.
  const time_t zip_epoch = epoch + epoch % 2;
  struct tm zip_utc {};
  gmtime_r(&zip_epoch, &zip_utc);
  strftime(zip_time, sizeof zip_time, "%Y%m%d.%H%M%S", &zip_utc);

  const std::string resource = testing::capture("strings -el " + std::string(kExe));
  for (const std::string& s :
       {"FileVersion\n" + version, "ProductVersion\n" + version,
        std::string("ProductName\nwlctrace"),
        "LegalCopyright\nCopyright (C) " + std::string(year) + " the wlctrace authors\n"}) {
    EXPECT_NE(resource.find(s), std::string::npos) << s;
  }
  const std::string header = testing::capture("x86_64-w64-mingw32-objdump -p " + std::string(kExe));
  for (const char* field : {"MajorOSystemVersion\t10\n", "MinorOSystemVersion\t0\n",
                            "MajorSubsystemVersion\t10\n", "MinorSubsystemVersion\t0\n"}) {
    EXPECT_NE(header.find(field), std::string::npos) << field;
  }

  EXPECT_EQ(testing::run("cd " + dir + " && sha256sum -c --quiet " + name + ".zip.sha256 && " +
                         "sha256sum -c --quiet wlctrace-" + version + "-source.tar.gz.sha256"),
            0);
  const std::string zip = dir + "/" + name + ".zip";
  const std::string listing = testing::capture("unzip -Z1 " + zip);
  EXPECT_EQ(listing, name + "/\n" + name + "/BUILD-INFO.txt\n" + name + "/README.md\n" + name +
                         "/README.txt\n" + name + "/THIRD-PARTY-NOTICES.txt\n" + name +
                         "/run.cmd\n" + name + "/wlctrace-task.xml\n" + name + "/wlctrace.exe\n" +
                         name + "/wlctrace.txt\n");
  const std::string times = testing::capture("unzip -ZT " + zip + " | grep -c " + zip_time);
  EXPECT_EQ(times, "9\n") << testing::capture("unzip -ZT " + zip);
  // The manual page as text, with Windows line ends.
  EXPECT_EQ(
      testing::run("unzip -p " + zip + " " + name + "/wlctrace.txt | tr -d '\\r' | cmp -s - " +
                   WLCTRACE_SOURCE_DIR "/packaging/wlctrace.txt"),
      0);
  for (const char* f : {"run.cmd", "wlctrace-task.xml"}) {
    EXPECT_EQ(testing::run("unzip -p " + zip + " " + name + "/" + f + " | cmp -s - " +
                           WLCTRACE_SOURCE_DIR "/packaging/" + f),
              0)
        << f;
  }
  EXPECT_EQ(testing::run("unzip -p " + zip + " " + name + "/wlctrace.exe | cmp -s - " + kExe), 0)
      << "the bundle carries the executable just built";

  // README.txt: the Windows operator's, every line ended by CRLF.
  const std::string readme = testing::capture("unzip -p " + zip + " " + name + "/README.txt");
  size_t lines = 0;
  for (size_t at = readme.find('\n'); at != std::string::npos; at = readme.find('\n', at + 1)) {
    ++lines;
    ASSERT_TRUE(at > 0 && readme[at - 1] == '\r') << "a line without CR before byte " << at;
  }
  EXPECT_GT(lines, 20u);
  for (const std::string& s :
       {"certutil -hashfile " + name + ".zip SHA256", "Get-FileHash .\\" + name + ".zip",
        std::string("wlctrace.exe --add-host-key"), std::string("%USERPROFILE%\\.ssh\\known_hosts"),
        std::string("SmartScreen"), std::string("Ctrl+C"), std::string("--targets"),
        std::string("--rotate-interval"), std::string("--metrics"), std::string("schtasks")}) {
    EXPECT_NE(readme.find(s), std::string::npos) << s;
  }
  EXPECT_EQ(readme.find("one controller and one client per run"), std::string::npos);

  const std::string notices =
      testing::capture("unzip -p " + zip + " " + name + "/THIRD-PARTY-NOTICES.txt");
  for (const char* text : {"GNU LESSER GENERAL PUBLIC LICENSE", "Version 2.1, February 1999",
                           "Apache License", "The OpenSSL Project Authors",
                           "mingw-w64-libraries/winpthreads", "GCC RUNTIME LIBRARY EXCEPTION",
                           "apt-get source libssh=", "ISC: bcrypt_pbkdf.c", "BSD-2-clause: match.c",
                           "Ted Unangst", "Tatu Ylonen", "Niels Provos", "Aris Adamantiadis"}) {
    EXPECT_NE(notices.find(text), std::string::npos) << text;
  }

  // The source archive: the program's source and the libssh source package it was built from.
  const std::string files = testing::capture("tar -tzf " + source);
  const std::string top = "wlctrace-" + version + "-source/";
  for (const std::string& f :
       {top + "wlctrace-" + version + "/CMakeLists.txt", top + "wlctrace-" + version + "/Makefile",
        top + "wlctrace-" + version + "/scripts/windows-build.sh",
        top + "libssh/libssh_" + WLCTRACE_PINNED_LIBSSH + ".orig.tar.xz"}) {
    EXPECT_NE(files.find(f + "\n"), std::string::npos) << f;
  }
  EXPECT_EQ(files.find("/build-windows/"), std::string::npos);
}

// With no .ssh folder in the profile: --add-host-key, answered "y", creates
// %USERPROFILE%\\.ssh\\known_hosts, and the next run logs in with it.
TEST_F(Wine, AddHostKeyCreatesTheDefaultListAndTheNextRunLogsIn) {
  testing::run("rm -rf '" + profile_ + "/.ssh'");
  PtyProcess add({"wine", kExe, "--add-host-key", kAddr}, cwd_);
  ASSERT_TRUE(waitScreen(add, "[y/N]", 30s)) << testing::renderScreen(add.transcript());
  ASSERT_TRUE(add.waitEchoOff());
  add.type("y\r");
  ASSERT_TRUE(waitScreen(add, "Added 2 keys to ")) << testing::renderScreen(add.transcript());
  EXPECT_NE(testing::renderScreen(add.transcript()).find("\\.ssh\\known_hosts."), std::string::npos)
      << testing::renderScreen(add.transcript());
  EXPECT_EQ(testing::readFile(profile_ + "/.ssh/known_hosts"),
            std::string(kAddr) + " " + sshd_.publicKey("ecdsa") + "\n" + kAddr + " " +
                sshd_.publicKey("ed25519") + "\n");
  const std::string out =
      piped(std::string(kAddr) + "\r\n" + testing::kEmptyUser + "\r\nm\r\nt\r\n-15\r\n",
            "Connected to WLC successfully");
  EXPECT_NE(out.find("Connected to WLC successfully"), std::string::npos) << out;
}

// Lists as Windows tools save them: CRLF and a byte-order mark are read; UTF-16 (PowerShell 5.1's
// >>) and a missing list are refused with why.
TEST_F(Wine, KnownHostsListForms) {
  const std::string lines = testing::readFile(sshd_.knownHosts());
  std::string crlf;
  for (char c : lines) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  const struct {
    std::string content;  // "" for no file
    std::string expected;
  } forms[] = {
      {"\xef\xbb\xbf" + crlf, "Connected to WLC successfully"},
      {crlf, "Connected to WLC successfully"},
      {"", "known_hosts does not exist, so no controller's key is known"},
      {std::string("\xff\xfe") +
           [&] {
             std::string wide;
             for (char c : crlf) wide += std::string(1, c) + '\0';
             return wide;
           }(),
       "known_hosts is UTF-16 text (as Windows PowerShell 5.1 writes it with >>)"},
  };
  for (const auto& form : forms) {
    testing::run("rm -f '" + profile_ + "/.ssh/known_hosts'");
    if (!form.content.empty()) testing::writeFile(profile_ + "/.ssh/known_hosts", form.content);
    const std::string out = piped(
        std::string(kAddr) + "\r\n" + testing::kEmptyUser + "\r\nm\r\nt\r\n-15\r\n", form.expected);
    EXPECT_NE(out.find(form.expected), std::string::npos) << out;
  }
  // A device is refused before anything is read from it.
  const std::string out =
      piped(std::string(kAddr) + "\r\n" + testing::kEmptyUser + "\r\nm\r\nt\r\n-15\r\n",
            "Waiting 30 seconds before retry...", {"--known-hosts", "NUL"});
  EXPECT_NE(out.find("knownhosts: cannot read NUL: it is a device, not a file"), std::string::npos)
      << out;
}

TEST_F(Wine, UnknownHostKeyIsRefusedBeforeAnyPasswordLeaves) {
  testing::writeFile(profile_ + "/.ssh/known_hosts", "");
  const std::string out =
      piped(std::string(kAddr) + "\r\n" + testing::kUser + "\r\nm\r\nt\r\n0\r\n",
            "Waiting 30 seconds before retry...");
  EXPECT_NE(
      out.find("Failed to connect to WLC:  ssh: handshake failed: knownhosts: key is unknown: " +
               std::string(kAddr) + " offered "),
      std::string::npos)
      << out;
  EXPECT_NE(out.find("known_hosts (wlctrace --keyscan"), std::string::npos) << out;
  EXPECT_EQ(sshd_.log().find("userauth-request"), std::string::npos) << sshd_.log();
}

// A bounded run with nobody at the console: the user and password from a generic credential
// (stored as cmdkey stores one), every other answer an option, standard input not a console. The
// time stamps come from Windows' own time-zone rules (Wine takes its zone from TZ); a credential
// that is not there ends the program before anything is dialled, saying how to store one.
TEST_F(Wine, CredentialAndTimeStampsWithNobodyAtTheConsole) {
  ASSERT_EQ(testing::run(std::string("wine ") + WLCTRACE_STORE_CREDENTIAL + " wlctrace-test " +
                         testing::kUser + " " + testing::kPassword),
            0);
  const std::string options = " --wlc " + std::string(kAddr) +
                              " --mac 1c2f.a261.d2d6 --file t.txt --monitor-time -15"
                              " --iterations 1 --timestamps --credential ";
  auto run = [&](const std::string& credential, std::string* out) {
    *out = testing::capture("cd " + cwd_ + " && (TZ=Asia/Kolkata wine " + kExe + options +
                            credential + " </dev/null 2>&1; echo \"exit $?\") | tr -d '\\r'");
  };
  std::string out;
  run("wlctrace-test", &out);
  std::string unstamped;
  std::istringstream lines(out);
  const std::regex stamp(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+05:30 )");
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("exit ", 0) != 0) {
      EXPECT_TRUE(std::regex_search(line, stamp)) << line;
    }
    unstamped += std::regex_replace(line, stamp, "") + "\n";
  }
  EXPECT_EQ(unstamped, testing::savedIterationLines("t.txt") + "exit 0\n");
  EXPECT_EQ(testing::readFile(cwd_ + "/t.txt"), "trace of t.txt\n");

  run("not-stored", &out);
  EXPECT_EQ(out,
            "wlctrace: no generic credential not-stored in Credential Manager for this user: store "
            "one with cmdkey /generic:not-stored /user:USER /pass (it asks for the password)\n"
            "exit 2\n");
}

// Two controllers and two clients under Windows: four local files, each with its own trace, every
// line prefixed with its controller, nothing left on either controller.
TEST_F(Wine, TwoControllersAndTwoClients) {
  TestSshd second("127.0.0.17");
  testing::writeFile(profile_ + "/.ssh/known_hosts", testing::readFile(sshd_.knownHosts()) +
                                                         testing::readFile(second.knownHosts()));
  const std::string out = withCredential(
      "--wlc '" + std::string(kAddr) +
      ", 127.0.0.17' --mac aaaa.bbbb.cccc --mac 11:22:33:44:55:66 --file t.txt --monitor-time -15"
      " --iterations 1");
  EXPECT_NE(out.find("exit 0\n"), std::string::npos) << out;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("exit ", 0) == 0) continue;
    EXPECT_TRUE(line.rfind("[127.0.0.7] ", 0) == 0 || line.rfind("[127.0.0.17] ", 0) == 0) << line;
  }
  for (const char* w : {"127.0.0.7", "127.0.0.17"}) {
    for (const char* m : {"aaaabbbbcccc", "112233445566"}) {
      EXPECT_EQ(testing::readFile(cwd_ + "/t-" + w + "-" + m + ".txt"),
                std::string("trace of t-") + m + ".txt\n")
          << w << " " << m << "\n"
          << out;
    }
  }
  EXPECT_EQ(testing::capture("ls -A " + sshd_.flash() + " " + second.flash() + " | grep -c txt"),
            "0\n");
}

// Windows has no boot id: a restart's wait for a trace a run before left is timed on the wall
// clock, but never longer than the monitor time and 15 s, however far ahead that clock was.
TEST_F(Wine, TheRestartsWaitIsCappedByTheMonitorTime) {
  const TraceEntry left =
      testing::leftRecording(kAddr, "1c2f.a261.d2d6", "t.txt", std::time(nullptr) + 7200, -12);
  testing::writeFile(cwd_ + "/t.txt.wlctrace-state", stateText({left}));
  testing::writeFile(sshd_.flash() + "/t.txt", "left recording\n");
  const std::string out = withCredential("--wlc " + std::string(kAddr) +
                                         " --mac 1c2f.a261.d2d6 --file t.txt --monitor-time -12"
                                         " --iterations 1");
  EXPECT_NE(out.find("Waiting 3 seconds for the traces of the last run to complete...\n"),
            std::string::npos)
      << out;
  EXPECT_TRUE(out.ends_with("exit 0\n")) << out;
  EXPECT_EQ(testing::readFile(cwd_ + "/t.txt"), "left recording\ntrace of t.txt\n");
}

// A targets file under Windows, where no signal asks for a reload: a change of the file is taken
// within two checks, and the client it adds joins its controller's next iteration.
TEST_F(Wine, TargetsFileReloadedOnAChange) {
  testing::writeFile(cwd_ + "/targets.txt", std::string(kAddr) + " aaaa.bbbb.cccc\r\n");
  ASSERT_EQ(testing::run(std::string("wine ") + WLCTRACE_STORE_CREDENTIAL + " wlctrace-test " +
                         testing::kUser + " " + testing::kPassword),
            0);
  const pid_t pid = testing::startProgram(
      cwd_, {"/bin/sh", "-c",
             "exec wine " + std::string(kExe) +
                 " --targets targets.txt --file t.txt --monitor-time -15 --iterations 4"
                 " --credential wlctrace-test"});
  ASSERT_TRUE(testing::within(60, [&] {
    return sshd_.commands().find("delete flash:/t-aaaabbbbcccc.txt") != std::string::npos;
  })) << testing::readFile(cwd_ + "/out");
  testing::writeFile(cwd_ + "/targets.txt",
                     std::string(kAddr) + " aaaa.bbbb.cccc, 11:22:33:44:55:66\r\n");
  EXPECT_EQ(testing::waitProgram(pid, 120), 0) << testing::readFile(cwd_ + "/out");
  const std::string out = testing::readFile(cwd_ + "/out");
  EXPECT_NE(out.find("Targets reloaded from targets.txt: 1 client added"), std::string::npos)
      << out;
  EXPECT_NE(testing::readFile(cwd_ + "/t-127.0.0.7-112233445566.txt")
                .find("trace of t-112233445566.txt\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(testing::capture("ls -A " + sshd_.flash() + " | grep -c txt"), "0\n");
  EXPECT_EQ(testing::capture("ls -A " + cwd_ + " | grep -c wlctrace-state"), "0\n");
}

// Segments under Windows: a live file found at the start is closed, but not while a viewer holds
// it (a line says why, and it is tried again after each trace); once the viewer lets go, the next
// trace closes it, named by the UTC time of its first trace, and it is compressed before the
// program exits.
TEST_F(Wine, SegmentsCompressedOnceAViewerLetsGo) {
  testing::writeFile(cwd_ + "/t.txt", "old\n");
  testing::run("touch -d @1797512400 " + cwd_ + "/t.txt");  // 2026-12-17T13:00:00Z
  testing::run("cd " + cwd_ + " && (wine " + WLCTRACE_HOLD_FILE + " t.txt 9 > held &)");
  for (int i = 0; i < 200 && testing::readFile(cwd_ + "/held").empty(); ++i) {
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_NE(testing::readFile(cwd_ + "/held"), "");
  const std::string out =
      withCredential("--wlc " + std::string(kAddr) +
                     " --mac 1c2f.a261.d2d6 --file t.txt --monitor-time -15 --iterations 2"
                     " --rotate-size 1 --compress");
  EXPECT_NE(out.find("exit 0\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Trace file t.txt stays whole until after the next trace: the file is in use "
                     "by another program\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(testing::capture("cd " + cwd_ + " && ls t*"), "t-20261217T130000Z.txt.gz\n") << out;
  EXPECT_EQ(testing::capture("gzip -dc " + cwd_ + "/t-20261217T130000Z.txt.gz"),
            "old\ntrace of t.txt\ntrace of t.txt\n");
}

// The metrics file and JSON lines under Windows: the same series as on Linux, promtool's check
// passes, and every line on standard output is a JSON object.
TEST_F(Wine, MetricsFileAndJsonLines) {
  const std::string out = withCredential(
      "--wlc " + std::string(kAddr) +
      " --mac 1c2f.a261.d2d6 --file t.txt --monitor-time -15 --iterations 1 --metrics m.prom"
      " --log-format json");
  EXPECT_NE(out.find("exit 0\n"), std::string::npos) << out;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("exit ", 0) == 0) continue;
    EXPECT_TRUE(line.rfind("{\"time\":\"", 0) == 0 && line.back() == '}') << line;
  }
  EXPECT_NE(out.find("\"controller\":\"127.0.0.7\",\"mac\":\"1c2fa261d2d6\",\"iteration\":1,"
                     "\"event\":\"trace_saved\""),
            std::string::npos)
      << out;
  const std::string metrics = testing::readFile(cwd_ + "/m.prom");
  const std::string pair = "{run=\"m\",controller=\"127.0.0.7\",mac=\"1c2fa261d2d6\"}";
  for (const std::string& sample :
       {"wlctrace_traces_saved_total" + pair + " 1\n",
        "wlctrace_bytes_saved_total" + pair + " 15\n", "wlctrace_local_bytes" + pair + " 15\n",
        std::string("wlctrace_iterations_total{run=\"m\",controller=\"127.0.0.7\"} 1\n")}) {
    EXPECT_NE(metrics.find(sample), std::string::npos) << sample << metrics;
  }
  EXPECT_EQ(testing::capture("promtool check metrics < " + cwd_ + "/m.prom 2>&1; echo $?"), "0\n");
  EXPECT_EQ(testing::capture("cd " + cwd_ + " && ls m.prom*"), "m.prom\n");
}

}  // namespace
}  // namespace wlctrace
