// A run of many controllers with several clients each, as one program: 50 stand-in controllers on
// 50 loopback addresses (an sshd for each 16 of them), 4 clients each. Measures the CPU while
// every trace waits, the peak RSS, threads and descriptors, the file phase of 200 traces against
// one controller's file phase times 50, how many downloads at once across the run pay, and whether
// a silent controller delays the others. The run is this binary re-executed (the program's own
// cycles, through the same code as the program), so that its RSS and CPU are its own.
//
// Then a campus of 500 controllers x 4 clients from a targets file (at 127.0.1.1-250 and
// 127.0.2.1-250), run by the program itself: how long all logins take to begin, the CPU, threads,
// descriptors and RSS while every trace waits, the file phase of 2,000 traces, and the threads and
// descriptors once a reload has removed 250 controllers and added them back.
//
//   fleet_bench [TRACE_MB]   default: 1
//   fleet_bench campus       the campus alone
#include <arpa/inet.h>
#include <libssh/libssh.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/several.h"
#include "platform/interrupt.h"
#include "platform/net.h"
#include "support/test_sshd.h"

namespace {

using namespace wlctrace;
using Clock = std::chrono::steady_clock;

constexpr int kControllers = 50;
constexpr const char* kSilent = "127.0.0.150";  // accepts TCP, never answers
const std::vector<std::string> kMacs{"aaaa.bbbb.0001", "aaaa.bbbb.0002", "aaaa.bbbb.0003",
                                     "aaaa.bbbb.0004"};

std::string address(int i) { return "127.0.0." + std::to_string(100 + i); }

// ---- the child: the run itself
// --------------------------------------------------------------------

int child(int argc, char** argv) {
  // child AT_ONCE MONITOR KNOWN_HOSTS OUT ADDRESS...
  installInterruptHook();  // as the program does: its thread counts
  net::ignoreBrokenPipe();
  ssh_init();
  SeveralControllers run;
  run.downloads_at_once = static_cast<size_t>(std::stoul(argv[2]));
  run.answers.user = testing::kUser;
  run.answers.password = testing::kPassword;
  run.answers.filename = "t.txt";
  run.answers.monitorTime = std::stoll(argv[3]);
  run.options.known_hosts = argv[4];
  std::ofstream out(argv[5]);
  Roster roster;
  std::vector<Listed> list;
  for (int i = 6; i < argc; ++i) {
    list.push_back({argv[i], clientTraces(run.answers.filename, argv[i], true, kMacs)});
  }
  (void)roster.set(list);
  run.roster = &roster;
  run.iterations = 1;
  const bool ok = runControllers(run, out, nullptr);
  ssh_finalize();
  return ok ? 0 : 1;
}

// ---- the parent: measures
// --------------------------------------------------------------------------

struct Run {
  pid_t pid = -1;
  Clock::time_point start;
  std::string out;
};

Run start(const std::string& self, int at_once, int monitor, const std::string& kh,
          const std::string& dir, const std::vector<std::string>& controllers) {
  Run r;
  r.out = dir + "/out";
  std::vector<std::string> argv{self, "child", std::to_string(at_once), std::to_string(monitor),
                                kh,   r.out};
  argv.insert(argv.end(), controllers.begin(), controllers.end());
  r.start = Clock::now();
  r.pid = fork();
  if (r.pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(127);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  return r;
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Waits (up to `limit`) until the run's output holds `what` `n` times; when it did.
std::optional<Clock::time_point> waitLines(const Run& r, const std::string& what, size_t n,
                                           std::chrono::seconds limit) {
  const auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    if (count(testing::readFile(r.out), what) >= n) return Clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

// CPU time of all the process's threads, from the scheduler's nanosecond counts.
double cpuSeconds(pid_t pid) {
  const std::string tasks =
      testing::capture("cat /proc/" + std::to_string(pid) + "/task/*/schedstat 2>/dev/null");
  std::istringstream lines(tasks);
  double ns = 0;
  for (std::string line; std::getline(lines, line);)
    ns += std::stod(line.substr(0, line.find(' ')));
  return ns / 1e9;
}

int entries(const std::string& folder) {
  return std::stoi(testing::capture("ls " + folder + " | wc -l"));
}

struct Ended {
  Clock::time_point at;
  long peak_rss_kb = 0;
  int status = -1;
};

Ended finish(const Run& r) {
  int status = 0;
  rusage ru{};
  wait4(r.pid, &status, 0, &ru);
  return {Clock::now(), ru.ru_maxrss, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

double secondsBetween(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// The local file of controller `w`'s client `mac`.
std::string localOf(const std::string& dir, const std::string& w, const std::string& mac) {
  std::string m;
  for (char c : mac) {
    if (c != '.') m += c;
  }
  return dir + "/t-" + w + "-" + m + ".txt";
}

// Every local file of the run holds the trace, byte for byte.
bool everyByteRight(const std::string& dir, const std::vector<std::string>& controllers,
                    const std::string& trace) {
  bool right = true;
  for (const std::string& w : controllers) {
    for (const std::string& mac : kMacs) {
      const std::string name = localOf(dir, w, mac);
      const std::string got = testing::readFile(name);
      if (got != trace) {
        std::fprintf(stderr, "wrong or missing: %s (%zu bytes of %zu: %s)\n", name.c_str(),
                     got.size(), trace.size(), got.substr(0, 40).c_str());
        right = false;
      }
    }
  }
  return right;
}

long rssKb(pid_t pid) {
  const std::string status = testing::readFile("/proc/" + std::to_string(pid) + "/status");
  const size_t at = status.find("VmRSS:");
  return at == std::string::npos ? 0 : std::stol(status.substr(at + 6));
}

// ---- the campus: 500 controllers from a targets file, the program itself
// ------------------------------------------------------

// A targets file's line: the controller and the 4 clients.
std::string targetLine(const std::string& controller) {
  std::string line = controller;
  for (const std::string& mac : kMacs) line += " " + mac;
  return line + "\n";
}

int campus(int kCampus) {
  // Every trace waits at once only if the last login begins before the first wait ends.
  constexpr int kPerSshd = 16;
  const int kMonitor = 60 + kCampus * 2 / 5;
  std::vector<std::string> controllers;
  for (int i = 0; i < kCampus; ++i) {
    controllers.push_back("127.0." + std::to_string(1 + i / 250) + "." +
                          std::to_string(1 + i % 250));
  }
  std::vector<std::unique_ptr<testing::TestSshd>> servers;
  for (int first = 0; first < kCampus; first += kPerSshd) {
    std::vector<std::string> extra{"MaxStartups 1000", "MaxSessions 10"};
    for (int i = first + 1; i < std::min(first + kPerSshd, kCampus); ++i) {
      extra.push_back("ListenAddress " + controllers[static_cast<size_t>(i)] + ":22");
    }
    servers.push_back(
        std::make_unique<testing::TestSshd>(controllers[static_cast<size_t>(first)], extra));
  }
  const testing::ScratchDir scratch("wlctrace-campus");
  const std::string dir = scratch.path();
  std::string trace;
  for (int i = 0; trace.size() < 100000; ++i) {
    trace += "trace line " + std::to_string(i) + " of the client's debug output\n";
  }
  std::string list, all;
  for (int i = 0; i < kCampus; ++i) {
    const testing::TestSshd& sshd = *servers[static_cast<size_t>(i / kPerSshd)];
    for (const char* type : {"ed25519", "ecdsa"}) {
      list += controllers[static_cast<size_t>(i)] + " " + sshd.publicKey(type) + "\n";
    }
    all += targetLine(controllers[static_cast<size_t>(i)]);
  }
  for (const auto& sshd : servers) {
    testing::writeFile(sshd->dir() + "/next-trace", trace);
    testing::writeFile(sshd->dir() + "/flash-per-address", "");
  }
  testing::writeFile(dir + "/known_hosts", list);
  testing::writeFile(dir + "/pw", std::string(testing::kPassword) + "\n");
  chmod((dir + "/pw").c_str(), 0600);
  testing::writeFile(dir + "/targets.txt", all);
  std::printf(
      "%d controllers x %zu clients from a targets file, traces of 100 kB, monitor time %d s\n",
      kCampus, kMacs.size(), kMonitor);

  Run r;
  r.out = dir + "/out";
  r.start = Clock::now();
  r.pid = testing::startProgram(
      dir, {WLCTRACE_BINARY, "--known-hosts", "known_hosts", "--user", testing::kUser,
            "--password-file", "pw", "--targets", "targets.txt", "--file", "t.txt",
            "--monitor-time", std::to_string(kMonitor)});
  const std::string waiting = "Waiting for " + std::to_string(kMonitor) + " seconds";
  // The limits are generous: on a small machine the stand-ins' shells, not the program, take the
  // time.
  const auto started = waitLines(r, waiting, kCampus, std::chrono::seconds(600));
  if (!started) {
    std::fprintf(stderr, "the traces did not all start:\n%s", testing::readFile(r.out).c_str());
    kill(r.pid, SIGTERM);
    finish(r);
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const std::string proc = "/proc/" + std::to_string(r.pid);
  const double cpu0 = cpuSeconds(r.pid);
  const int threads = entries(proc + "/task"), fds = entries(proc + "/fd");
  const long rss = rssKb(r.pid);
  constexpr int kSampled = 20;
  std::this_thread::sleep_for(std::chrono::seconds(kSampled));
  const double cpu1 = cpuSeconds(r.pid);
  std::printf("every controller's trace began after %.1f s\n", secondsBetween(r.start, *started));
  std::printf(
      "all %d waiting: CPU %.4f s in %d s (%.4f %% of one core); %d threads, %d descriptors, RSS "
      "%.1f MB\n",
      kCampus * 4, cpu1 - cpu0, kSampled, (cpu1 - cpu0) / kSampled * 100, threads, fds,
      rss / 1024.0);

  // Half the campus leaves while its traces are recorded: they are saved all the same.
  std::string half;
  for (int i = 0; i < kCampus / 2; ++i) {
    half += targetLine(controllers[static_cast<size_t>(i)]);
  }
  testing::writeFile(dir + "/targets.txt", half);
  // The reload's line, once half the campus is `how` ("removed", "added").
  const auto reloaded = [&](const std::string& how) {
    return waitLines(r,
                     "Targets reloaded from targets.txt: " + std::to_string(kCampus / 2) +
                         " controllers " + how + ", " + std::to_string(kCampus * 2) + " clients " +
                         how,
                     1, std::chrono::seconds(120))
        .has_value();
  };
  const bool removed = reloaded("removed");
  const auto first = waitLines(r, "Downloading trace file", 1, std::chrono::seconds(600));
  // Every pair's file holds whole traces, at least one (those that stayed may save a second one
  // before the last of the others saves its first): the file phase ends with the last first one.
  // The wait looks at the files' sizes only; they are read once it is over.
  const auto all_there = [&] {
    for (const std::string& w : controllers) {
      for (const std::string& mac : kMacs) {
        struct stat st {};
        if (stat(localOf(dir, w, mac).c_str(), &st) != 0 || st.st_size == 0) return false;
      }
    }
    return true;
  };
  std::optional<Clock::time_point> saved;
  for (int i = 0; i < 2400 && !saved; ++i) {
    if (all_there()) {
      saved = Clock::now();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
  }
  bool right = first && saved;
  for (const std::string& w : controllers) {
    for (const std::string& mac : kMacs) {
      const std::string got = right ? testing::readFile(localOf(dir, w, mac)) : std::string();
      for (size_t at = 0; at < got.size(); at += trace.size()) {
        right = right && got.compare(at, trace.size(), trace) == 0;
      }
    }
  }
  if (first && saved) {
    std::printf(
        "file phase of %d traces (first download to the last append): %.1f s; every byte "
        "right: %s\n",
        kCampus * 4, secondsBetween(*first, *saved), right ? "yes" : "NO");
  }
  // The removed half's cycles end at their next iteration; then they come back.
  int fewer = threads;
  for (int i = 0; i < 600 && fewer > threads - kCampus / 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    fewer = entries(proc + "/task");
  }
  testing::writeFile(dir + "/targets.txt", all);
  const bool added = reloaded("added");
  const bool again = waitLines(r, waiting, kCampus * 2, std::chrono::seconds(600)).has_value();
  // Once every cycle waits again (those that stayed may be in a file phase meanwhile), the threads
  // and descriptors are what they were: a leak would stay.
  int threads_after = 0, fds_after = 0;
  for (int i = 0; i < 120; ++i) {
    threads_after = entries(proc + "/task");
    fds_after = entries(proc + "/fd");
    if (threads_after == threads && fds_after == fds) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  std::printf(
      "reload removing %d (%s): %d threads once their cycles ended; added back (%s): %d threads, "
      "%d descriptors, as before: %s\n",
      kCampus / 2, removed ? "taken" : "NOT TAKEN", fewer, added ? "taken" : "NOT TAKEN",
      threads_after, fds_after,
      again && threads_after == threads && fds_after == fds ? "yes" : "NO");
  kill(r.pid, SIGTERM);
  const Ended e = finish(r);
  std::printf("peak RSS of the whole run: %.1f MB\n", e.peak_rss_kb / 1024.0);
  return right && removed && added && again && threads_after == threads && fds_after == fds ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "child") return child(argc, argv);
  if (argc >= 2 && std::string(argv[1]) == "campus")
    return campus(argc >= 3 ? std::atoi(argv[2]) : 500);
  const int trace_mb = argc >= 2 ? std::atoi(argv[1]) : 1;
  const std::string self = "/proc/" + std::to_string(getpid()) + "/exe";

  // sshd listens on at most 16 addresses: one sshd for each 16 controllers.
  constexpr int kPerSshd = 16;
  std::vector<std::string> controllers;
  std::vector<std::unique_ptr<testing::TestSshd>> servers;
  for (int first = 0; first < kControllers; first += kPerSshd) {
    std::vector<std::string> extra{"MaxStartups 1000", "MaxSessions 10"};
    for (int i = first + 1; i < std::min(first + kPerSshd, kControllers); ++i) {
      extra.push_back("ListenAddress " + address(i) + ":22");
    }
    servers.push_back(std::make_unique<testing::TestSshd>(address(first), extra));
  }
  for (int i = 0; i < kControllers; ++i) controllers.push_back(address(i));
  const testing::ScratchDir scratch("wlctrace-fleet");
  const std::string dir = scratch.path();
  std::string trace;
  for (int i = 0; trace.size() < static_cast<size_t>(trace_mb) * 1000000; ++i) {
    trace += "trace line " + std::to_string(i) + " of the client's debug output\n";
  }
  std::string list;
  for (int i = 0; i < kControllers; ++i) {
    const testing::TestSshd& sshd = *servers[static_cast<size_t>(i / kPerSshd)];
    for (const char* type : {"ed25519", "ecdsa"}) {
      list += controllers[static_cast<size_t>(i)] + " " + sshd.publicKey(type) + "\n";
    }
  }
  for (const auto& sshd : servers) {
    testing::writeFile(sshd->dir() + "/next-trace", trace);
    testing::writeFile(sshd->dir() + "/flash-per-address", "");
  }
  const std::string kh = dir + "/known_hosts";
  testing::writeFile(kh, list);
  const auto clean = [&] {
    testing::run("rm -f " + dir + "/t-* " + dir + "/out");
    for (const auto& sshd : servers) testing::run("rm -rf " + sshd->flash() + "/*");
  };
  std::printf("%d controllers x %zu clients, traces of %d MB, %u CPUs\n", kControllers,
              kMacs.size(), trace_mb, std::thread::hardware_concurrency());

  // 1. Every trace waiting at once: CPU, threads, descriptors; then the file phase and the RSS.
  {
    clean();
    const Run r = start(self, static_cast<int>(kDownloadsAtOnce), 60, kh, dir, controllers);
    const auto waiting =
        waitLines(r, "Waiting for 60 seconds", kControllers, std::chrono::seconds(60));
    if (!waiting) {
      std::fprintf(stderr, "the traces did not all start:\n%s", testing::readFile(r.out).c_str());
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double cpu0 = cpuSeconds(r.pid);
    const int threads = entries("/proc/" + std::to_string(r.pid) + "/task");
    const int fds = entries("/proc/" + std::to_string(r.pid) + "/fd");
    constexpr int kSampled = 40;
    std::this_thread::sleep_for(std::chrono::seconds(kSampled));
    const double cpu1 = cpuSeconds(r.pid);
    const auto file_start = waitLines(r, "Downloading trace file", 1, std::chrono::seconds(120));
    const Ended e = finish(r);
    const bool right = e.status == 0 && everyByteRight(dir, controllers, trace);
    std::printf(
        "all %d waiting: CPU %.4f s in %d s (%.4f %% of one core); %d threads, %d "
        "descriptors\n",
        kControllers * 4, cpu1 - cpu0, kSampled, (cpu1 - cpu0) / kSampled * 100, threads, fds);
    std::printf("whole run: peak RSS %.1f MB, exit status %d, every byte right: %s\n",
                e.peak_rss_kb / 1024.0, e.status, right ? "yes" : "NO");
    if (file_start) {
      std::printf("file phase of %d traces (first download to the end): %.2f s\n", kControllers * 4,
                  secondsBetween(*file_start, e.at));
    }
  }

  // 2. One controller's file phase of 4 traces, times 50.
  {
    clean();
    const Run r = start(self, static_cast<int>(kDownloadsAtOnce), -15, kh, dir, {controllers[0]});
    const auto file_start = waitLines(r, "Downloading trace file", 1, std::chrono::seconds(60));
    const Ended e = finish(r);
    const bool right = e.status == 0 && everyByteRight(dir, {controllers[0]}, trace);
    if (file_start) {
      const double one = secondsBetween(*file_start, e.at);
      std::printf("one controller's file phase of 4 traces: %.3f s; x %d = %.2f s (right: %s)\n",
                  one, kControllers, one * kControllers, right ? "yes" : "NO");
    }
  }

  // 3. Downloads at once across the run: the file phase of 200 traces and the peak RSS.
  std::printf("downloads at once | file phase of %d traces | peak RSS\n", kControllers * 4);
  for (const int at_once : {2, 4, 8, 16, 32, 64, 200}) {
    clean();
    const Run r = start(self, at_once, -15, kh, dir, controllers);
    const auto file_start = waitLines(r, "Downloading trace file", 1, std::chrono::seconds(60));
    const Ended e = finish(r);
    const bool right = e.status == 0 && everyByteRight(dir, controllers, trace);
    if (file_start) {
      std::printf("%17d | %.2f s%s | %.1f MB\n", at_once, secondsBetween(*file_start, e.at),
                  right ? "" : " (WRONG BYTES)", e.peak_rss_kb / 1024.0);
    }
  }

  // 4. One more controller that accepts the connection and never answers: the others' iterations
  // end as without it.
  {
    const int silent = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(22);
    inet_pton(AF_INET, kSilent, &sa.sin_addr);
    const int one = 1;
    setsockopt(silent, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(silent, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(silent, 16) != 0) {
      std::fprintf(stderr, "cannot listen on %s:22\n", kSilent);
      return 1;
    }
    double seconds[2] = {};
    for (int with_silent = 0; with_silent < 2; ++with_silent) {
      clean();
      std::vector<std::string> all = controllers;
      if (with_silent) all.insert(all.begin(), kSilent);
      const Run r = start(self, static_cast<int>(kDownloadsAtOnce), -15, kh, dir, all);
      const auto done = waitLines(r, "Iteration 1 done.", kControllers, std::chrono::seconds(120));
      seconds[with_silent] = done ? secondsBetween(r.start, *done) : -1;
      kill(r.pid, SIGTERM);  // the silent one's login would wait for its limit
      finish(r);
    }
    close(silent);
    std::printf(
        "the %d answering controllers' iterations ended after %.2f s alone, %.2f s beside "
        "a silent one\n",
        kControllers, seconds[0], seconds[1]);
  }
  return campus(500);
}
