// The real program under a pseudo-terminal against the test sshd: one whole iteration.
#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>

#include "app/args.h"
#include "app/backend.h"
#include "controller/connection.h"
#include "support/pty.h"
#include "support/screen.h"
#include "support/test_sshd.h"

namespace wlctrace {
namespace {

using testing::PtyProcess;
using testing::TestSshd;

constexpr const char* kAddr = "127.0.0.4";

class NoSleep : public Sleeper {
 public:
  void sleepSeconds(int64_t) override {}
};

// Types one iteration's answers (file t.txt), the password once its read has begun and the rest
// once it is over.
void typeAnswers(PtyProcess& program, const std::string& monitor_time) {
  program.type(std::string(kAddr) + "\r" + testing::kUser + "\r");
  EXPECT_TRUE(program.waitEchoOff());
  program.type(std::string(testing::kPassword) + "\r");
  for (int i = 0; i < 100 && !(program.terminalMode().c_lflag & ECHO); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  program.type("m\rt.txt\r" + monitor_time + "\r");
}

TEST(Program, OneWholeIteration) {
  TestSshd sshd(kAddr);
  testing::writeFile(sshd.dir() + "/next-trace", "trace line 1\r\ntrace line 2\n");
  const testing::ScratchDir scratch("wlctrace-e2e");
  const std::string& cwd = scratch.path();

  PtyProcess program({WLCTRACE_BINARY, "--known-hosts", sshd.knownHosts()}, cwd);
  auto answer = [&](const std::string& prompt, const std::string& keys) {
    ASSERT_TRUE(program.waitFor(prompt)) << program.transcript();
    if (prompt == "Enter password: ") {
      ASSERT_TRUE(program.waitEchoOff());
    }
    program.type(keys);
  };
  answer("Enter WLC IP or hostname: ", std::string(kAddr) + "\r");
  answer("Enter username: ", std::string(testing::kUser) + "\r");
  answer("Enter password: ", std::string(testing::kPassword) + "\r");
  answer("(format xxxx.xxxx.xxxx): ", "1c2f.a261.d2d6\r");
  answer("(e.g. 1c2f.a261.d2d6-test.txt): ", "1c2f.a261.d2d6-test.txt\r");
  answer("Enter monitor time interval in seconds: ", "-13\r");
  // The trace wait (2 seconds) keeps the first connection serviced on the program's one thread
  // (the other one is the interrupt hook's, which only waits for a signal).
  ASSERT_TRUE(program.waitFor("Waiting for -13 seconds")) << program.transcript();
  EXPECT_EQ(testing::capture("ls /proc/" + std::to_string(program.pid()) + "/task | wc -l"), "2\n");
  ASSERT_TRUE(program.waitFor("Iteration 1 done.", std::chrono::seconds(30)))
      << program.transcript();
  ASSERT_TRUE(program.waitFor("next iteration.\r\n")) << program.transcript();
  program.signal(SIGTERM);  // the cycle never ends by itself
  program.waitExit();

  const std::string& t = program.transcript();
  // The trace wait's status line counted down, and was erased: the screen holds only the lines.
  const size_t waiting = t.find("Waiting for -13 seconds to complete trace...\r\n");
  EXPECT_LT(waiting, t.find("\rTime left: 0:02")) << t;
  EXPECT_LT(t.find("\rTime left: 0:02"), t.find("\rTime left: 0:01")) << t;
  const std::string screen = testing::renderScreen(t);
  EXPECT_EQ(screen.substr(screen.find("Enter monitor time interval in seconds: ")),
            "Enter monitor time interval in seconds: -13\n"
            "Starting iteration 1\n"
            "Connected to WLC successfully\n"
            "Running command:  debug wireless mac 1c2f.a261.d2d6 to-file "
            "flash:/1c2f.a261.d2d6-test.txt level debug monitor-time -13\n"
            "Waiting for -13 seconds to complete trace...\n"
            "Downloading trace file from WLC...\n"
            "Trace file downloaded and appended successfully\n"
            "Deleting trace file from WLC...\n"
            "Delete output: Delete filename [1c2f.a261.d2d6-test.txt]?\n"
            "Delete flash:/1c2f.a261.d2d6-test.txt? [confirm]\n\n"
            "Iteration 1 done. Press Ctrl+C to stop or wait for next iteration.\n");
  EXPECT_EQ(t.find(testing::kPassword), std::string::npos) << "the password was echoed";
  EXPECT_EQ(testing::readFile(cwd + "/1c2f.a261.d2d6-test.txt"), "trace line 1\r\ntrace line 2\n");
  EXPECT_EQ(sshd.commands(),
            "debug wireless mac 1c2f.a261.d2d6 to-file flash:/1c2f.a261.d2d6-test.txt level debug "
            "monitor-time -13\n"
            "more flash:/1c2f.a261.d2d6-test.txt\n"
            "delete flash:/1c2f.a261.d2d6-test.txt\n");
  EXPECT_EQ(testing::readFile(sshd.dir() + "/delete-stdin"), "790a\neof\n");
}

// A download that takes over a second shows what has arrived, on a terminal; with standard output
// a file, nothing but the program's lines is written.
TEST(Program, StatusLineOnATerminalOnly) {
  TestSshd sshd(kAddr);
  sshd.setMode("more", "trickle");  // "first part", 1.6 s, "second part"
  const testing::ScratchDir scratch("wlctrace-e2e");
  const std::string& cwd = scratch.path();
  const std::string lines =
      "Starting iteration 1\n"
      "Connected to WLC successfully\n"
      "Running command:  debug wireless mac m to-file flash:/t.txt level debug monitor-time -14\n"
      "Waiting for -14 seconds to complete trace...\n"
      "Downloading trace file from WLC...\n"
      "Trace file downloaded and appended successfully\n"
      "Deleting trace file from WLC...\n"
      "Delete output: Delete filename [t.txt]? \n"
      "Delete flash:/t.txt? [confirm]\n\n"
      "Iteration 1 done. Press Ctrl+C to stop or wait for next iteration.\n";
  for (const bool to_file : {false, true}) {
    SCOPED_TRACE(to_file ? "standard output a file" : "standard output the terminal");
    std::string cmd = std::string(WLCTRACE_BINARY) + " --known-hosts " + sshd.knownHosts();
    if (to_file) cmd += " >" + cwd + "/out";
    PtyProcess program({"/bin/sh", "-c", "exec " + cmd}, cwd);
    typeAnswers(program, "-14");
    const auto done = [&] {
      if (!to_file) return program.waitFor("next iteration.\r\n", std::chrono::milliseconds(100));
      return testing::readFile(cwd + "/out").find("next iteration.\n") != std::string::npos;
    };
    for (int i = 0; i < 150 && !done(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(done()) << program.transcript();
    program.signal(SIGTERM);
    program.waitExit();
    if (to_file) {
      const std::string out = testing::readFile(cwd + "/out");
      EXPECT_EQ(out.substr(out.find("Starting iteration 1")), lines);
      continue;
    }
    const std::string& t = program.transcript();
    EXPECT_NE(t.find("\rTime left: 0:01"), std::string::npos) << t;
    EXPECT_NE(t.find("\rReceived 11 bytes ("), std::string::npos) << t;
    const std::string screen = testing::renderScreen(t);
    std::string shown = lines;  // as the screen shows them: no blanks at a line's end
    shown.replace(shown.find("? \n"), 3, "?\n");
    EXPECT_EQ(screen.substr(screen.find("Starting iteration 1")), shown) << screen;
  }
}

// The program on a terminal `columns` wide, through the prompts to the trace wait.
std::unique_ptr<PtyProcess> startedOnATerminal(const TestSshd& sshd, const std::string& cwd,
                                               int columns, const std::string& monitor_time) {
  auto program = std::make_unique<PtyProcess>(
      std::vector<std::string>{WLCTRACE_BINARY, "--known-hosts", sshd.knownHosts()},
      testing::PtyOptions{.cwd = cwd, .columns = columns, .as_job = false});
  typeAnswers(*program, monitor_time);
  EXPECT_TRUE(program->waitFor("seconds to complete trace...\r\n")) << program->transcript();
  return program;
}

// In a window 12 columns wide, each update of the status line shows only the form that fits in 11
// (the terminal would wrap a longer one and leave a broken line behind at every update).
TEST(Program, StatusLineFitsANarrowWindow) {
  TestSshd sshd(kAddr);
  sshd.setMode("more", "trickle");  // "first part", 1.6 s, "second part"
  const testing::ScratchDir scratch("wlctrace-e2e");
  const std::string& cwd = scratch.path();
  auto program = startedOnATerminal(sshd, cwd, 12, "-13");
  ASSERT_TRUE(program->waitFor("next iteration.\r\n", std::chrono::seconds(30)))
      << program->transcript();
  program->signal(SIGTERM);
  program->waitExit();
  const std::string& t = program->transcript();
  EXPECT_NE(t.find("\r0:02"), std::string::npos) << t;
  EXPECT_NE(t.find("\r0.0 MB"), std::string::npos) << t;
  EXPECT_EQ(t.find("Time left"), std::string::npos) << t;
  EXPECT_EQ(t.find("Received"), std::string::npos) << t;
}

// Ctrl+C in the trace wait ends the program at once, by the signal, and leaves the status line's
// row empty, with the ^C that the terminal echoed onto it: the shell's prompt starts a clean line.
TEST(Program, CtrlCInTheTraceWaitLeavesTheStatusRowEmpty) {
  TestSshd sshd(kAddr);
  const testing::ScratchDir scratch("wlctrace-e2e");
  const std::string& cwd = scratch.path();
  auto program = startedOnATerminal(sshd, cwd, 160, "5");
  ASSERT_TRUE(program->waitFor("\rTime left: 0:19 (monitor time 0:05 + 0:15)"))
      << program->transcript();
  program->type("\x03");
  const int status = program->waitExit();
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGINT);
  const std::string screen = testing::renderScreen(program->transcript());
  EXPECT_TRUE(screen.ends_with("Waiting for 5 seconds to complete trace...\n")) << screen;
}

// Ctrl+C while a trace is being written: the local file is cut back to what it held before (a file
// the download created is removed) before the program ends.
TEST(Program, CtrlCInADownloadLeavesTheLocalFileAsItWas) {
  TestSshd sshd(kAddr);
  sshd.setMode("more", "trickle");  // "first part", 1.6 s, "second part"
  const testing::ScratchDir scratch("wlctrace-e2e");
  const std::string& cwd = scratch.path();
  for (const bool existed : {true, false}) {
    SCOPED_TRACE(existed ? "the local file existed" : "no local file before");
    // Each case a first run: the state the case before left would be saved first.
    testing::run("rm -f " + cwd + "/t.txt " + cwd + "/t.txt.wlctrace-state");
    if (existed) testing::writeFile(cwd + "/t.txt", "an earlier trace\n");
    auto program = startedOnATerminal(sshd, cwd, 160, "-15");
    ASSERT_TRUE(program->waitFor("Downloading trace file from WLC...\r\n"))
        << program->transcript();
    const std::string partial = (existed ? "an earlier trace\n" : "") + std::string("first part\n");
    for (int i = 0; i < 100 && testing::readFile(cwd + "/t.txt") != partial; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(testing::readFile(cwd + "/t.txt"), partial) << "the first part is written at once";
    program->type("\x03");
    const int status = program->waitExit();
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGINT);
    if (existed) {
      EXPECT_EQ(testing::readFile(cwd + "/t.txt"), "an earlier trace\n");
    } else {
      EXPECT_NE(access((cwd + "/t.txt").c_str(), F_OK), 0);
    }
    EXPECT_EQ(program->transcript().find("appended successfully"), std::string::npos);
  }
}

// The program started by `shell` (a shell command that ends in "exec" and leaves the program's
// command to follow), with one iteration's answers typed ahead; its standard output in `out`.
std::unique_ptr<PtyProcess> startedIn(const TestSshd& sshd, const std::string& cwd,
                                      const std::string& shell, const std::string& out) {
  auto program = std::make_unique<PtyProcess>(
      std::vector<std::string>{
          "/bin/sh", "-c",
          shell + " " + WLCTRACE_BINARY + " --known-hosts " + sshd.knownHosts() + " >" + out},
      cwd);
  typeAnswers(*program, "-16");
  return program;
}

// Waits up to 30 s for `text` in the file `path`.
bool fileHoldsSoon(const std::string& path, const std::string& text) {
  for (int i = 0; i < 300; ++i) {
    if (testing::readFile(path).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// A file size limit (ulimit -f, with SIGXFSZ at its default action, as a shell leaves it) fails
// the write instead of ending the program: the usual lines, the file as it was, the trace kept.
TEST(Program, FileSizeLimitFailsTheAppendAndKeepsTheTrace) {
  TestSshd sshd(kAddr);
  std::string trace;
  for (int i = 0; trace.size() < 200000; ++i) trace += "trace line " + std::to_string(i) + "\n";
  testing::writeFile(sshd.dir() + "/next-trace", trace);
  const testing::ScratchDir scratch("wlctrace-e2e");
  const std::string& cwd = scratch.path();
  testing::writeFile(cwd + "/t.txt", "an earlier trace\n");
  // dash counts the limit in blocks of 512 bytes: 32 KiB.
  auto program = startedIn(sshd, cwd, "ulimit -f 64; exec", cwd + "/out");
  ASSERT_TRUE(fileHoldsSoon(cwd + "/out", "next iteration.\n")) << testing::readFile(cwd + "/out");
  program->signal(SIGTERM);
  program->waitExit();
  const std::string out = testing::readFile(cwd + "/out");
  EXPECT_NE(out.find("Downloading trace file from WLC...\n"
                     "Failed to append to local file:  write t.txt: file too large\n"
                     "Keeping trace file on WLC: local append failed\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(testing::readFile(cwd + "/t.txt"), "an earlier trace\n");
  EXPECT_EQ(sshd.commands().find("delete"), std::string::npos);
}

// The operator's signal at the very moment the download has made the local file (strace delivers
// it as the open returns): the program ends, and the file it made is gone.
TEST(Program, SignalAsTheFileIsMadeLeavesNoFile) {
  TestSshd sshd(kAddr);
  const testing::ScratchDir scratch("wlctrace-e2e");
  const std::string& cwd = scratch.path();
  auto program = startedIn(sshd, cwd,
                           "exec strace -qq -o /dev/null -P t.txt -e trace=openat -e "
                           "inject=openat:signal=SIGTERM:when=1",
                           cwd + "/out");
  const int status = program->waitExit(std::chrono::seconds(30));
  const std::string out = testing::readFile(cwd + "/out");
  EXPECT_NE(out.find("Downloading trace file from WLC...\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("appended successfully"), std::string::npos) << out;
  EXPECT_TRUE(WIFEXITED(status) || WIFSIGNALED(status)) << status;
  EXPECT_NE(access((cwd + "/t.txt").c_str(), F_OK), 0) << "the file the download made is left";
}

// The trace is on the disk before its only other copy is deleted: the file's data flushed, and the
// folder of a file the download made, before the success line (and the delete after it).
TEST(Program, TraceIsOnTheDiskBeforeTheDelete) {
  TestSshd sshd(kAddr);
  const testing::ScratchDir scratch("wlctrace-e2e");
  const std::string& cwd = scratch.path();
  for (const bool existed : {false, true}) {
    SCOPED_TRACE(existed ? "the local file existed" : "no local file before");
    if (existed) testing::writeFile(cwd + "/t.txt", "an earlier trace\n");
    const std::string trace = cwd + "/syscalls";
    auto program = startedIn(sshd, cwd,
                             "exec strace -qq -o " + trace +
                                 " -s 80 -e trace=openat,fdatasync,fsync,write -e signal=none",
                             cwd + "/out");
    ASSERT_TRUE(fileHoldsSoon(cwd + "/out", "next iteration.\n"))
        << testing::readFile(cwd + "/out");
    program->signal(SIGTERM);
    program->waitExit();
    const std::string calls = testing::readFile(trace);
    // The open that succeeded (an existing file's first try fails with EEXIST).
    size_t opened = calls.find("openat(AT_FDCWD, \"t.txt\"");
    while (opened != std::string::npos &&
           calls.substr(opened, calls.find('\n', opened) - opened).find(" = -1 ") !=
               std::string::npos) {
      opened = calls.find("openat(AT_FDCWD, \"t.txt\"", opened + 1);
    }
    ASSERT_NE(opened, std::string::npos) << calls;
    const size_t line_end = calls.find('\n', opened);
    const size_t equals = calls.rfind(" = ", line_end);
    const std::string fd = calls.substr(equals + 3, line_end - equals - 3);
    const size_t flushed = calls.find("fdatasync(" + fd + ")", opened);
    const size_t success = calls.find("Trace file downloaded and appended successfully", opened);
    EXPECT_LT(flushed, success) << calls;
    const size_t folder =
        calls.find("openat(AT_FDCWD, \".\", O_RDONLY|O_CLOEXEC|O_DIRECTORY", opened);
    if (existed) {
      EXPECT_GT(folder, success) << calls;
    } else {
      EXPECT_LT(folder, success) << calls;
      EXPECT_NE(calls.find("fsync(", folder), std::string::npos) << calls;
      EXPECT_LT(calls.find("fsync(", folder), success) << calls;
    }
    EXPECT_LT(success, std::string::npos);
    testing::run("rm -f " + cwd + "/t.txt " + trace);
  }
}

// What a controller sends (a delete reply, the reason it gives for a failed command) reaches the
// terminal with none of its control bytes raw, while the trace reaches the local file byte for
// byte.
TEST(Program, AControllersTextNeverActsOnTheTerminal) {
  const std::string raw_controls[] = {"\x1b", std::string(1, '\0'), "\xe2\x80\xae", "\x07",
                                      "\rforged"};
  const testing::ScratchDir scratch("wlctrace-e2e");
  const std::string& cwd = scratch.path();
  testing::writeFile(cwd + "/pw", std::string(testing::kPassword) + "\n");
  chmod((cwd + "/pw").c_str(), 0600);
  const std::string trace("\x1b[2Jtrace\rline\0 \xe2\x80\xae\xff\r\n", 22);
  // One iteration against the controller at `address`.
  const auto oneIteration = [&](const std::string& known_hosts, const std::string& address,
                                const std::string& user) {
    return std::vector<std::string>{WLCTRACE_BINARY,
                                    "--known-hosts",
                                    known_hosts,
                                    "--wlc",
                                    address,
                                    "--user",
                                    user,
                                    "--password-file",
                                    "pw",
                                    "--mac",
                                    "m",
                                    "--file",
                                    "t.txt",
                                    "--monitor-time",
                                    "-15",
                                    "--iterations",
                                    "1"};
  };
  {
    TestSshd sshd(kAddr);
    testing::writeFile(sshd.dir() + "/next-trace", trace);
    sshd.setMode("delete", "hostile");
    PtyProcess program(oneIteration(sshd.knownHosts(), kAddr, testing::kUser), cwd);
    EXPECT_EQ(program.waitExit(std::chrono::seconds(60)), 0) << program.transcript();
    const std::string& t = program.transcript();
    EXPECT_NE(t.find("Delete output: Delete filename [t.txt]?\\x1b]0;owned\\x07\\x1b[2J\\rforged "
                     "line\\x00 \\u202egnp.exe\\xff\r\r\n"),
              std::string::npos)
        << t;
    for (const std::string& c : raw_controls) EXPECT_EQ(t.find(c), std::string::npos) << t;
    EXPECT_EQ(testing::readFile(cwd + "/t.txt"), trace);
  }
  {
    testing::ScriptedServer server("127.0.0.70", "hostile-signal");
    testing::writeFile(cwd + "/pw", "pw\n");
    PtyProcess program(oneIteration(server.knownHosts(), "127.0.0.70", "u"), cwd);
    program.waitExit(std::chrono::seconds(60));
    const std::string& t = program.transcript();
    EXPECT_NE(t.find("Command execution failed:  Process exited with status 137 from signal KILL. "
                     "Reason was: \\x1b]0;owned\\x07\\x1b[2J\\rforged \\u202egnp.exe\r\n"),
              std::string::npos)
        << t;
    for (const std::string& c : raw_controls) EXPECT_EQ(t.find(c), std::string::npos) << t;
  }
}

// --help and -h print the help; a usage error is its one line and where the help is, exit 2.
TEST(Program, CommandLine) {
  const std::string program = WLCTRACE_BINARY;
  EXPECT_EQ(testing::run(program + " --help >/dev/null"), 0);
  const std::string usage = testing::capture(program + " --help");
  EXPECT_EQ(usage.rfind("usage: wlctrace [OPTION...]\n", 0), 0u) << usage;
  EXPECT_EQ(testing::capture(program + " -h"), usage);
  EXPECT_EQ(testing::capture(program + " -V"), testing::capture(program + " --version"));
  for (const char* bad : {"--bogus", "--known-hosts", "--keyscan", "extra", "-x", "--known-hosts=x",
                          "--add-host-key h --targets t.txt"}) {
    const std::string cmd = program + " " + bad;
    EXPECT_EQ(testing::run(cmd + " </dev/null >/dev/null 2>&1"), 2) << bad;
    const std::string err = testing::capture(cmd + " 2>&1 >/dev/null </dev/null");
    EXPECT_TRUE(std::regex_match(err, std::regex("wlctrace: [^\n]+\nTry 'wlctrace --help' for "
                                                 "more information\\.\n")))
        << err;
    EXPECT_EQ(testing::capture(cmd + " 2>/dev/null </dev/null"), "") << bad;
  }
}

// The version line names the libraries the program runs with: the pinned libssh and the system's
// libcrypto. The installed program is the same.
TEST(Program, VersionLineAndInstall) {
  const std::string expected = std::string("wlctrace ") + WLCTRACE_VERSION + " (libssh " +
                               WLCTRACE_PINNED_LIBSSH + ", OpenSSL " +
                               OpenSSL_version(OPENSSL_VERSION_STRING) + ")\n";
  EXPECT_EQ(testing::capture(std::string(WLCTRACE_BINARY) + " --version </dev/null"), expected);
  EXPECT_EQ(testing::run(std::string(WLCTRACE_BINARY) + " --version >/dev/null"), 0);
  EXPECT_NE(testing::capture(std::string(WLCTRACE_BINARY) + " --help").find("--version"),
            std::string::npos);

  // The program, its manual page, the unit naming the program where it went, and the examples.
  const testing::ScratchDir scratch("wlctrace-install");
  const std::string prefix = scratch.path() + "/opt/wlctrace";
  std::string build = WLCTRACE_BINARY;
  build.erase(build.rfind('/'));
  ASSERT_EQ(testing::run("cmake --install " + build + " --prefix " + prefix + " >/dev/null"), 0);
  EXPECT_EQ(testing::capture(prefix + "/bin/wlctrace --version"), expected);
  const std::string page = prefix + "/share/man/man1/wlctrace.1";
  EXPECT_EQ(testing::capture("LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l " + page +
                             " 2>&1 >/dev/null; echo status $?"),
            "status 0\n");
  EXPECT_NE(testing::capture("MANWIDTH=80 man -l " + page + " 2>/dev/null")
                .find("wlctrace " WLCTRACE_VERSION),
            std::string::npos);
  const std::string examples = prefix + "/share/doc/wlctrace/examples/";
  EXPECT_EQ(testing::capture("ls " + examples),
            "fleet.conf\ntargets.example\nwlctrace-alerts.yml\nwlctrace.conf.example\n");
  const std::string unit = testing::readFile(prefix + "/lib/systemd/system/wlctrace@.service");
  EXPECT_NE(unit.find("\nExecStart=" + prefix + "/bin/wlctrace --known-hosts"), std::string::npos)
      << unit;
  EXPECT_NE(testing::readFile(examples + "fleet.conf")
                .find("\nExecStart=" + prefix + "/bin/wlctrace --known-hosts"),
            std::string::npos);
  if (testing::run("command -v systemd-analyze >/dev/null") != 0) return;
  // systemd finds nothing to say of an instance of the installed unit with the fleet drop-in (it
  // reads the drop-in: a key it does not know there would be a line).
  const std::string units = scratch.path() + "/units";
  testing::run("mkdir -p " + units + "/wlctrace@.service.d && cp " + prefix +
               "/lib/systemd/system/wlctrace@.service " + units + " && cp " + examples +
               "fleet.conf " + units + "/wlctrace@.service.d/");
  EXPECT_EQ(testing::capture("cd " + units + " && SYSTEMD_UNIT_PATH=" + units +
                             ": systemd-analyze verify "
                             "wlctrace@wlc1.service 2>&1; echo status $?"),
            "status 0\n");
}

// The options that --help names, those the manual page names and those the command line takes
// are the same.
TEST(Program, HelpManualAndOptionsAgree) {
  const auto named = [](const std::string& text, const std::regex& pattern) {
    std::set<std::string> names;
    for (std::sregex_iterator it(text.begin(), text.end(), pattern), end; it != end; ++it) {
      std::string n = (*it)[1];
      n.erase(std::remove(n.begin(), n.end(), '\\'), n.end());
      names.insert(n);
    }
    return names;
  };
  const std::regex dashed(R"((?:^|[^\w\\-])((?:\\?-){1,2}[a-zA-Z][a-z]*(?:\\?-[a-z]+)*))");
  std::set<std::string> parsed;
  for (std::string_view n : optionNames()) parsed.insert(std::string(n));
  const std::set<std::string> help =
      named(testing::capture(std::string(WLCTRACE_BINARY) + " --help"), dashed);
  std::set<std::string> manual =
      named(testing::readFile(WLCTRACE_SOURCE_DIR "/docs/wlctrace.1.in"), dashed);
  EXPECT_EQ(help, parsed);
  EXPECT_EQ(manual, parsed);
  // The text the Windows bundle carries is the page as it stands.
  EXPECT_EQ(testing::capture(WLCTRACE_SOURCE_DIR "/scripts/man-text.sh"),
            testing::readFile(WLCTRACE_SOURCE_DIR "/packaging/wlctrace.txt"))
      << "scripts/man-text.sh > packaging/wlctrace.txt makes it anew";
}

// ---- wlctrace --add-host-key --------------------------------------------------------------------

// At a terminal: the keys and their fingerprints, then "n" adds nothing, "y" adds them to a list
// (and its folder, owner-only) that it creates; keys listed already are not added again; with
// standard input not a terminal nothing is added.
TEST(AddHostKey, AddsOnlyWhatTheOperatorAccepts) {
  TestSshd sshd(kAddr);  // ed25519 and ECDSA keys
  const testing::ScratchDir scratch("wlctrace-add");
  const std::string& dir = scratch.path();
  const std::string kh = dir + "/ssh/known_hosts";  // the folder does not exist yet
  const auto answered = [&](const std::string& answer) {
    PtyProcess p({WLCTRACE_BINARY, "--known-hosts", kh, "--add-host-key", kAddr});
    EXPECT_TRUE(p.waitFor("? [y/N] ")) << p.transcript();
    p.type(answer + "\r");
    const int status = p.waitExit();
    EXPECT_TRUE(WIFEXITED(status)) << p.transcript();
    return std::make_pair(WEXITSTATUS(status), p.transcript());
  };
  const std::string offer =
      std::string(kAddr) + " offers these host keys:\r\n  ecdsa-sha2-nistp256 SHA256:";
  const std::string question = "Add 2 keys for 127.0.0.4 to " + kh + "? [y/N] ";

  auto [status, t] = answered("n");
  EXPECT_EQ(status, 1);
  EXPECT_NE(t.find(offer), std::string::npos) << t;
  EXPECT_NE(t.find("\r\n  ssh-ed25519 SHA256:"), std::string::npos) << t;
  EXPECT_NE(t.find(question + "n\r\nNothing was added.\r\n"), std::string::npos) << t;
  EXPECT_NE(access(kh.c_str(), F_OK), 0) << "nothing written";

  std::tie(status, t) = answered("y");
  EXPECT_EQ(status, 0);
  EXPECT_NE(t.find(question + "y\r\nAdded 2 keys to " + kh + ".\r\n"), std::string::npos) << t;
  const std::string listed = std::string(kAddr) + " " + sshd.publicKey("ecdsa") + "\n" + kAddr +
                             " " + sshd.publicKey("ed25519") + "\n";
  EXPECT_EQ(testing::readFile(kh), listed);
  struct stat st {};
  ASSERT_EQ(stat(kh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);  // public keys, readable by a service's user
  ASSERT_EQ(stat((dir + "/ssh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(
      controller::connectToWLC(testing::loop(), kAddr, testing::kUser, testing::kPassword, {kh, {}})
          .ok());

  // Listed already: no question, nothing added.
  const std::string again = testing::capture(std::string(WLCTRACE_BINARY) + " --known-hosts " + kh +
                                             " --add-host-key " + kAddr + " </dev/null");
  EXPECT_NE(again.find("(in the list already)"), std::string::npos) << again;
  EXPECT_NE(again.find(kh + " holds all of them already."), std::string::npos) << again;
  EXPECT_EQ(testing::readFile(kh), listed);

  // One missing, standard input not a terminal: nothing added.
  testing::writeFile(kh, std::string(kAddr) + " " + sshd.publicKey("ed25519") + "\r\n");
  const std::string cmd = std::string(WLCTRACE_BINARY) + " --known-hosts " + kh +
                          " --add-host-key " + kAddr + " </dev/null";
  EXPECT_EQ(testing::run(cmd + " >/dev/null"), 1);
  EXPECT_NE(testing::capture(cmd).find("Standard input is not a console: nothing was added to " +
                                       kh + "."),
            std::string::npos);
  EXPECT_EQ(testing::readFile(kh), std::string(kAddr) + " " + sshd.publicKey("ed25519") + "\r\n");
}

// The service recipe's steps: root adds the keys to a new list in a folder made 0755, whatever
// root's umask; the service's user then reads it and logs in.
TEST(AddHostKey, ListAddedByRootIsReadByTheServiceUser) {
  TestSshd sshd(kAddr);
  const testing::ScratchDir scratch("wlctrace-recipe");
  const std::string etc = scratch.path() + "/etc-wlctrace";
  ASSERT_EQ(chmod(scratch.path().c_str(), 0755), 0);
  ASSERT_EQ(mkdir(etc.c_str(), 0755), 0);
  const std::string kh = etc + "/known_hosts";
  PtyProcess p({"/bin/sh", "-c",
                "umask 077; exec " + std::string(WLCTRACE_BINARY) + " --known-hosts " + kh +
                    " --add-host-key " + kAddr});
  ASSERT_TRUE(p.waitFor("? [y/N] ")) << p.transcript();
  p.type("y\r");
  const int status = p.waitExit();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << p.transcript();
  const testing::ChildResult login = testing::inChild(
      [&](std::string& text) {
        controller::EventLoop loop;
        auto c =
            controller::connectToWLC(loop, kAddr, testing::kUser, testing::kPassword, {kh, {}});
        text = c.ok() ? "logged in" : c.error().text;
        return c.ok() ? 0 : 1;
      },
      testing::kUser);
  EXPECT_EQ(login.status, 0) << login.text;
  EXPECT_EQ(login.text, "logged in");
}

// A line that another program appends while the question waits stays, and two runs at once take
// turns: the second finds the keys the first added and adds nothing.
TEST(AddHostKey, KeepsWhatOthersAddWhileItAsks) {
  TestSshd sshd(kAddr);
  const testing::ScratchDir scratch("wlctrace-add");
  const std::string kh = scratch.path() + "/known_hosts";
  testing::writeFile(kh, "# mine\n");
  std::vector<std::unique_ptr<PtyProcess>> runs;
  for (int i = 0; i < 2; ++i) {
    runs.push_back(std::make_unique<PtyProcess>(
        std::vector<std::string>{WLCTRACE_BINARY, "--known-hosts", kh, "--add-host-key", kAddr}));
  }
  for (auto& run : runs) ASSERT_TRUE(run->waitFor("? [y/N] ")) << run->transcript();
  const std::string appended = "10.9.9.9 " + sshd.foreignKey("ed25519") + "\n";
  ASSERT_EQ(testing::run("printf '%s' '" + appended + "' >> " + kh), 0);
  for (auto& run : runs) run->type("y\r");
  std::string said;
  for (auto& run : runs) {
    const int status = run->waitExit(std::chrono::seconds(20));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << run->transcript();
    said += run->transcript();
  }
  EXPECT_NE(said.find("Added 2 keys to " + kh + "."), std::string::npos) << said;
  EXPECT_NE(said.find(kh + " holds all of them already."), std::string::npos) << said;
  EXPECT_EQ(testing::readFile(kh), "# mine\n" + appended + kAddr + " " + sshd.publicKey("ecdsa") +
                                       "\n" + kAddr + " " + sshd.publicKey("ed25519") + "\n");
  EXPECT_NE(access((kh + ".lock").c_str(), F_OK), 0) << "the lock file is left";

  // A lock that stays (another run that waits at its own question, say): this one gives up.
  testing::writeFile(kh, "# mine\n");
  testing::writeFile(kh + ".lock", "");
  PtyProcess waiting({WLCTRACE_BINARY, "--known-hosts", kh, "--add-host-key", kAddr});
  ASSERT_TRUE(waiting.waitFor("? [y/N] ")) << waiting.transcript();
  waiting.type("y\r");
  const int status = waiting.waitExit(std::chrono::seconds(20));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << waiting.transcript();
  EXPECT_NE(waiting.transcript().find("wlctrace: another run is adding keys to " + kh +
                                      " (it holds " + kh + ".lock); nothing was added."),
            std::string::npos)
      << waiting.transcript();
  EXPECT_EQ(testing::readFile(kh), "# mine\n");
}

// ---- wlctrace --keyscan ------------------------------------------------------------------------

struct Scan {
  int status;
  std::string out;
  std::string err;
};

Scan keyscan(const std::string& host) {
  const testing::ScratchDir scratch("wlctrace-scan");
  const std::string& dir = scratch.path();
  const int status = testing::run(std::string(WLCTRACE_BINARY) + " --keyscan " + host + " >" + dir +
                                  "/out 2>" + dir + "/err </dev/null");
  Scan s{status, testing::readFile(dir + "/out"), testing::readFile(dir + "/err")};
  return s;
}

TEST(Keyscan, PrintsOneKnownHostsLinePerKeyType) {
  TestSshd sshd(kAddr, {}, {"ecdsa", "rsa", "ed25519"});
  const Scan s = keyscan(kAddr);
  EXPECT_EQ(s.status, 0) << s.err;
  EXPECT_EQ(s.out, std::string(kAddr) + " " + sshd.publicKey("ecdsa") + "\n" + kAddr + " " +
                       sshd.publicKey("rsa") + "\n" + kAddr + " " + sshd.publicKey("ed25519") +
                       "\n");
  // Fingerprints to compare, as ssh-keygen shows them.
  const std::string fingerprints =
      testing::capture("ssh-keygen -lf " + sshd.dir() + "/host_rsa_key.pub");
  EXPECT_NE(s.err.find(fingerprints.substr(fingerprints.find("SHA256:"), 50)), std::string::npos)
      << s.err;
  EXPECT_EQ(std::count(s.err.begin(), s.err.end(), '\n'), 3) << s.err;
  // Nothing was authenticated, no user name sent.
  EXPECT_EQ(sshd.log().find("userauth-request"), std::string::npos) << sshd.log();
}

TEST(Keyscan, ReachesAControllerWithOnlyOlderAlgorithmsAndItsOutputLetsTheProgramIn) {
  TestSshd sshd(kAddr,
                {"KexAlgorithms diffie-hellman-group14-sha1", "HostKeyAlgorithms ssh-rsa",
                 "Ciphers aes128-ctr", "MACs hmac-sha1"},
                {"rsa"});
  const Scan s = keyscan(kAddr);
  ASSERT_EQ(s.status, 0) << s.err;
  EXPECT_EQ(s.out, std::string(kAddr) + " " + sshd.publicKey("rsa") + "\n");
  const std::string kh = sshd.dir() + "/scanned_known_hosts";
  testing::writeFile(kh, s.out);

  const testing::ScratchDir scratch("wlctrace-e2e");
  const std::string& cwd = scratch.path();
  ASSERT_EQ(chdir(cwd.c_str()), 0);
  std::ostringstream out;
  ControllerBackend backend(testing::loop(), {kh, {}}, out);
  NoSleep sleeper;
  runCycle({kAddr, testing::kUser, testing::kPassword, "m", "t.txt", -15}, backend, sleeper, out,
           1);
  EXPECT_NE(out.str().find("Trace file downloaded and appended successfully\n"), std::string::npos)
      << out.str();
  EXPECT_EQ(testing::readFile(cwd + "/t.txt"), "trace of t.txt\n");
  ASSERT_EQ(chdir("/"), 0);
}

// The host keys of a whole list: --keyscan prints every controller's that answers and names the
// one that does not; --add-host-key asks once for all, and the list then lets the program in to
// each, as it lets OpenSSH's client in.
TEST(Keyscan, EveryControllerOfATargetsFile) {
  TestSshd first(kAddr);
  TestSshd second("127.0.0.71");
  const testing::ScratchDir scratch("wlctrace-scan-list");
  const std::string& dir = scratch.path();
  testing::writeFile(dir + "/campus.txt",
                     "127.0.0.4 aabb.ccdd.0001\n127.0.0.251 aabb.ccdd.0002\n"
                     "127.0.0.71 aabb.ccdd.0003\n");
  const std::string program = WLCTRACE_BINARY;
  const int status = testing::run(program + " --keyscan --targets " + dir + "/campus.txt >" + dir +
                                  "/out 2>" + dir + "/err </dev/null");
  EXPECT_EQ(status, 1);
  const std::string err = testing::readFile(dir + "/err");
  EXPECT_EQ(testing::readFile(dir + "/out"),
            std::string(kAddr) + " " + first.publicKey("ecdsa") + "\n" + kAddr + " " +
                first.publicKey("ed25519") + "\n127.0.0.71 " + second.publicKey("ecdsa") +
                "\n127.0.0.71 " + second.publicKey("ed25519") + "\n");
  EXPECT_NE(err.find("wlctrace: 127.0.0.251: dial tcp 127.0.0.251:22: connect: connection "
                     "refused\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 5) << err;

  const std::string kh = dir + "/known_hosts";
  PtyProcess p({program, "--known-hosts", kh, "--add-host-key", "--targets", dir + "/campus.txt"});
  EXPECT_TRUE(p.waitFor("Add 4 keys for 2 controllers to " + kh + "? [y/N] ")) << p.transcript();
  p.type("y\r");
  const int added = p.waitExit();
  EXPECT_TRUE(WIFEXITED(added) && WEXITSTATUS(added) == 1) << p.transcript();  // one unreached
  EXPECT_NE(p.transcript().find("Added 4 keys to " + kh + "."), std::string::npos)
      << p.transcript();
  for (const char* host : {kAddr, "127.0.0.71"}) {
    EXPECT_TRUE(controller::connectToWLC(testing::loop(), host, testing::kUser, testing::kPassword,
                                         {kh, {}})
                    .ok())
        << host;
    EXPECT_EQ(testing::run("ssh -o BatchMode=yes -o UserKnownHostsFile=" + kh +
                           " -o GlobalKnownHostsFile=/dev/null -o StrictHostKeyChecking=yes "
                           "-o PreferredAuthentications=none " +
                           host +
                           " true 2>&1 | grep -q "
                           "'Host key verification failed'"),
              1)
        << host;
  }
}

TEST(Keyscan, NothingListeningFailsWithOneLineAndNoOutput) {
  const Scan s = keyscan("127.0.0.251");
  EXPECT_NE(s.status, 0);
  EXPECT_EQ(s.out, "");
  EXPECT_EQ(s.err, "wlctrace: 127.0.0.251: dial tcp 127.0.0.251:22: connect: connection refused\n");
}

}  // namespace
}  // namespace wlctrace
