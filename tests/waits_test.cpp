// The program's own waits (a terminal whose output is stopped, a FIFO whose reader is slow) are
// never taken for the controller's silence, and never hold up another controller or the end of the
// program. The program runs under a real pseudo-terminal, in the tests' build whose silence limit
// a test may shorten.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/idle_stack.h"
#include "support/pty.h"
#include "support/test_sshd.h"

namespace wlctrace {
namespace {

using testing::TestSshd;
using Clock = std::chrono::steady_clock;

constexpr const char* kFirst = "127.0.0.43";
constexpr const char* kSecond = "127.0.0.44";

class Waits : public ::testing::Test {
 protected:
  Waits() : cwd_("wlctrace-waits") {
    testing::writeFile(cwd_.path() + "/pw", std::string(testing::kPassword) + "\n");
    testing::run("chmod 600 " + cwd_.path() + "/pw");
  }
  void listHosts(const std::vector<const TestSshd*>& servers) {
    std::string list;
    for (const TestSshd* s : servers) list += testing::readFile(s->knownHosts());
    testing::writeFile(cwd_.path() + "/known_hosts", list);
  }
  // The tests' build of the program with a silence limit of `stall_ms` (0: the program's own), one
  // iteration on `wlc`, its output on the terminal unless `more` sends it elsewhere.
  std::string command(const std::string& wlc, int stall_ms, const std::string& more = "") const {
    return (stall_ms > 0 ? "WLCTRACE_TEST_STALL_MS=" + std::to_string(stall_ms) + " " : "") +
           "exec " + WLCTRACE_TEST_BUILD_BINARY + " --known-hosts known_hosts --wlc " + wlc +
           " --user " + testing::kUser +
           " --password-file pw --mac 1c2f.a261.d2d6 --file t.txt --monitor-time -15"
           " --iterations 1 " +
           more;
  }
  std::string file(const std::string& name) const {
    return testing::readFile(cwd_.path() + "/" + name);
  }
  testing::ScratchDir cwd_;
};

int exitStatus(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

// How many pages of [low, high) are resident.
size_t residentPages(uintptr_t low, uintptr_t high) {
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  low &= ~(page - 1);
  std::vector<unsigned char> in((high - low + page - 1) / page);
  if (mincore(reinterpret_cast<void*>(low), high - low, in.data()) != 0) return SIZE_MAX;
  size_t n = 0;
  for (unsigned char c : in) n += c & 1;
  return n;
}

// A call that touches `bytes` of the stack below its caller.
__attribute__((noinline)) void touchStack(size_t bytes) {
  volatile char deep[256 * 1024];
  for (size_t i = 0; i < std::min(bytes, sizeof deep); i += 512) deep[i] = 1;
}

// What a deep call touched of a waiting thread's stack goes back to the system; the caller's own
// frame keeps its contents.
TEST(IdleStack, PagesBelowTheCallerGoBack) {
  std::thread cycle([] {
    pthread_attr_t attr;
    ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
    void* low = nullptr;
    size_t size = 0;
    ASSERT_EQ(pthread_attr_getstack(&attr, &low, &size), 0);
    pthread_attr_destroy(&attr);
    char mine[4096];
    for (size_t i = 0; i < sizeof mine; ++i) mine[i] = static_cast<char>(i * 7);
    const auto here = reinterpret_cast<uintptr_t>(&mine[0]);
    const auto bottom = reinterpret_cast<uintptr_t>(low);
    touchStack(256 * 1024);
    const size_t below = here - 64 * 1024;  // well inside what the deep call touched
    EXPECT_GE(residentPages(below - 128 * 1024, below), 32u);
    releaseIdleStack();
    EXPECT_EQ(residentPages(bottom, below), 0u);
    bool kept = true;
    for (size_t i = 0; i < sizeof mine; ++i) kept = kept && mine[i] == static_cast<char>(i * 7);
    EXPECT_TRUE(kept) << "the caller's frame lost its contents";
    touchStack(256 * 1024);  // touched again: the pages come back
    EXPECT_GE(residentPages(below - 128 * 1024, below), 32u);
  });
  cycle.join();
}

// Ctrl+S on the terminal during the downloads, for longer than the silence limit, then Ctrl+Q: the
// downloads go on and every trace is saved, on one controller (whose status line waits for the
// terminal) and on two (whose status line is drawn by another thread).
TEST_F(Waits, StoppedTerminalLosesNoTrace) {
  TestSshd first(kFirst), second(kSecond);
  listHosts({&first, &second});
  const struct {
    std::string wlc;
    std::vector<std::string> files;
  } cases[] = {{kFirst, {"t.txt"}},
               {std::string(kFirst) + "," + kSecond, {"t-127.0.0.43.txt", "t-127.0.0.44.txt"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wlc);
    // Three parts 1.2 s apart: the controller still sends once the terminal takes output again.
    for (const TestSshd* s : {&first, &second}) s->setMode("more", "trickle3");
    testing::PtyProcess p({"/bin/sh", "-c", command(c.wlc, 2500)}, cwd_.path());
    // Once every download is under way (its first part in its file).
    bool under_way = false;
    for (int i = 0; i < 1500 && !under_way; ++i) {
      under_way = true;
      for (const std::string& f : c.files) under_way = under_way && file(f) == "first part\n";
      if (!under_way) p.waitFor("\x01", std::chrono::milliseconds(20));  // reads the terminal
    }
    ASSERT_TRUE(under_way) << p.transcript();
    p.type("\x13");  // Ctrl+S: the terminal takes no more output
    std::this_thread::sleep_for(std::chrono::seconds(6));
    p.type("\x11");  // Ctrl+Q
    EXPECT_EQ(exitStatus(p.waitExit(std::chrono::seconds(30))), 0) << p.transcript();
    EXPECT_EQ(p.transcript().find("i/o timeout"), std::string::npos) << p.transcript();
    for (const std::string& f : c.files) {
      EXPECT_EQ(file(f), "first part\nsecond part\nthird part\n") << f;
      testing::run("rm -f " + cwd_.path() + "/" + f);
    }
    EXPECT_EQ(testing::capture("ls -A " + first.flash() + " " + second.flash() + " | grep txt"),
              "");
  }
}

// SIGTERM while the terminal's output is stopped and a download writes: the program is gone within
// 3 s, the local file as it was before the download.
TEST_F(Waits, EndingSignalWhileTheTerminalIsStopped) {
  TestSshd sshd(kFirst);
  listHosts({&sshd});
  sshd.setMode("more", "first-then-fail");  // "first part", then waits for the file "go"
  testing::writeFile(cwd_.path() + "/t.txt", "an earlier trace\n");
  testing::PtyProcess p({"/bin/sh", "-c", command(kFirst, 0)}, cwd_.path());
  // The status line shows the download's progress once it has taken a second.
  ASSERT_TRUE(p.waitFor("Received 11 bytes", std::chrono::seconds(30))) << p.transcript();
  p.type("\x13");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto start = Clock::now();
  kill(p.pid(), SIGTERM);
  const int status = p.waitExit(std::chrono::seconds(10));
  const auto took = Clock::now() - start;
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  EXPECT_LT(took, std::chrono::seconds(3));
  EXPECT_EQ(file("t.txt"), "an earlier trace\n");
}

// A FIFO whose reader takes a pause, as one controller's local file, never delays another
// controller's download into a regular file.
TEST_F(Waits, SlowFifoOfOneControllerDelaysNoOther) {
  TestSshd first(kFirst), second(kSecond);
  listHosts({&first, &second});
  std::string big;
  for (int i = 0; big.size() < 1024 * 1024; ++i) big += "line " + std::to_string(i) + "\n";
  testing::writeFile(first.dir() + "/next-trace", big);
  second.setMode("more", "trickle");  // a download of 1.6 s
  const std::string fifo = cwd_.path() + "/t-127.0.0.43.txt";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  std::string read_back;
  std::thread reader([&] {
    const int fd = open(fifo.c_str(), O_RDONLY);
    if (fd < 0) return;
    std::this_thread::sleep_for(std::chrono::seconds(6));  // a reader that takes its time
    char buf[65536];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) read_back.append(buf, n);
    close(fd);
  });
  testing::PtyProcess p(
      {"/bin/sh", "-c", command(std::string(kFirst) + "," + kSecond, 0, "</dev/null >out 2>err")},
      cwd_.path());
  // When the second controller's download begins and ends, as the lines appear.
  Clock::time_point began{}, ended{};
  for (int i = 0; i < 1500 && ended == Clock::time_point{}; ++i) {
    const std::string out = file("out");
    if (began == Clock::time_point{} &&
        out.find("[127.0.0.44] Downloading trace file") != std::string::npos) {
      began = Clock::now();
    }
    if (out.find("[127.0.0.44] Trace file downloaded") != std::string::npos) ended = Clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(exitStatus(p.waitExit(std::chrono::seconds(60))), 0) << file("out") << file("err");
  reader.join();
  ASSERT_NE(began, Clock::time_point{}) << file("out");
  ASSERT_NE(ended, Clock::time_point{}) << file("out");
  EXPECT_LT(ended - began, std::chrono::milliseconds(3500)) << file("out");
  EXPECT_TRUE(read_back == big) << read_back.size() << " bytes read";
  EXPECT_EQ(file("t-127.0.0.44.txt"), "first part\nsecond part\n");
}

}  // namespace
}  // namespace wlctrace
