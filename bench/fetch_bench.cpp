// Fetching a large command output, and the whole file phase (download + append), against OpenSSH's
// ssh client on the same test sshd, alternating, in one run. Each client runs as a child process so
// that both peak RSS figures come from the same place (wait4's ru_maxrss).
#include <libssh/libssh.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <sstream>
#include <iostream>
#include <string>
#include <vector>

#include "controller/connection.h"
#include "platform/net.h"
#include "support/test_sshd.h"
#include "tracefile/trace_file.h"

namespace {

using namespace wlctrace;
constexpr const char* kAddr = "127.0.0.9";
constexpr int kRuns = 5;

struct Sample {
  double seconds;
  long peak_rss_kb;
  bool ok;
};

Sample inChild(const std::function<bool()>& work) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) _exit(work() ? 0 : 1);
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return {s, ru.ru_maxrss, WIFEXITED(status) && WEXITSTATUS(status) == 0};
}

Sample inShell(const std::string& command) {
  return inChild([&] {
    execl("/bin/sh", "sh", "-c", ("exec " + command).c_str(), static_cast<char*>(nullptr));
    return false;
  });
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  net::ignoreBrokenPipe();
  std::vector<int> sizes_mb;
  for (int i = 1; i < argc; ++i) sizes_mb.push_back(std::atoi(argv[i]));
  if (sizes_mb.empty()) sizes_mb.push_back(200);

  testing::TestSshd sshd(kAddr);
  const std::string kh = sshd.knownHosts();
  const std::string askpass = sshd.dir() + "/askpass";
  testing::writeFile(askpass, std::string("#!/bin/sh\necho '") + testing::kPassword + "'\n");
  testing::run("chmod 755 " + askpass);
  const std::string ssh = "env SSH_ASKPASS=" + askpass +
                          " SSH_ASKPASS_REQUIRE=force ssh -q -F none -o UserKnownHostsFile=" + kh +
                          " -o PubkeyAuthentication=no -o PreferredAuthentications=password " +
                          testing::kUser + "@" + kAddr;
  const std::string local = sshd.dir() + "/local";

  std::printf("%-22s %8s %12s %12s %7s %12s %12s\n", "measure", "size MB", "ours MB/s",
              "ssh MB/s", "ratio", "ours RSS MB", "ssh RSS MB");
  for (int mb : sizes_mb) {
    const std::string name = "big" + std::to_string(mb);
    testing::run("head -c " + std::to_string(mb) + "M /dev/urandom > " + sshd.flash() + "/" + name);
    const double bytes = mb * 1048576.0;

    auto ours = [&](bool append) {
      return inChild([&] {
        ssh_init();
        auto c = controller::connectToWLC(kAddr, testing::kUser, testing::kPassword, {kh, {}});
        if (!c.ok()) return false;
        std::ostringstream out;
        auto content = tracefile::downloadFile(c.value(), name, out);
        if (!content || content->size() != static_cast<size_t>(bytes)) return false;
        return !append || tracefile::appendToFile(local, *content, out);
      });
    };
    for (bool append : {false, true}) {
      std::vector<double> ours_rate, ssh_rate;
      long ours_rss = 0, ssh_rss = 0;
      for (int i = 0; i < kRuns; ++i) {
        unlink(local.c_str());
        const Sample a = ours(append);
        unlink(local.c_str());
        const Sample b = inShell(ssh + " 'more flash:/" + name + "' " +
                                 (append ? ">> " + local : "> /dev/null"));
        if (!a.ok || !b.ok) {
          std::fprintf(stderr, "run failed (ours %d, ssh %d)\n", a.ok, b.ok);
          return 1;
        }
        ours_rate.push_back(bytes / 1048576.0 / a.seconds);
        ssh_rate.push_back(bytes / 1048576.0 / b.seconds);
        ours_rss = std::max(ours_rss, a.peak_rss_kb);
        ssh_rss = std::max(ssh_rss, b.peak_rss_kb);
      }
      const double o = median(ours_rate), s = median(ssh_rate);
      std::printf("%-22s %8d %12.1f %12.1f %7.2f %12.1f %12.1f\n",
                  append ? "file phase (+append)" : "fetch (run combined)", mb, o, s, o / s,
                  ours_rss / 1024.0, ssh_rss / 1024.0);
    }
    unlink((sshd.flash() + "/" + name).c_str());
  }
  unlink(local.c_str());
  std::printf("median of %d alternating runs each; MB = 2^20 bytes; RSS = peak resident set\n", kRuns);
  return 0;
}
