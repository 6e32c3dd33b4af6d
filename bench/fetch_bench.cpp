// This program's controller access against OpenSSH's ssh client on the same test sshd, side by side
// in one run. Both clients run as fresh processes (this binary re-executes itself for ours), so
// that start-up, timing and peak RSS (wait4's ru_maxrss) are measured the same way for both.
//
//   fetch_bench [SIZE_MB...]   default: 1 50 200 1000
#include <libssh/libssh.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/backend.h"
#include "app/status_line.h"
#include "bench/spread.h"
#include "controller/connection.h"
#include "platform/net.h"
#include "support/test_sshd.h"
#include "tracefile/trace_file.h"

namespace {

using namespace wlctrace;
using bench::median;
using bench::spread;
constexpr const char* kAddr = "127.0.0.9";
constexpr int kRuns = 5;
// Sizes from this one on vary more from run to run (the page cache's writeback): more rounds.
constexpr int kLargeMb = 1000;
constexpr int kLargeRuns = 9;
constexpr int kIdleSeconds = 60;

struct Sample {
  double seconds = 0;
  double cpu_seconds = 0;
  long peak_rss_kb = 0;
  bool ok = false;
};

Sample runProcess(const std::vector<std::string>& argv) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  Sample s;
  s.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  s.cpu_seconds =
      ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  s.peak_rss_kb = ru.ru_maxrss;
  s.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return s;
}

}  // namespace

// The file phase's flush, timed in the child: the program's code calls fdatasync and fsync through
// these, which this executable defines in place of the C library's.
namespace {
double g_flush_seconds = 0;
template <typename Call>
int timedFlush(Call call) {
  const auto start = std::chrono::steady_clock::now();
  const int rc = call();
  g_flush_seconds +=
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return rc;
}
}  // namespace
extern "C" int fdatasync(int fd) {
  return timedFlush([fd] { return static_cast<int>(syscall(SYS_fdatasync, fd)); });
}
extern "C" int fsync(int fd) {
  return timedFlush([fd] { return static_cast<int>(syscall(SYS_fsync, fd)); });
}

namespace {

// ---- the child side: one measured action of ours ------------------------------------------------

int child(const std::string& action, const std::string& kh, const std::string& remote,
          const std::string& local) {
  net::ignoreBrokenPipe();
  ssh_init();
  auto c = controller::connectToWLC(testing::loop(), kAddr, testing::kUser, testing::kPassword,
                                    {kh, {}});
  if (!c.ok()) {
    std::fprintf(stderr, "%s\n", c.error().text.c_str());
    return 1;
  }
  std::ostringstream out;
  if (action == "login") {
    auto ch = c.value().openSession();
    return ch.ok() && ch.value().runPlain("more flash:/" + remote).ok() ? 0 : 1;
  }
  if (action == "idle" || action == "idle-status") {
    // CPU of the idle connection alone: from after the login to before the next command. With
    // "idle-status", the wait is the trace wait as a terminal shows it: a countdown once a second
    // (written to /dev/null here).
    std::ofstream terminal("/dev/null");
    StatusLine status(terminal, action == "idle-status");
    LoopSleeper sleeper(testing::loop(), &status);
    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    sleeper.waitForTrace(kIdleSeconds, kIdleSeconds - 15);
    getrusage(RUSAGE_SELF, &after);
    auto cpu = [](const rusage& r) {
      return r.ru_utime.tv_sec + r.ru_stime.tv_sec +
             (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
    };
    auto ch = c.value().openSession();
    const bool alive = ch.ok() && ch.value().runPlain("more flash:/" + remote).ok();
    testing::writeFile(local, std::to_string(cpu(after) - cpu(before)));
    return alive ? 0 : 1;
  }
  if (action == "fetch") {
    // The program's own download code, into /dev/null as OpenSSH's side writes there.
    return tracefile::downloadFileTo(c.value(), remote, "/dev/null", out) ==
                   tracefile::Download::kAppended
               ? 0
               : 1;
  }
  // The program's own file phase: the trace appended to ./<remote> as it arrives; the seconds of
  // its flush go to <local>.flush.
  if (chdir(local.c_str()) != 0) return 1;
  const bool appended =
      tracefile::downloadFile(c.value(), remote, out) == tracefile::Download::kAppended;
  testing::writeFile(local + ".flush", std::to_string(g_flush_seconds));
  return appended ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::strcmp(argv[1], "--child") == 0)
    return child(argv[2], argv[3], argv[4], argv[5]);
  net::ignoreBrokenPipe();
  std::vector<int> sizes_mb;
  for (int i = 1; i < argc; ++i) sizes_mb.push_back(std::atoi(argv[i]));
  if (sizes_mb.empty()) sizes_mb = {1, 50, 200, kLargeMb};

  testing::TestSshd sshd(kAddr, {"ClientAliveInterval 5"});
  const std::string kh = sshd.knownHosts();
  const std::string askpass = sshd.dir() + "/askpass";
  testing::writeFile(askpass, std::string("#!/bin/sh\necho '") + testing::kPassword + "'\n");
  testing::run("chmod 755 " + askpass);
  const std::string self = "/proc/self/exe";
  char exe[4096] = {};
  if (readlink(self.c_str(), exe, sizeof exe - 1) <= 0) return 1;
  const std::string local = sshd.dir() + "/local";
  const std::string local_dir = sshd.dir() + "/appended";  // the file phase's working directory
  testing::run("mkdir -p " + local_dir);

  // WLCTRACE_BENCH_WRAP: a command that our side runs under (a profiler, strace -c); then only the
  // transfers are measured, once each.
  const char* wrap = std::getenv("WLCTRACE_BENCH_WRAP");
  // The seconds of our last file phase's flush, which OpenSSH's >> does not pay.
  const std::string flushes = local_dir + ".flush";
  auto ours = [&](const std::string& action, const std::string& remote) {
    std::vector<std::string> argv{exe, "--child", action,
                                  kh,  remote,    action == "file-phase" ? local_dir : local};
    if (wrap != nullptr)
      argv.insert(argv.begin(), {"/bin/sh", "-c", std::string(wrap) + " \"$@\"", "-"});
    return runProcess(argv);
  };
  // `after`: shell commands run once ssh has ended, within the timed run.
  auto openssh = [&](const std::string& remote_cmd, const std::string& redirect,
                     const std::string& after = "") {
    return runProcess({"/bin/sh", "-c",
                       std::string(after.empty() ? "exec " : "") + "env SSH_ASKPASS=" + askpass +
                           " SSH_ASKPASS_REQUIRE=force ssh -q -F none"
                           // The cipher the program negotiates first: both sides do the same work.
                           " -c aes128-gcm@openssh.com -o UserKnownHostsFile=" +
                           kh + " -o PubkeyAuthentication=no " + testing::kUser + "@" + kAddr +
                           " '" + remote_cmd + "' " + redirect + after});
  };
  // OpenSSH's side of the file phase makes the program's promise too: the file's data on the disk
  // (fdatasync, as sync -d does) and, for the new file, its folder (fsync); the seconds it takes go
  // to <local>.flush.
  const std::string ssh_flushes = local + ".flush";
  const std::string ssh_flush = " && s=$(date +%s%N) && sync -d " + local + " && sync " +
                                sshd.dir() + " && echo $(( $(date +%s%N) - s )) > " + ssh_flushes;

  std::printf("%-30s %7s %11s %11s %7s %9s %9s %9s %9s %9s %8s %8s %9s\n", "measure", "MB", "ours",
              "OpenSSH", "ratio", "ours RSS", "ssh RSS", "RSS/MB", "ours CPU", "ssh CPU", "flush",
              "ssh flush", "w/o flush");
  for (int mb : sizes_mb) {
    const std::string name = "big" + std::to_string(mb);
    testing::run("head -c " + std::to_string(mb) + "M /dev/urandom > " + sshd.flash() + "/" + name);
    const double size_mb = mb;
    const int runs = wrap != nullptr ? 1 : mb >= kLargeMb ? kLargeRuns : kRuns;
    for (const char* action : {"fetch", "file-phase"}) {
      const bool append = std::strcmp(action, "file-phase") == 0;
      std::vector<double> a_rate, b_rate, a_cpu, b_cpu, a_flush, b_flush, a_bare, b_bare;
      long a_rss = 0, b_rss = 0;
      for (int i = 0; i < runs; ++i) {
        // Both sides start alike: every earlier output file removed (its pages just freed, so
        // neither side writes into memory the other has had longer to leave), and no dirty pages
        // left to write back (sync, untimed).
        unlink((local_dir + "/" + name).c_str());
        unlink(local.c_str());
        unlink(flushes.c_str());
        testing::run("sync");
        const Sample a = ours(action, name);
        const double flush = std::atof(testing::readFile(flushes).c_str());
        unlink((local_dir + "/" + name).c_str());
        unlink(local.c_str());
        testing::run("sync");
        unlink(ssh_flushes.c_str());
        const Sample b = openssh("more flash:/" + name, append ? ">> " + local : "> /dev/null",
                                 append ? ssh_flush : "");
        const double b_flushed =
            append ? std::atof(testing::readFile(ssh_flushes).c_str()) / 1e9 : 0.0;
        if (!a.ok || !b.ok) {
          std::fprintf(stderr, "%s failed (ours %d, ssh %d)\n", action, a.ok, b.ok);
          return 1;
        }
        a_rate.push_back(size_mb / a.seconds);
        b_rate.push_back(size_mb / b.seconds);
        a_cpu.push_back(a.cpu_seconds / size_mb);
        b_cpu.push_back(b.cpu_seconds / size_mb);
        a_flush.push_back(flush);
        b_flush.push_back(b_flushed);
        a_bare.push_back(size_mb / (a.seconds - flush));
        b_bare.push_back(size_mb / (b.seconds - b_flushed));
        a_rss = std::max(a_rss, a.peak_rss_kb);
        b_rss = std::max(b_rss, b.peak_rss_kb);
      }
      const double oa = median(a_rate), ob = median(b_rate);
      std::printf(
          "%-30s %7d %8.1f MB/s %6.1f MB/s %6.2f %7.1f MB %7.1f MB %9.2f %6.4f s/MB %6.4f s/MB "
          "%6.3f s %6.3f s %9.2f\n",
          append ? "file phase (download+append)" : "fetch (to /dev/null)", mb, oa, ob, oa / ob,
          a_rss / 1024.0, b_rss / 1024.0, a_rss / 1024.0 / size_mb, median(a_cpu), median(b_cpu),
          median(a_flush), median(b_flush), median(a_bare) / median(b_bare));
      if (runs > kRuns) {
        std::printf("%-30s %7s ours %s MB/s, OpenSSH %s MB/s (min/median/max of %d)\n", "", "",
                    spread(a_rate, 0).c_str(), spread(b_rate, 0).c_str(), runs);
      }
    }
    unlink((sshd.flash() + "/" + name).c_str());
  }
  unlink(local.c_str());

  if (wrap != nullptr) return 0;
  std::vector<double> a_login, b_login;
  for (int i = 0; i < 2 * kRuns; ++i) {
    a_login.push_back(ours("login", "none").seconds);
    b_login.push_back(openssh("more flash:/none", "> /dev/null").seconds);
  }
  const double la = median(a_login), lb = median(b_login);
  std::printf("%-30s %7s %9.3f s %9.3f s %6.2f\n", "login + one command", "-", la, lb, la / lb);

  bool alive = true;
  for (const char* action : {"idle", "idle-status"}) {
    const Sample idle = ours(action, "none");
    const double idle_cpu = std::atof(testing::readFile(local).c_str());
    unlink(local.c_str());
    alive = alive && idle.ok;
    std::printf("%-30s %7s %9.4f s   (connection %s; sshd keepalive every 5 s)\n",
                ((std::string(action) == "idle" ? "idle CPU over " : "idle CPU, status line, ") +
                 std::to_string(kIdleSeconds) + " s")
                    .c_str(),
                "-", idle_cpu, idle.ok ? "alive after it" : "LOST");
  }
  std::printf(
      "medians of %d alternating runs (%d from %d MB on; login: %d), each after an untimed sync; "
      "MB = 2^20 bytes; ratio = ours / OpenSSH in MB/s, higher is better (the file phase: both "
      "sides put the file's data and the new file's folder on the disk, ours with fdatasync and "
      "fsync, OpenSSH's >> followed by sync -d FILE and sync FOLDER); CPU = user + system seconds "
      "per MB; flush, ssh flush = each side's seconds of that; w/o flush = ours / OpenSSH in MB/s "
      "with each side's flush left out, higher is better; login + one command: seconds, "
      "ratio = ours / OpenSSH, lower is better; both sides use aes128-gcm@openssh.com\n",
      kRuns, kLargeRuns, kLargeMb, 2 * kRuns);
  return alive ? 0 : 1;
}
