// A run ended at any moment (SIGKILL) and started again loses no trace and saves none twice: what
// it had started on the controller is in the state file, and the next run saves it first.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include "fleet/state_file.h"
#include "platform/local_time.h"
#include "support/test_sshd.h"
#include "tracefile/segments.h"

namespace wlctrace {
namespace {

constexpr const char* kAddr = "127.0.0.62";
constexpr const char* kOther = "127.0.0.63";

class RestartRun : public ::testing::Test {
 protected:
  RestartRun() : sshd_(kAddr), dir_("wlctrace-restart") {
    testing::writeFile(path("kh"), testing::readFile(sshd_.knownHosts()));
    testing::writeFile(path("pw"), std::string(testing::kPassword) + "\n");
    chmod(path("pw").c_str(), 0600);
    testing::writeFile(sshd_.dir() + "/numbered", "");
  }
  std::string path(const std::string& name) const { return dir_.path() + "/" + name; }
  // In the folder the program runs in.
  std::string here(const std::string& name) const { return cwd_ + "/" + name; }
  std::string out() const { return testing::readFile(here("out")); }
  // The program on the controller, client aaaa.bbbb.cccc into t.txt; `more` after the others. With
  // a `clock_shift`, the tests' build with its wall clock set that many seconds wrong.
  pid_t start(int monitor_time, const std::vector<std::string>& more = {},
              std::optional<int64_t> clock_shift = std::nullopt) const {
    std::vector<std::string> argv{clock_shift ? WLCTRACE_TEST_BUILD_BINARY : WLCTRACE_BINARY,
                                  "--known-hosts",
                                  path("kh"),
                                  "--user",
                                  testing::kUser,
                                  "--password-file",
                                  path("pw"),
                                  "--file",
                                  "t.txt",
                                  "--monitor-time",
                                  std::to_string(monitor_time)};
    if (std::find(more.begin(), more.end(), "--targets") == more.end()) {
      argv.insert(argv.end(), {"--wlc", kAddr, "--mac", "aaaa.bbbb.cccc"});
    }
    argv.insert(argv.end(), more.begin(), more.end());
    std::vector<std::string> env;
    if (clock_shift) env.push_back("WLCTRACE_TEST_CLOCK_SHIFT=" + std::to_string(*clock_shift));
    return testing::startProgram(cwd_, argv, env);
  }
  // Ends the run with SIGKILL once `moment` has come.
  void killWhen(pid_t pid, const std::function<bool()>& moment) const {
    ASSERT_GT(pid, 0);
    const bool came = testing::within(30, moment);
    kill(pid, SIGKILL);
    testing::waitProgram(pid, 10);
    ASSERT_TRUE(came) << out();
  }
  bool said(const std::string& text) const { return out().find(text) != std::string::npos; }
  // 127.62, the short form of the stand-in's address, trusted as the address is: the same keys.
  void trustTheShortForm() const {
    std::string aliased;
    std::istringstream lines(testing::readFile(sshd_.knownHosts()));
    for (std::string line; std::getline(lines, line);) {
      aliased += line + "\n";
      if (line.rfind(std::string(kAddr) + " ", 0) == 0) {
        aliased += "127.62" + line.substr(std::string(kAddr).size()) + "\n";
      }
    }
    testing::writeFile(path("kh"), aliased);
  }
  std::string state() const { return testing::readFile(here("t.txt.wlctrace-state")); }
  // The state file and its lock, if a run left them: a run that ends with nothing on the
  // controller leaves neither.
  std::string leftBeside() const {
    return testing::capture("ls -A " + cwd_ + " | grep wlctrace-state");
  }

  testing::TestSshd sshd_;
  testing::ScratchDir dir_;
  std::string cwd_ = dir_.path();
};

// Killed while the controller records (its trace ends after the command): the next run waits for
// the recording to end and saves it before its own trace.
TEST_F(RestartRun, KilledDuringTheTraceWait) {
  testing::writeFile(sshd_.dir() + "/trace-seconds", "2");
  killWhen(start(-12), [&] { return said("Waiting for -12 seconds to complete trace..."); });
  EXPECT_NE(state().find("\nrecording "), std::string::npos) << state();
  EXPECT_EQ(testing::waitProgram(start(-12, {"--iterations", "1"}), 60), 0) << out();
  EXPECT_NE(out().find("Downloading trace file kept from the last run from WLC..."),
            std::string::npos);
  EXPECT_EQ(testing::readFile(path("t.txt")),
            "trace 1 of t.txt\nend of trace 1\ntrace 2 of t.txt\nend of trace 2\n");
  EXPECT_EQ(testing::capture("ls " + sshd_.flash()), "");
  EXPECT_EQ(leftBeside(), "");
}

// Killed once the trace was appended and before the controller deleted it: deleted, not saved
// again.
TEST_F(RestartRun, KilledBetweenTheAppendAndTheDelete) {
  sshd_.setMode("delete", "stall");
  killWhen(start(-15), [&] { return said("Deleting trace file from WLC..."); });
  EXPECT_NE(state().find("\nsaved "), std::string::npos) << state();
  sshd_.setMode("delete", "normal");
  EXPECT_EQ(testing::waitProgram(start(-15, {"--iterations", "1"}), 60), 0) << out();
  EXPECT_NE(out().find("Trace file flash:/t.txt was saved by the last run"), std::string::npos);
  EXPECT_EQ(testing::readFile(path("t.txt")), "trace 1 of t.txt\ntrace 2 of t.txt\n");
  EXPECT_EQ(testing::capture("ls " + sshd_.flash()), "");
}

// Killed halfway through a download: the part it appended goes, and the trace comes whole once.
TEST_F(RestartRun, KilledMidDownload) {
  testing::writeFile(path("t.txt"), "earlier\n");
  sshd_.setMode("more", "trickle");  // "first part", 1.6 s, "second part"
  killWhen(start(-15), [&] {
    return testing::readFile(path("t.txt")).find("first part") != std::string::npos;
  });
  EXPECT_EQ(testing::readFile(path("t.txt")), "earlier\nfirst part\n");
  EXPECT_EQ(testing::waitProgram(start(-15, {"--iterations", "1"}), 60), 0) << out();
  EXPECT_NE(out().find("Cut t.txt back to 8 bytes: the last run ended while it appended a trace "
                       "there"),
            std::string::npos)
      << out();
  EXPECT_EQ(testing::readFile(path("t.txt")),
            "earlier\nfirst part\nsecond part\nfirst part\nsecond part\n");
}

// Traces a run before left for a client and a controller that the list no longer names: saved all
// the same, and no trace command for them.
TEST_F(RestartRun, LeftForPairsNoLongerListed) {
  testing::TestSshd other(kOther);
  testing::writeFile(path("kh"),
                     testing::readFile(sshd_.knownHosts()) + testing::readFile(other.knownHosts()));
  testing::run("rm " + sshd_.dir() + "/numbered");
  const auto left = [](const char* controller, const char* mac, const std::string& digits) {
    TraceEntry e;
    e.stage = TraceEntry::kRecording;
    e.controller = controller;
    e.mac = mac;
    e.remote = "t-" + digits + ".txt";
    e.local = "t-" + std::string(controller) + "-" + digits + ".txt";
    e.sent = unixNow() - 100;
    e.monitor_time = -15;
    return e;
  };
  testing::writeFile(path("t.txt.wlctrace-state"),
                     stateText({left(kAddr, "aaaa.bbbb.0001", "aaaabbbb0001"),
                                left(kOther, "aaaa.bbbb.0009", "aaaabbbb0009")}));
  testing::writeFile(sshd_.flash() + "/t-aaaabbbb0001.txt", "left on the listed controller\n");
  testing::writeFile(other.flash() + "/t-aaaabbbb0009.txt", "left on the other\n");
  testing::writeFile(path("targets.txt"), std::string(kAddr) + " aaaa.bbbb.0002\n");
  EXPECT_EQ(testing::waitProgram(start(-15, {"--targets", "targets.txt", "--iterations", "1"}), 60),
            0)
      << out();
  EXPECT_EQ(testing::readFile(path("t-127.0.0.62-aaaabbbb0001.txt")),
            "left on the listed controller\n");
  EXPECT_EQ(testing::readFile(path("t-127.0.0.63-aaaabbbb0009.txt")), "left on the other\n");
  EXPECT_EQ(testing::readFile(path("t-127.0.0.62-aaaabbbb0002.txt")),
            "trace of t-aaaabbbb0002.txt\n");
  EXPECT_EQ(other.commands(), "more flash:/t-aaaabbbb0009.txt\ndelete flash:/t-aaaabbbb0009.txt\n");
  EXPECT_EQ(sshd_.commands().find("debug wireless mac aaaa.bbbb.0001"), std::string::npos);
  EXPECT_EQ(testing::capture("ls -A " + sshd_.flash() + "; ls -A " + other.flash()), "");
  EXPECT_EQ(leftBeside(), "");
}

// Killed before the controller took the trace command: the next run displays the file first, and
// the controller's answer that it has none is not taken for a trace.
TEST_F(RestartRun, KilledBeforeTheControllerTookTheCommand) {
  sshd_.setMode("trace", "stall");
  killWhen(start(-15), [&] { return said("Running command: "); });
  EXPECT_NE(state().find("\nsending "), std::string::npos) << state();
  sshd_.setMode("trace", "normal");
  EXPECT_EQ(testing::waitProgram(start(-15, {"--iterations", "1"}), 60), 0) << out();
  EXPECT_NE(out().find("No trace file flash:/t.txt on WLC: the last run's trace command left none"),
            std::string::npos)
      << out();
  EXPECT_EQ(testing::readFile(path("t.txt")), "trace 1 of t.txt\n");
  const std::string cmd =
      "debug wireless mac aaaa.bbbb.cccc to-file flash:/t.txt level debug monitor-time -15\n";
  EXPECT_EQ(sshd_.commands(),
            cmd + "more flash:/t.txt\n" + cmd + "more flash:/t.txt\ndelete flash:/t.txt\n");
  EXPECT_EQ(leftBeside(), "");
}

// The restart's wait is timed on the boot clock: a wall clock 2 h ahead when the run was killed
// does not make the next wait 2 h, and one stepped 2 h forward since does not make it download a
// trace still being recorded.
TEST_F(RestartRun, TheWallClockDoesNotTimeTheRestartsWait) {
  testing::writeFile(sshd_.dir() + "/trace-seconds", "2");
  killWhen(start(-12, {}, 7200),
           [&] { return said("Waiting for -12 seconds to complete trace..."); });
  EXPECT_EQ(testing::waitProgram(start(-12, {"--iterations", "1"}), 60), 0) << out();
  EXPECT_EQ(testing::readFile(path("t.txt")),
            "trace 1 of t.txt\nend of trace 1\ntrace 2 of t.txt\nend of trace 2\n");

  testing::writeFile(path("out"), "");
  testing::writeFile(sshd_.dir() + "/trace-seconds", "6");
  killWhen(start(-9), [&] { return said("Waiting for -9 seconds to complete trace..."); });
  EXPECT_EQ(testing::waitProgram(start(-9, {"--iterations", "1"}, 7200), 60), 0) << out();
  std::smatch wait;
  const std::string text = out();
  ASSERT_TRUE(std::regex_search(
      text, wait,
      std::regex("Waiting ([0-9]+) seconds for the traces of the last run to complete")))
      << text;
  EXPECT_LE(std::stoi(wait[1]), 6);
  EXPECT_EQ(testing::readFile(path("t.txt")),
            "trace 1 of t.txt\nend of trace 1\ntrace 2 of t.txt\nend of trace 2\n"
            "trace 3 of t.txt\nend of trace 3\ntrace 4 of t.txt\nend of trace 4\n");
  EXPECT_EQ(testing::capture("ls " + sshd_.flash()), "");
}

// A state file that cannot be written, or a lock that cannot be made: no trace command, a failed
// run, the failure counted.
TEST_F(RestartRun, NoTraceCommandWithoutItsRecord) {
  for (const char* in_the_way : {"t.txt.wlctrace-state.tmp", "t.txt.wlctrace-state.lock"}) {
    SCOPED_TRACE(in_the_way);
    testing::run("mkdir " + path(in_the_way));
    testing::writeFile(path("out"), "");
    EXPECT_EQ(testing::waitProgram(start(-15, {"--iterations", "1", "--metrics", "m.prom"}), 60), 1)
        << out();
    EXPECT_NE(out().find("Failed to write the state file: "), std::string::npos) << out();
    EXPECT_EQ(sshd_.commands(), "");
    EXPECT_NE(testing::readFile(path("m.prom")).find("stage=\"state\"} 1\n"), std::string::npos)
        << testing::readFile(path("m.prom"));
    testing::run("rmdir " + path(in_the_way));
  }
}

// A damaged state file is set aside, the run ends as failed, and each pair's file is displayed
// before its first trace command (the controller's answer that it has none appended nowhere); a
// file an editor gave CR LF line ends is read as it was. A second run on the same files is
// refused.
TEST_F(RestartRun, DamagedStateAndASecondRun) {
  testing::writeFile(path("t.txt.wlctrace-state"), "garbage\n");
  EXPECT_EQ(testing::waitProgram(start(-15, {"--iterations", "1"}), 60), 1) << out();
  EXPECT_NE(out().find("The state file is damaged: t.txt.wlctrace-state line 1: not a state file "
                       "of this program (set aside as t.txt.wlctrace-state.bad-"),
            std::string::npos)
      << out();
  const std::string cmd =
      "debug wireless mac aaaa.bbbb.cccc to-file flash:/t.txt level debug monitor-time -15\n";
  EXPECT_EQ(sshd_.commands(),
            "more flash:/t.txt\n" + cmd + "more flash:/t.txt\ndelete flash:/t.txt\n");
  EXPECT_EQ(testing::readFile(path("t.txt")), "trace 1 of t.txt\n");
  EXPECT_EQ(testing::capture("ls -A " + dir_.path() + " | grep -c '^t.txt.wlctrace-state.bad-'"),
            "1\n");
  testing::run("rm " + dir_.path() + "/t.txt.wlctrace-state.bad-*");
  EXPECT_EQ(leftBeside(), "");

  testing::writeFile(path("t.txt.wlctrace-state"),
                     testing::withCrlf(stateText({testing::leftRecording(
                         kAddr, "aaaa.bbbb.cccc", "t.txt", unixNow() - 100, -15)})));
  testing::writeFile(sshd_.flash() + "/t.txt", "left recording\n");
  testing::writeFile(path("out"), "");
  EXPECT_EQ(testing::waitProgram(start(-15, {"--iterations", "1"}), 60), 0) << out();
  EXPECT_EQ(out().find("damaged"), std::string::npos) << out();
  EXPECT_EQ(testing::readFile(path("t.txt")),
            "trace 1 of t.txt\nleft recording\ntrace 2 of t.txt\n");
  EXPECT_EQ(leftBeside(), "");

  testing::writeFile(path("out"), "");
  const pid_t first = start(-15);
  ASSERT_TRUE(testing::within(20, [&] { return said("Starting iteration"); }));
  testing::writeFile(path("err"), "");
  EXPECT_EQ(testing::waitProgram(start(-15, {"--iterations", "1"}), 20), 2);
  EXPECT_EQ(testing::readFile(path("err")),
            "wlctrace: another run (process " + std::to_string(first) + ") writes t.txt\n");
  kill(first, SIGTERM);
  EXPECT_EQ(testing::waitProgram(first, 10), 128 + SIGTERM);
}

// The run's lock removed under it (as an operator clears a stale one): a second run on the same
// files is still refused, by its files' owner, and the first takes its lock again (0600) before its
// next trace command.
TEST_F(RestartRun, ALockRemovedUnderARunIsTakenAgain) {
  const std::string lock = path("t.txt.wlctrace-state.lock");
  const pid_t first = start(-15);
  ASSERT_TRUE(testing::within(20, [&] { return said("Iteration 1 done."); })) << out();
  ASSERT_EQ(testing::run("rm " + lock), 0);
  testing::writeFile(path("err"), "");
  EXPECT_EQ(testing::waitProgram(start(-15, {"--iterations", "1"}), 20), 2);
  EXPECT_EQ(testing::readFile(path("err")),
            "wlctrace: another run (process " + std::to_string(first) + ") writes t.txt\n");
  EXPECT_TRUE(testing::within(30, [&] { return said("Iteration 2 done."); })) << out();
  struct stat st {};
  ASSERT_EQ(stat(lock.c_str(), &st), 0) << "taken again";
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(testing::capture("flock -n " + lock + " true || echo held"), "held\n");
  kill(first, SIGTERM);
  EXPECT_EQ(testing::waitProgram(first, 10), 128 + SIGTERM);
}

// A run of a targets file and a run of one controller whose local files meet: the second is
// refused at its start, naming the first.
TEST_F(RestartRun, TwoRunsNeverShareALocalFile) {
  testing::writeFile(path("targets.txt"), std::string(kAddr) + " aaaa.bbbb.cccc\n");
  const pid_t first = start(-15, {"--targets", "targets.txt"});
  ASSERT_TRUE(testing::within(20, [&] { return said("Iteration 1 done."); })) << out();
  const std::string theirs = std::string("t-") + kAddr + "-aaaabbbbcccc.txt";
  testing::writeFile(path("err"), "");
  const pid_t second = testing::startProgram(
      dir_.path(), {WLCTRACE_BINARY, "--known-hosts", path("kh"), "--user", testing::kUser,
                    "--password-file", path("pw"), "--wlc", kAddr, "--mac", "aaaa.bbbb.cccc",
                    "--file", "./" + theirs, "--monitor-time", "-15", "--iterations", "1"});
  EXPECT_EQ(testing::waitProgram(second, 20), 2);
  EXPECT_EQ(
      testing::readFile(path("err")),
      "wlctrace: another run (process " + std::to_string(first) + ") writes ./" + theirs + "\n");
  kill(first, SIGTERM);
  EXPECT_EQ(testing::waitProgram(first, 10), 128 + SIGTERM);
}

// One controller written two ways in one list (its address and the short form of it): one
// controller file, one recording. The second cycle to reach it is refused, with a line naming
// both.
TEST_F(RestartRun, OneControllerFileOneRecording) {
  trustTheShortForm();
  testing::writeFile(path("targets.txt"),
                     std::string(kAddr) + " aaaa.bbbb.cccc\n127.62 aaaa.bbbb.cccc\n");
  EXPECT_EQ(testing::waitProgram(start(-15, {"--targets", "targets.txt", "--iterations", "1"}), 60),
            1)
      << out();
  const std::regex refused(
      "Skipping the trace of aaaa.bbbb.cccc: (127.62|127.0.0.62) reaches 127.0.0.62, whose "
      "flash:/t-aaaabbbbcccc.txt (is recorded for (127.62|127.0.0.62) \\(process [0-9]+\\)|"
      "holds a trace of (127.62|127.0.0.62) not saved yet)");
  const std::string text = out();
  EXPECT_TRUE(std::regex_search(text, refused)) << text;
  const std::string commands = sshd_.commands();
  size_t traces = 0;
  for (size_t at = commands.find("debug wireless"); at != std::string::npos;
       at = commands.find("debug wireless", at + 1)) {
    ++traces;
  }
  EXPECT_EQ(traces, 1u) << commands;
}

// A trace that a run before left for one spelling of the controller (127.62) is saved by that
// spelling before another (127.0.0.62) sends a trace command to the same controller file.
TEST_F(RestartRun, ATraceLeftForAnotherSpellingIsSavedFirst) {
  trustTheShortForm();
  TraceEntry left =
      testing::leftRecording("127.62", "aaaa.bbbb.cccc", "t-aaaabbbbcccc.txt", unixNow(), -15);
  left.local = "t-127.62-aaaabbbbcccc.txt";
  left.address = kAddr;
  testing::writeFile(path("t.txt.wlctrace-state"), stateText({left}));
  testing::writeFile(sshd_.flash() + "/t-aaaabbbbcccc.txt", "left for 127.62\n");
  testing::writeFile(path("targets.txt"), std::string(kAddr) + " aaaa.bbbb.cccc\n");
  const int status =
      testing::waitProgram(start(-15, {"--targets", "targets.txt", "--iterations", "1"}), 60);
  EXPECT_TRUE(status == 0 || status == 1) << out();
  EXPECT_EQ(testing::readFile(path("t-127.62-aaaabbbbcccc.txt")), "left for 127.62\n") << out();
  const std::string commands = sshd_.commands();
  const size_t saved = commands.find("delete flash:/t-aaaabbbbcccc.txt");
  ASSERT_NE(saved, std::string::npos) << commands;
  EXPECT_GT(commands.find("debug wireless"), saved) << commands;
}

// A controller gone for good: its entries dropped from the state file, a line each, while no run
// holds it; refused while one does.
TEST_F(RestartRun, ForgetAControllerGoneForGood) {
  const TraceEntry gone = testing::leftRecording(kOther, "aaaa.bbbb.0009", "t-9.txt", 1, 300);
  const TraceEntry stays = testing::leftRecording(kAddr, "aaaa.bbbb.0001", "t-1.txt", 1, 300);
  testing::writeFile(path("t.txt.wlctrace-state"), stateText({stays, gone}));
  const std::vector<std::string> forget{WLCTRACE_BINARY, "--file", "t.txt", "--forget", kOther};
  EXPECT_EQ(testing::waitProgram(testing::startProgram(dir_.path(), forget), 20), 0);
  EXPECT_EQ(out(),
            "Forgot flash:/t-9.txt of aaaa.bbbb.0009 on 127.0.0.63 (local file t-9.txt): no run "
            "will save it\n");
  EXPECT_EQ(state(), stateText({stays}));

  // A run saving what a run before left (its display stalls) holds the lock meanwhile.
  testing::writeFile(path("t.txt.wlctrace-state"),
                     stateText({testing::leftRecording(kAddr, "aaaa.bbbb.cccc", "t.txt", 1, -15)}));
  sshd_.setMode("more", "stall");
  const pid_t run = start(-15);
  ASSERT_TRUE(testing::within(20, [&] { return said("Downloading trace file"); })) << out();
  testing::writeFile(path("err"), "");
  EXPECT_EQ(testing::waitProgram(testing::startProgram(dir_.path(), forget), 20), 2);
  EXPECT_EQ(testing::readFile(path("err")),
            "wlctrace: another run traces into t.txt (t.txt.wlctrace-state.lock is held)\n");
  kill(run, SIGTERM);
  EXPECT_EQ(testing::waitProgram(run, 10), 128 + SIGTERM);
}

// A soak's count of runs (from `runs_env`, else `runs`) and its seed (WLCTRACE_CRASH_SOAK_SEED,
// else a random one), both printed so that a failure can be repeated.
std::pair<int, unsigned> soakSettings(const char* name, const char* runs_env, int runs) {
  if (const char* env = std::getenv(runs_env)) runs = std::atoi(env);
  const char* seed_env = std::getenv("WLCTRACE_CRASH_SOAK_SEED");
  const unsigned seed = seed_env != nullptr
                            ? static_cast<unsigned>(std::strtoul(seed_env, nullptr, 10))
                            : std::random_device{}();
  std::cout << name << ": " << runs << " runs, seed " << seed
            << " (WLCTRACE_CRASH_SOAK_SEED repeats it)" << std::endl;
  return {runs, seed};
}

// The run killed at a random moment and started again, over and over, the controller failing some
// displays at random (never three in a row), the state file's folder refusing its writes for a
// while (a directory where its new version is made) and the disk filling and emptying: every trace
// the controller recorded ends up in the local file exactly once, whole and in order, or is still
// on the controller with its entry on the disk; once a last run with room ends, all of them are in
// the local file and the flash is empty.
TEST_F(RestartRun, CrashSoak) {
  const testing::SmallDisk disk("4m");
  if (disk.mounted()) cwd_ = disk.path();
  std::cout << "crash soak: "
            << (disk.mounted() ? "on a 4 MiB file system that fills and empties"
                               : "the disk never fills (no mount here)")
            << std::endl;
  const auto [runs, seed] = soakSettings("crash soak", "WLCTRACE_CRASH_SOAK_RUNS", 100);
  std::mt19937 random(seed);
  std::string queue;
  for (int i = 0, fails = 0; i < 20 * runs; ++i) {
    const bool fail = fails < 2 && random() % 4 == 0;
    fails = fail ? fails + 1 : 0;
    queue += fail ? "fail\n" : "normal\n";
  }
  testing::writeFile(sshd_.dir() + "/queue.more", queue);
  testing::writeFile(sshd_.dir() + "/trace-seconds", "1");
  const std::string unwritable = here("t.txt.wlctrace-state.tmp");
  const std::string filler = here("fill");
  // Now and then, in the middle of a run: the state's folder refuses writes, or takes them again;
  // the disk fills, or empties.
  // A trouble comes in one run of eight and goes in one of two.
  bool refusing = false, full = false;
  const auto troubles = [&] {
    if (random() % (refusing ? 2 : 8) == 0) {
      refusing = !refusing;
      testing::run((refusing ? "mkdir " : "rmdir ") + unwritable);
    }
    if (disk.mounted() && random() % (full ? 2 : 8) == 0) {
      full = !full;
      testing::run(full ? "head -c 8M /dev/zero > " + filler + " 2>/dev/null" : "rm " + filler);
    }
  };
  // Segments as the run goes (a trace is about 30 bytes), none removed.
  const std::vector<std::string> rotating{"--rotate-size", "200", "--keep", "100000"};
  int refused = 0;
  for (int r = 0; r < runs; ++r) {
    const pid_t pid = start(-13, rotating);  // the trace wait: 2 s
    ASSERT_GT(pid, 0);
    if (random() % 8 == 0) {
      // A second run on the same files, started while the first lives: refused, touching nothing.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      const pid_t second = start(-13, rotating);
      EXPECT_EQ(testing::waitProgram(second, 20), 2) << "run " << r << "\n" << out();
      ++refused;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 2000));
    troubles();
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 2000));
    kill(pid, SIGKILL);
    ASSERT_EQ(testing::waitProgram(pid, 10), 128 + SIGKILL) << "run " << r << "\n" << out();
  }
  testing::run("rm -f " + sshd_.dir() + "/queue.more");
  testing::run("rm -rf " + unwritable + " " + filler);
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the last recording ends
  std::vector<std::string> last = rotating;
  last.insert(last.end(), {"--iterations", "1"});
  EXPECT_EQ(testing::waitProgram(start(-13, last), 120), 0) << out();

  // Each trace recorded: "trace N of t.txt", then "end of trace N".
  std::istringstream recorded(testing::readFile(sshd_.dir() + "/recorded"));
  std::string expected;
  for (std::string n; std::getline(recorded, n);) {
    expected += "trace " + n + " of t.txt\nend of trace " + n + "\n";
  }
  // A run killed before the controller had its command leaves a trace that may not exist: the
  // controller's answer for a missing file is never taken for one.
  // The segments in the order of their names (their first traces' times), then the live file.
  std::vector<std::pair<tracefile::SegmentId, std::string>> segments;
  std::istringstream names(testing::capture("ls -A " + cwd_));
  for (std::string name; std::getline(names, name);) {
    if (const auto id = tracefile::parseSegmentName("t.txt", name)) segments.push_back({*id, name});
  }
  std::sort(segments.begin(), segments.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string history;
  for (const auto& [id, name] : segments) history += testing::readFile(here(name));
  history += testing::readFile(here("t.txt"));
  std::istringstream saved(history);
  std::string traces;
  int missing = 0;
  for (std::string line; std::getline(saved, line);) {
    if (line == "%Error opening flash:/t.txt (No such file or directory)") {
      ++missing;
    } else {
      traces += line + "\n";
    }
  }
  EXPECT_EQ(traces, expected) << "seed " << seed;
  EXPECT_GT(expected.size(), 0u);
  EXPECT_EQ(missing, 0) << "seed " << seed;
  std::cout << "traces recorded and saved: "
            << std::count(expected.begin(), expected.end(), '\n') / 2
            << ", second runs refused: " << refused << std::endl;
  EXPECT_EQ(testing::capture("ls " + sshd_.flash()), "");
  EXPECT_EQ(leftBeside(), "");
}

// Reloads that add and remove an alias of the controller (127.62 beside 127.0.0.62, one controller
// file for both) in runs killed at random: every trace the stand-in recorded is in one of the two
// local files exactly once, each file in order; none is recorded over.
TEST_F(RestartRun, AliasReloadSoak) {
  trustTheShortForm();
  const auto [runs, seed] = soakSettings("alias soak", "WLCTRACE_ALIAS_SOAK_RUNS", 30);
  std::mt19937 random(seed);
  testing::writeFile(sshd_.dir() + "/trace-seconds", "1");
  const std::string one = std::string(kAddr) + " aaaa.bbbb.cccc\n";
  const std::string both = one + "127.62 aaaa.bbbb.cccc\n";
  testing::writeFile(path("targets.txt"), one);
  const std::vector<std::string> targets{"--targets", "targets.txt"};
  for (int r = 0; r < runs; ++r) {
    const pid_t pid = start(-13, targets);
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 2000));
    if (random() % 3 == 0) {
      testing::writeFile(path("targets.txt"), random() % 2 == 0 ? both : one);
      kill(pid, SIGHUP);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 2000));
    kill(pid, SIGKILL);
    ASSERT_EQ(testing::waitProgram(pid, 10), 128 + SIGKILL) << "run " << r << "\n" << out();
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the last recording ends
  testing::writeFile(path("targets.txt"), one);
  std::vector<std::string> last = targets;
  last.insert(last.end(), {"--iterations", "1"});
  // The first saves what the alias left (the address's cycle may wait for it); the second, all.
  const int first_status = testing::waitProgram(start(-13, last), 120);
  EXPECT_TRUE(first_status == 0 || first_status == 1) << out();
  EXPECT_EQ(testing::waitProgram(start(-13, last), 120), 0) << out();

  std::istringstream recorded(testing::readFile(sshd_.dir() + "/recorded"));
  std::vector<int> expected;
  for (std::string n; std::getline(recorded, n);) expected.push_back(std::stoi(n));
  std::vector<int> saved;
  for (const char* local : {"t-127.0.0.62-aaaabbbbcccc.txt", "t-127.62-aaaabbbbcccc.txt"}) {
    std::istringstream lines(testing::readFile(path(local)));
    int last_n = 0;
    for (std::string line; std::getline(lines, line);) {
      int n = 0;
      if (std::sscanf(line.c_str(), "trace %d of t-aaaabbbbcccc.txt", &n) == 1) {
        std::string end;
        ASSERT_TRUE(std::getline(lines, end)) << local << ": trace " << n << " cut short";
        EXPECT_EQ(end, "end of trace " + std::to_string(n)) << local << ", seed " << seed;
        EXPECT_GT(n, last_n) << local << " out of order, seed " << seed;
        last_n = n;
        saved.push_back(n);
      } else {
        ADD_FAILURE() << local << ": \"" << line << "\", seed " << seed;
      }
    }
  }
  std::sort(saved.begin(), saved.end());
  EXPECT_EQ(saved, expected) << "seed " << seed;
  EXPECT_GT(expected.size(), 0u);
  std::cout << "traces recorded and saved: " << expected.size() << std::endl;
  EXPECT_EQ(testing::capture("ls " + sshd_.flash()), "");
}

}  // namespace
}  // namespace wlctrace
