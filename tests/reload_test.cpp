// A targets file read again while the run goes on: on a SIGHUP that a process sends, and when the
// file changes. What is added starts, what is removed finishes what it holds and stops; a bad file
// keeps the list in force; a terminal's hang-up still ends the program.
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "support/test_sshd.h"

namespace wlctrace {
namespace {

constexpr const char* kA = "127.0.0.60";
constexpr const char* kB = "127.0.0.61";

std::string traceOf(const std::string& digits) {
  return "debug wireless mac aaaa.bbbb." + digits + " to-file flash:/t-aaaabbbb" + digits +
         ".txt level debug monitor-time -15\n";
}

class ReloadRun : public ::testing::Test {
 protected:
  ReloadRun() : a_(kA), b_(kB), dir_("wlctrace-reload") {
    testing::writeFile(path("kh"),
                       testing::readFile(a_.knownHosts()) + testing::readFile(b_.knownHosts()));
    testing::writeFile(path("pw"), std::string(testing::kPassword) + "\n");
    chmod(path("pw").c_str(), 0600);
  }
  std::string path(const std::string& name) const { return dir_.path() + "/" + name; }
  std::vector<std::string> argv() const {
    return {WLCTRACE_BINARY, "--known-hosts",   path("kh"), "--user",
            testing::kUser,  "--password-file", "pw",       "--file",
            "t.txt",         "--monitor-time",  "-15",      "--targets",
            "targets.txt"};
  }
  bool said(const std::string& text) const {
    return testing::readFile(path("out")).find(text) != std::string::npos;
  }

  testing::TestSshd a_, b_;
  testing::ScratchDir dir_;
};

TEST_F(ReloadRun, SignalAndFileChangeAddAndRemove) {
  testing::writeFile(path("targets.txt"), std::string(kA) + " aaaa.bbbb.0001\n");
  std::vector<std::string> with_metrics = argv();
  with_metrics.insert(with_metrics.end(), {"--metrics", "m.prom"});
  const pid_t pid = testing::startProgram(dir_.path(), with_metrics);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(testing::within(20, [&] {
    return a_.commands().find("delete") != std::string::npos;
  })) << testing::readFile(path("out"));

  // A signal: taken at once. The new controller starts, the new client joins its controller's
  // next iteration.
  testing::writeFile(path("targets.txt"), std::string(kA) + " aaaa.bbbb.0001, aaaa.bbbb.0002\n" +
                                              kB + " aaaa.bbbb.0003 # new\n");
  kill(pid, SIGHUP);
  EXPECT_TRUE(testing::within(3, [&] {
    return said("Targets reloaded from targets.txt: 1 controller added, 2 clients added\n");
  })) << testing::readFile(path("out"));
  EXPECT_TRUE(
      testing::within(5, [&] { return b_.commands().find(traceOf("0003")) != std::string::npos; }));
  EXPECT_TRUE(testing::within(
      20, [&] { return a_.commands().find(traceOf("0002")) != std::string::npos; }));

  // A bad line, by a change of the file alone: said once, and the list stays.
  testing::writeFile(path("targets.txt"), std::string(kA) + " aabb\n");
  EXPECT_TRUE(testing::within(15, [&] {
    return said("Targets not reloaded: targets.txt line 1: \"aabb\"");
  })) << testing::readFile(path("out"));
  const std::string b_before = b_.commands();
  EXPECT_TRUE(testing::within(15, [&] { return b_.commands().size() > b_before.size(); }))
      << "the list in force goes on";

  // The first controller leaves, the second changes its client.
  testing::writeFile(path("targets.txt"), std::string(kB) + " aaaa.bbbb.0004\n");
  EXPECT_TRUE(testing::within(15, [&] {
    return said(
        "Targets reloaded from targets.txt: 1 controller removed, 1 client added, 3 clients "
        "removed\n");
  })) << testing::readFile(path("out"));
  EXPECT_TRUE(testing::within(
      20, [&] { return b_.commands().find(traceOf("0004")) != std::string::npos; }));
  // The first controller's cycle finishes the iteration it was in, and no other begins.
  std::this_thread::sleep_for(std::chrono::seconds(12));
  const std::string a_after = a_.commands();
  std::this_thread::sleep_for(std::chrono::seconds(11));
  EXPECT_EQ(a_.commands(), a_after);
  EXPECT_TRUE(a_after.ends_with("delete flash:/t-aaaabbbb0002.txt\n") ||
              a_after.ends_with("delete flash:/t-aaaabbbb0001.txt\n"))
      << a_after;
  EXPECT_EQ(testing::capture("ls " + a_.flash()), "") << "nothing left on its flash";
  // The removed client's trace command never follows the new one's.
  const std::string b_log = b_.commands();
  EXPECT_EQ(b_log.find(traceOf("0003"), b_log.find(traceOf("0004"))), std::string::npos) << b_log;
  EXPECT_EQ(testing::readFile(path("t-127.0.0.60-aaaabbbb0002.txt")).substr(0, 28),
            "trace of t-aaaabbbb0002.txt\n");
  // The metrics follow: the controller that left and the client removed have no series left.
  const std::string metrics = testing::readFile(path("m.prom"));
  EXPECT_EQ(metrics.find("controller=\"127.0.0.60\""), std::string::npos) << metrics;
  EXPECT_EQ(metrics.find("mac=\"aaaabbbb0003\""), std::string::npos) << metrics;
  EXPECT_NE(metrics.find("wlctrace_traces_saved_total{run=\"m\",controller=\"127.0.0.61\",mac="
                         "\"aaaabbbb0004\"} "),
            std::string::npos)
      << metrics;
  EXPECT_EQ(testing::capture("promtool check metrics < " + path("m.prom") + " 2>&1"), "");
  kill(pid, SIGTERM);
  EXPECT_EQ(testing::waitProgram(pid, 10), 128 + SIGTERM);
}

// A SIGHUP sent while the run is still starting (here: waiting for its password from a FIFO) is
// held for the run's first reload; it does not end the program.
TEST_F(ReloadRun, ASignalWhileStartingWaitsForTheRun) {
  testing::writeFile(path("targets.txt"), std::string(kA) + " aaaa.bbbb.0001\n");
  testing::run("rm -f " + path("pw") + " && mkfifo -m 600 " + path("pw"));
  const pid_t pid = testing::startProgram(dir_.path(), argv());
  ASSERT_GT(pid, 0);
  const auto catches_hang_up = [&] {
    std::istringstream status(testing::readFile("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("SigCgt:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) & 1) != 0;
    }
    return false;
  };
  ASSERT_TRUE(testing::within(10, catches_hang_up));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // blocked on the FIFO by now
  kill(pid, SIGHUP);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(testing::run("timeout 10 sh -c \"printf '%s\\n' '" + std::string(testing::kPassword) +
                         "' > " + path("pw") + "\""),
            0)
      << testing::readFile(path("out")) << testing::readFile(path("err"));
  EXPECT_TRUE(testing::within(20, [&] {
    return a_.commands().find("delete") != std::string::npos;
  })) << testing::readFile(path("out"));
  EXPECT_TRUE(said("Targets ")) << "the held request is taken: " << testing::readFile(path("out"));
  kill(pid, SIGTERM);
  EXPECT_EQ(testing::waitProgram(pid, 10), 128 + SIGTERM);
}

// A reload that adds a client whose local file another run writes does not start it: a line says
// which run, and the other run's file is left alone.
TEST_F(ReloadRun, AReloadDoesNotTakeAnotherRunsFile) {
  const std::string theirs = std::string("t-") + kB + "-aaaabbbb0002.txt";
  const pid_t other = testing::startProgram(
      dir_.path(),
      {WLCTRACE_BINARY, "--known-hosts", path("kh"), "--user", testing::kUser, "--password-file",
       "pw", "--wlc", kB, "--mac", "aaaa.bbbb.0002", "--file", theirs, "--monitor-time", "-15"});
  ASSERT_TRUE(testing::within(20, [&] { return said("Iteration 1 done."); }));
  testing::writeFile(path("targets.txt"), std::string(kA) + " aaaa.bbbb.0001\n");
  const pid_t pid = testing::startProgram(dir_.path(), argv());
  ASSERT_TRUE(testing::within(20, [&] {
    return a_.commands().find("delete") != std::string::npos;
  })) << testing::readFile(path("out"));
  testing::writeFile(path("targets.txt"),
                     std::string(kA) + " aaaa.bbbb.0001\n" + kB + " aaaa.bbbb.0002\n");
  kill(pid, SIGHUP);
  EXPECT_TRUE(testing::within(5, [&] {
    return said("Not tracing aaaa.bbbb.0002 on " + std::string(kB) + ": another run (process " +
                std::to_string(other) + ") writes " + theirs + "\n");
  })) << testing::readFile(path("out"));
  kill(pid, SIGTERM);
  EXPECT_EQ(testing::waitProgram(pid, 10), 128 + SIGTERM);
  kill(other, SIGTERM);
  EXPECT_EQ(testing::waitProgram(other, 10), 128 + SIGTERM);
}

// The kernel's SIGHUP when the terminal goes away is no reload: the program ends as before.
TEST_F(ReloadRun, TerminalHangUpStillEnds) {
  testing::writeFile(path("targets.txt"), std::string(kA) + " aaaa.bbbb.0001\n");
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (chdir(dir_.path().c_str()) != 0) _exit(127);
    std::vector<std::string> args = argv();
    std::vector<char*> raw;
    for (std::string& s : args) raw.push_back(s.data());
    raw.push_back(nullptr);
    execv(raw[0], raw.data());
    _exit(127);
  }
  std::string seen;
  for (int i = 0; i < 200 && seen.find("Starting iteration") == std::string::npos; ++i) {
    char buf[512];
    const ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;
    seen.append(buf, static_cast<size_t>(n));
  }
  ASSERT_NE(seen.find("Starting iteration"), std::string::npos) << seen;
  close(master);
  int status = 0;
  bool ended = false;
  for (int i = 0; i < 100 && !ended; ++i) {
    ended = waitpid(pid, &status, WNOHANG) == pid;
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  EXPECT_TRUE(ended);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGHUP) << status;
}

}  // namespace
}  // namespace wlctrace
