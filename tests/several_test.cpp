// Several controllers and several clients in one run, against real sshds: every trace in its own
// file, each controller on its own cycle, the lines whole and prefixed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "app/backend.h"
#include "controller/event_loop.h"
#include "support/pty.h"
#include "support/screen.h"
#include "support/test_sshd.h"

namespace wlctrace {
namespace {

using testing::TestSshd;
using namespace std::chrono_literals;

constexpr const char* kFirst = "127.0.0.31";
constexpr const char* kSecond = "127.0.0.32";
constexpr const char* kNobody = "127.0.0.33";  // nothing listens: the connection is refused

int exitStatus(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

// The run's logins: turns 100 ms apart however many cycles ask at once, so no more than 10 begin
// in any second; a turn asked once the others have passed comes at once.
TEST(LoginTurns, TenASecondAcrossTheCycles) {
  LoginPace pace(10);
  std::vector<int64_t> turns(40);
  std::vector<std::thread> cycles;
  for (size_t i = 0; i < turns.size(); ++i) {
    cycles.emplace_back([&, i] { turns[i] = steadyNowMs() + pace.turnInMs(); });
  }
  for (std::thread& t : cycles) t.join();
  std::sort(turns.begin(), turns.end());
  for (size_t i = 1; i < turns.size(); ++i) EXPECT_GE(turns[i] - turns[i - 1], 99) << i;
  EXPECT_LE(turns.back() - turns.front(), 39 * 100 + 50);
  std::this_thread::sleep_for(std::chrono::milliseconds(turns.back() - steadyNowMs() + 150));
  EXPECT_EQ(pace.turnInMs(), 0);
}

// The places of a run's file phases: no more than their count at once, in the order asked (a
// later asker never passes one that waits), each given back once however often it is moved.
TEST(FilePlaces, CountAtOnceInTheOrderAsked) {
  FilePlaces places(2);
  const uint64_t a = places.ask(), b = places.ask(), c = places.ask(), d = places.ask();
  EXPECT_EQ(places.ahead(a), 0u);
  EXPECT_EQ(places.ahead(b), 0u);
  EXPECT_EQ(places.ahead(c), 1u);
  EXPECT_EQ(places.ahead(d), 2u);
  FilePlace held(&places);
  {
    FilePlace other(&places);
    FilePlace moved(std::move(other));
    held = std::move(moved);
  }  // one of the two given back, once
  EXPECT_EQ(places.ahead(c), 0u);
  EXPECT_EQ(places.ahead(d), 1u);
  held = FilePlace();
  EXPECT_EQ(places.ahead(d), 0u);
  EXPECT_EQ(places.ahead(places.ask()), 1u);
}

class SeveralTest : public ::testing::Test {
 protected:
  SeveralTest() : cwd_("wlctrace-several") {
    testing::writeFile(cwd_.path() + "/pw", std::string(testing::kPassword) + "\n");
    testing::run("chmod 600 " + cwd_.path() + "/pw");
  }
  // The known-hosts list of `servers`.
  std::string knownHosts(const std::vector<const TestSshd*>& servers) const {
    std::string list;
    for (const TestSshd* s : servers) list += testing::readFile(s->knownHosts());
    const std::string path = cwd_.path() + "/known_hosts";
    testing::writeFile(path, list);
    return path;
  }
  // The program's command line, its output into `out` in the working folder.
  std::string command(const std::string& known_hosts, const std::string& wlc,
                      const std::string& macs, const std::string& more) const {
    return "exec " + std::string(WLCTRACE_BINARY) + " --known-hosts " + known_hosts + " --wlc '" +
           wlc + "' --user " + testing::kUser + " --password-file pw --mac '" + macs +
           "' --file t.txt --monitor-time -15 " + more + " </dev/null >out 2>err";
  }
  // Runs it to its end (within `limit`); its exit status.
  int run(const std::string& cmd, std::chrono::seconds limit = std::chrono::seconds(60)) {
    testing::PtyProcess p({"/bin/sh", "-c", cmd}, cwd_.path());
    return exitStatus(p.waitExit(limit));
  }
  std::string file(const std::string& name) const {
    return testing::readFile(cwd_.path() + "/" + name);
  }
  testing::ScratchDir cwd_;
};

// The lines of `out` that start with `prefix`, without it; every line must start with one of
// `prefixes`.
std::string linesOf(const std::string& out, const std::string& prefix,
                    const std::vector<std::string>& prefixes) {
  std::istringstream in(out);
  std::string mine;
  for (std::string line; std::getline(in, line);) {
    bool known = false;
    for (const std::string& p : prefixes) known = known || line.rfind(p, 0) == 0;
    EXPECT_TRUE(known) << "a line without its controller: " << line;
    if (line.rfind(prefix, 0) == 0) mine += line.substr(prefix.size()) + "\n";
  }
  return mine;
}

TEST_F(SeveralTest, TwoControllersOneClient) {
  TestSshd first(kFirst), second(kSecond);
  testing::writeFile(second.dir() + "/next-trace", "the second's trace\n");
  const int status =
      run(command(knownHosts({&first, &second}), std::string(kFirst) + ", " + kSecond,
                  "1c2f.a261.d2d6", "--iterations 1"));
  EXPECT_EQ(status, 0) << file("out") << file("err");
  const std::string out = file("out");
  const std::vector<std::string> prefixes{"[127.0.0.31] ", "[127.0.0.32] "};
  // Each controller's lines are today's, in their order.
  EXPECT_EQ(linesOf(out, prefixes[0], prefixes), testing::savedIterationLines("t.txt")) << out;
  EXPECT_EQ(linesOf(out, prefixes[1], prefixes), testing::savedIterationLines("t.txt")) << out;
  EXPECT_EQ(file("t-127.0.0.31.txt"), "trace of t.txt\n");
  EXPECT_EQ(file("t-127.0.0.32.txt"), "the second's trace\n");
  EXPECT_EQ(access((cwd_.path() + "/t.txt").c_str(), F_OK), -1);
  EXPECT_EQ(testing::capture("ls -A " + first.flash()), "");
  EXPECT_EQ(testing::capture("ls -A " + second.flash()), "");
}

// On a terminal the status line sums up the run while the traces wait, and is gone from the
// screen at the end: the screen holds the program's lines alone.
TEST_F(SeveralTest, StatusLineSumsUpTheRun) {
  TestSshd first(kFirst), second(kSecond);
  const std::string cmd = "exec " + std::string(WLCTRACE_BINARY) + " --known-hosts " +
                          knownHosts({&first, &second}) + " --wlc " + kFirst + "," + kSecond +
                          " --user " + testing::kUser +
                          " --password-file pw --mac 1c2f.a261.d2d6 --file t.txt"
                          " --monitor-time -12 --iterations 1";
  testing::PtyProcess p({"/bin/sh", "-c", cmd}, cwd_.path());
  EXPECT_EQ(exitStatus(p.waitExit(std::chrono::seconds(60))), 0) << p.transcript();
  EXPECT_NE(p.transcript().find("Next trace ends in 0:0"), std::string::npos) << p.transcript();
  EXPECT_NE(p.transcript().find(" 2 waiting"), std::string::npos) << p.transcript();
  const std::string screen = testing::renderScreen(p.transcript());
  EXPECT_EQ(screen.find("waiting"), std::string::npos) << screen;
  EXPECT_NE(screen.find("[127.0.0.32] Iteration 1 done."), std::string::npos) << screen;
}

// Three clients on one controller: the trace commands in the order given, then the displays (at
// the same time), then the deletes; three files. A client whose trace command fails leaves the
// others' traces saved, and the run's exit status says that not everything was saved.
TEST_F(SeveralTest, ThreeClientsOneFailing) {
  TestSshd sshd(kFirst);
  const std::string kh = knownHosts({&sshd});
  const std::string macs = "aaaa.bbbb.cccc, 11:22:33:44:55:66,0A-0B-0C-0D-0E-0F";
  const std::vector<std::string> files{"t-aaaabbbbcccc.txt", "t-112233445566.txt",
                                       "t-0a0b0c0d0e0f.txt"};
  ASSERT_EQ(run(command(kh, kFirst, macs, "--iterations 1")), 0) << file("out") << file("err");
  std::vector<std::string> commands;
  {
    std::istringstream in(sshd.commands());
    for (std::string line; std::getline(in, line);) commands.push_back(line);
  }
  ASSERT_EQ(commands.size(), 9u) << sshd.commands();
  EXPECT_EQ(commands[0], "debug wireless mac aaaa.bbbb.cccc to-file flash:/" + files[0] +
                             " level debug monitor-time -15");
  EXPECT_EQ(commands[1], "debug wireless mac 11:22:33:44:55:66 to-file flash:/" + files[1] +
                             " level debug monitor-time -15");
  EXPECT_EQ(commands[2], "debug wireless mac 0A-0B-0C-0D-0E-0F to-file flash:/" + files[2] +
                             " level debug monitor-time -15");
  EXPECT_EQ(std::set<std::string>(commands.begin() + 3, commands.begin() + 6),
            (std::set<std::string>{"more flash:/" + files[0], "more flash:/" + files[1],
                                   "more flash:/" + files[2]}));
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(commands[6 + i], "delete flash:/" + files[i]);
    EXPECT_EQ(file(files[i]), "trace of " + files[i] + "\n");
  }
  const std::string out = file("out");
  EXPECT_NE(out.find("Trace file flash:/t-112233445566.txt downloaded and appended to "
                     "t-112233445566.txt\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Delete output (flash:/t-0a0b0c0d0e0f.txt): Delete filename "
                     "[t-0a0b0c0d0e0f.txt]? \nDelete flash:/t-0a0b0c0d0e0f.txt? [confirm]\n"),
            std::string::npos)
      << out;

  // The second client's command fails: the other two are saved again, the exit status is 1.
  sshd.setMode("trace", "fail-for 11:22:33:44:55:66");
  EXPECT_EQ(run(command(kh, kFirst, macs, "--iterations 1")), 1) << file("out");
  EXPECT_EQ(file(files[0]), "trace of " + files[0] + "\ntrace of " + files[0] + "\n");
  EXPECT_EQ(file(files[1]), "trace of " + files[1] + "\n");
  EXPECT_EQ(file(files[2]), "trace of " + files[2] + "\ntrace of " + files[2] + "\n");
  EXPECT_NE(file("out").find("Command execution failed:  Process exited with status 1\n"
                             "Running command:  debug wireless mac 0A-0B"),
            std::string::npos)
      << file("out");
  EXPECT_EQ(testing::capture("ls -A " + sshd.flash()), "");
}

// A controller that allows one session at a time (it refuses the second channel) is served one
// download after the other: every trace saved.
// A cycle's second login waits, its first connection open, until another cycle's file connection
// has closed; then it logs in.
TEST_F(SeveralTest, FileConnectionWaitsForAPlace) {
  TestSshd sshd(kFirst);
  FilePlaces places(1);
  const OperatorAnswers answers{kFirst, testing::kUser, testing::kPassword, "m", "t.txt", -15};
  const controller::ConnectOptions options{sshd.knownHosts(), {}};
  std::atomic<bool> hold{true}, held{false}, second{false};
  std::ostringstream out1, out2;
  std::thread first([&] {
    controller::EventLoop loop;
    ControllerBackend backend(loop, options, out1, nullptr, {nullptr, nullptr, nullptr, &places});
    auto files = backend.connectForFiles(answers);
    held = files.ok();
    for (int i = 0; i < 200 && hold; ++i) loop.pumpUntil(std::chrono::steady_clock::now() + 50ms);
  });
  std::thread other([&] {
    controller::EventLoop loop;
    ControllerBackend backend(loop, options, out2, nullptr, {nullptr, nullptr, nullptr, &places});
    for (int i = 0; i < 100 && !held; ++i) std::this_thread::sleep_for(50ms);
    auto open = backend.connect(answers);
    ASSERT_TRUE(open.ok()) << out2.str();
    auto files = backend.connectForFiles(answers);
    second = files.ok();
  });
  for (int i = 0; i < 100 && !held; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(held) << out1.str();
  std::this_thread::sleep_for(2s);
  EXPECT_FALSE(second) << "a second file connection while the only place was held";
  hold = false;
  first.join();
  for (int i = 0; i < 100 && !second; ++i) std::this_thread::sleep_for(50ms);
  other.join();
  EXPECT_TRUE(second) << out2.str();
}

TEST_F(SeveralTest, OneSessionAtATimeServesTheDownloadsInTurn) {
  TestSshd sshd(kSecond, {"MaxSessions 1"});
  const std::string macs = "aaaa.bbbb.cccc,1122.3344.5566,0a0b.0c0d.0e0f,0a0b.0c0d.0e10";
  ASSERT_EQ(run(command(knownHosts({&sshd}), kSecond, macs, "--iterations 1")), 0)
      << file("out") << file("err");
  for (const char* m : {"aaaabbbbcccc", "112233445566", "0a0b0c0d0e0f", "0a0b0c0d0e10"}) {
    const std::string name = std::string("t-") + m + ".txt";
    EXPECT_EQ(file(name), "trace of " + name + "\n") << file("out");
  }
  EXPECT_EQ(file("out").find("Failed"), std::string::npos) << file("out");
  EXPECT_EQ(testing::capture("ls -A " + sshd.flash()), "");
}

// A controller that refuses the connection does not hold up another: the working one's two
// iterations end long before the refused one's 30-second retry is over.
TEST_F(SeveralTest, RefusingControllerDelaysNoOther) {
  TestSshd sshd(kFirst);
  const auto start = std::chrono::steady_clock::now();
  testing::PtyProcess p({"/bin/sh", "-c",
                         command(knownHosts({&sshd}), std::string(kNobody) + "," + kFirst,
                                 "1c2f.a261.d2d6", "--iterations 2")},
                        cwd_.path());
  bool second_done = false;
  for (int i = 0; i < 300 && !second_done; ++i) {
    second_done = file("out").find("[127.0.0.31] Iteration 2 done.") != std::string::npos;
    if (!second_done) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(second_done) << file("out");
  // Two iterations and the 10-second pause between them, however long the other one waits.
  EXPECT_LT(took, std::chrono::seconds(20)) << file("out");
  // 30 seconds, and up to 5 at random: the controllers refused together do not retry together.
  EXPECT_TRUE(std::regex_search(
      file("out"), std::regex(R"(\[127\.0\.0\.33\] Waiting 3[0-5] seconds before retry)")))
      << file("out");
  EXPECT_EQ(exitStatus(p.waitExit(std::chrono::seconds(60))), 1)
      << "the refused controller saved nothing";
  EXPECT_EQ(file("t-127.0.0.31.txt"), "trace of t.txt\ntrace of t.txt\n");
}

// Ctrl+C while two downloads write at once, on one controller's thread or on two controllers'
// threads: both local files as they were before, the traces left on the controllers.
TEST_F(SeveralTest, CtrlCDuringTwoDownloadsCutsBothBack) {
  TestSshd first(kFirst), second(kSecond);
  const std::string kh = knownHosts({&first, &second});
  const struct {
    std::string wlc, macs;
    std::vector<std::string> files;  // the first held an earlier trace; the second is new
  } cases[] = {
      {kFirst, "aaaa.bbbb.cccc,1122.3344.5566", {"t-aaaabbbbcccc.txt", "t-112233445566.txt"}},
      {std::string(kFirst) + "," + kSecond,
       "aaaa.bbbb.cccc",
       {"t-127.0.0.31.txt", "t-127.0.0.32.txt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wlc);
    for (const TestSshd* s : {&first, &second}) {
      s->setMode("more", "trickle");  // "first part", 1.6 s, "second part"
      testing::run("rm -f " + s->dir() + "/commands.log");
    }
    testing::writeFile(cwd_.path() + "/" + c.files[0], "an earlier trace\n");
    testing::run("rm -f " + cwd_.path() + "/t.txt.wlctrace-state");  // each case a first run
    testing::PtyProcess p({"/bin/sh", "-c", command(kh, c.wlc, c.macs, "")}, cwd_.path());
    bool both = false;
    for (int i = 0; i < 300 && !both; ++i) {
      both = file(c.files[0]).find("first part") != std::string::npos &&
             file(c.files[1]).find("first part") != std::string::npos;
      if (!both) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(both) << file("out");
    p.signal(SIGINT);
    const int status = p.waitExit(std::chrono::seconds(10));
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
    EXPECT_EQ(file(c.files[0]), "an earlier trace\n");
    EXPECT_EQ(access((cwd_.path() + "/" + c.files[1]).c_str(), F_OK), -1);
    EXPECT_EQ(file("out").find("appended"), std::string::npos) << file("out");
    EXPECT_EQ(first.commands().find("delete"), std::string::npos);
    EXPECT_EQ(second.commands().find("delete"), std::string::npos);
  }
}

}  // namespace
}  // namespace wlctrace
