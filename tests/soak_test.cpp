// The real cycle, many iterations, against a test sshd whose stand-in controller misbehaves at
// random (seeded; the seed is printed so that a failure can be replayed with WLCTRACE_SOAK_SEED).
// Checks that every trace that reached a success line is in the local file, in order, and nothing
// else; that every other trace stays on the controller unless its display printed nothing; that no
// iteration hangs; and that descriptors, threads and memory do not grow.
#include <dirent.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "app/backend.h"
#include "app/cycle.h"
#include "support/test_sshd.h"

namespace wlctrace {
namespace {

using testing::TestSshd;

constexpr const char* kAddr = "127.0.0.5";
constexpr const char* kRefusing = "127.0.0.15";

class NoSleep : public Sleeper {
 public:
  void sleepSeconds(int64_t) override {}
};

enum class Fault {
  kNone,
  kTraceFails,
  kTraceKilled,
  kDisplayFailsAfterOutput,
  kDisplayEmpty,
  kDropMidDisplay,
  kChannelRefused,
  kDeleteFails,
  kStall,
  kCount
};

const char* name(Fault f) {
  static const char* names[] = {
      "none",          "trace-fails",      "trace-killed",    "display-fails",
      "display-empty", "drop-mid-display", "channel-refused", "delete-fails",
      "stall"};
  return names[static_cast<int>(f)];
}

struct Usage {
  size_t fds = 0;
  size_t threads = 0;
  size_t rss_kb = 0;
  size_t heap_in_use = 0;  // bytes handed out by malloc and not freed, all arenas
};

Usage usage() {
  Usage u;
  DIR* d = opendir("/proc/self/fd");
  while (readdir(d) != nullptr) ++u.fds;
  closedir(d);
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) u.threads = std::stoul(line.substr(8));
    if (line.rfind("VmRSS:", 0) == 0) u.rss_kb = std::stoul(line.substr(6));
  }
  u.heap_in_use = mallinfo2().uordblks;
  return u;
}

int envInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::atoi(v) : fallback;
}

TEST(Soak, CycleUnderRandomFaults) {
  const int iterations = envInt("WLCTRACE_SOAK_ITERATIONS", 1000);
  const unsigned seed = static_cast<unsigned>(envInt("WLCTRACE_SOAK_SEED", 20261216));
  std::cout << "soak seed " << seed << ", " << iterations << " iterations\n";
  std::mt19937 rng(seed);

  TestSshd sshd(kAddr);
  TestSshd refusing(kRefusing, {"MaxSessions 0"});
  const std::string kh = sshd.dir() + "/kh";
  testing::writeFile(
      kh, testing::readFile(sshd.knownHosts()) + testing::readFile(refusing.knownHosts()));
  char tmpl[] = "/tmp/wlctrace-soak-XXXXXX";
  const std::string local = mkdtemp(tmpl);
  ASSERT_EQ(chdir(local.c_str()), 0);

  controller::ConnectOptions options{kh, {}};
  // Well above what a slow shell on a loaded machine takes to answer: only the stall fault (a
  // stand-in silent for 30 s) times out.
  options.limits.stall = std::chrono::seconds(5);
  options.limits.handshake = std::chrono::seconds(20);
  NoSleep sleeper;
  // What the local file must hold, kept on disk so that it does not count as our memory.
  std::ofstream expected(local + "/expected", std::ios::binary);
  std::map<Fault, int> counts;
  Usage at100;
  const std::string flash_file = sshd.flash() + "/t.txt";

  for (int i = 1; i <= iterations; ++i) {
    Fault fault = static_cast<Fault>(rng() % static_cast<unsigned>(Fault::kCount));
    // A stall costs the whole silence limit: a quarter as often as the others.
    if (fault == Fault::kStall && rng() % 4 != 0) fault = Fault::kNone;
    ++counts[fault];
    sshd.setMode("trace", fault == Fault::kTraceFails    ? "fail"
                          : fault == Fault::kTraceKilled ? "kill"
                                                         : "normal");
    sshd.setMode("more", fault == Fault::kDisplayFailsAfterOutput ? "partial-fail"
                         : fault == Fault::kDisplayEmpty          ? "empty"
                         : fault == Fault::kDropMidDisplay        ? "drop"
                         : fault == Fault::kStall                 ? "stall"
                                                                  : "normal");
    sshd.setMode("delete", fault == Fault::kDeleteFails ? "fail" : "normal");
    // A trace of its own for every iteration; the dropped ones are large enough to be cut off.
    std::string trace = "iteration " + std::to_string(i) + " fault " + name(fault) + "\r\n";
    const size_t extra = fault == Fault::kDropMidDisplay ? 3000000 : rng() % 20000;
    for (size_t k = 0; k < extra; ++k) trace += static_cast<char>('a' + (i + k) % 26);
    testing::writeFile(sshd.dir() + "/next-trace", trace);
    unlink(flash_file.c_str());

    OperatorAnswers p{fault == Fault::kChannelRefused ? kRefusing : kAddr,
                      testing::kUser,
                      testing::kPassword,
                      "aaaa.bbbb.cccc",
                      "t.txt",
                      -15};
    std::ostringstream out;
    ControllerBackend backend(testing::loop(), options, out);
    const auto start = std::chrono::steady_clock::now();
    runCycle(p, backend, sleeper, out, 1);
    const auto took = std::chrono::steady_clock::now() - start;
    const std::string lines = out.str();
    SCOPED_TRACE("iteration " + std::to_string(i) + " (" + name(fault) + "):\n" + lines);
    EXPECT_LT(took, std::chrono::seconds(30)) << "an iteration hung";

    const bool saved =
        lines.find("Trace file downloaded and appended successfully\n") != std::string::npos;
    if (saved) expected << trace << std::flush;
    const bool recorded = fault != Fault::kTraceFails && fault != Fault::kTraceKilled &&
                          fault != Fault::kChannelRefused;
    const bool on_flash = access(flash_file.c_str(), F_OK) == 0;
    if (recorded && !saved) {
      // Deleted without a saved copy only when its display printed nothing; else it stays.
      EXPECT_EQ(on_flash, fault != Fault::kDisplayEmpty);
    }
    EXPECT_EQ(saved, fault == Fault::kNone || fault == Fault::kDeleteFails);
    if (::testing::Test::HasFailure()) break;
    if (i == 100) at100 = usage();
  }

  EXPECT_TRUE(testing::readFile(local + "/t.txt") == testing::readFile(local + "/expected"))
      << "the local file differs";
  if (iterations >= 100) {
    const Usage end = usage();
    std::cout << "iteration 100 -> " << iterations << ": descriptors " << at100.fds << " -> "
              << end.fds << ", threads " << at100.threads << " -> " << end.threads
              << ", heap in use " << at100.heap_in_use << " -> " << end.heap_in_use
              << " bytes, RSS " << at100.rss_kb << " -> " << end.rss_kb << " kB\n";
    EXPECT_EQ(end.fds, at100.fds);
    EXPECT_EQ(end.threads, 1u);  // the program's one thread owns all controller I/O
#ifndef __SANITIZE_ADDRESS__  // its quarantine keeps freed memory, and LeakSanitizer checks leaks
    // A leak shows in the heap in use; RSS also holds the allocator's high-water marks from the
    // 3 MB traces, so it only gets a coarse bound.
    EXPECT_LT(end.heap_in_use, at100.heap_in_use + 256 * 1024);
    EXPECT_LT(end.rss_kb, at100.rss_kb + 8192);
#endif
  }
  for (const auto& [fault, n] : counts) std::cout << name(fault) << ": " << n << "\n";
  [[maybe_unused]] int rc = chdir("/");
  testing::run("rm -rf " + local);
}

}  // namespace
}  // namespace wlctrace
