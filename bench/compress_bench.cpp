// Compression of closed segments: its CPU seconds per GB of a trace-like text and the ratio it
// reaches (beside gzip -6's), and whether a 1 GB segment compressed at the lowest priority slows
// 4 downloads running at the same time, measured against the same downloads alone, alternately.
//
//   compress_bench [RUNS]   default: 5
#include <libssh/libssh.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/spread.h"
#include "controller/connection.h"
#include "platform/folder.h"
#include "platform/net.h"
#include "support/test_sshd.h"
#include "tracefile/compress.h"
#include "tracefile/trace_file.h"

namespace {

using namespace wlctrace;
using bench::spread;
// Loopback, so no real network limits the downloads.
constexpr const char* kAddr = "127.0.0.10";
constexpr int kDownloads = 4;
// Per file: a round moves 4 * 200 = 800 MiB, and the disk holds both the served files and their
// copies.
constexpr int kDownloadMb = 200;

// User plus system time of the calling thread alone, in seconds. Work done on another thread or in
// a child process is not counted, so both readings must come from the thread that compresses.
double threadCpu() {
  rusage ru{};
  getrusage(RUSAGE_THREAD, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec +
         (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// A controller's debug trace, as far as a compressor can tell: time stamps, process names, MACs,
// state-machine lines and counters, varying as a client roams.
void writeTraceLike(const std::string& path, uint64_t bytes) {
  // The fixed seed gives the same text on every run, so ratios from different runs can be
  // compared.
  std::mt19937_64 rng(42);
  // Each takes the same arguments: a process id, the client, the BSSID, two numbers, the AP, a
  // count.
  static const char* kEvents[] = {
      "[client-orch-sm] [%u]: (note): MAC: %s  Association received. BSSID %s, WLAN corp-%u, "
      "Slot %u AP %s, ap-name-%u",
      "[client-auth] [%u]: (info): MAC: %s  Client auth-interface state transition: "
      "S_AUTHIF_L2_WEBAUTH_DONE -> S_AUTHIF_L2_DOT1X_PENDING %s vlan %u slot %u %s %u",
      "[dot1x] [%u]: (info): [%s:capwap_90000005] EAPOL packet sent to client %s length %u "
      "key-replay %u %s %u",
      "[client-iplearn] [%u]: (note): MAC: %s  Client IP learn successful. Method: DHCP %s IP: "
      "10.%u.%u.%s %u",
      "[radius] [%u]: (info): RADIUS: Received from client %s %s id 1812/%u %u 10.0.0.5:0, "
      "Access-Accept, AP %s len %u",
  };
  std::ofstream out(path, std::ios::binary);
  std::string mac = "aabb.ccdd.eeff", bssid = "0c75.bd2e.4c0f";
  char line[512];
  uint64_t written = 0;
  // The size is tested before each line, so the file can pass `bytes` by part of the last line.
  for (uint64_t n = 0; written < bytes; ++n) {
    const uint64_t r = rng();
    const unsigned ms = static_cast<unsigned>(n * 37 % 1000000);
    int len = std::snprintf(
        line, sizeof line,
        "2026/12/17 13:%02u:%02u.%06u {wncd_x_R0-%u}{1}: ", static_cast<unsigned>(n / 600000 % 60),
        static_cast<unsigned>(n / 10000 % 60), ms, static_cast<unsigned>(r % 4));
    // One argument list serves all the formats, so a new event must take the same types in the
    // same order. The numbers come from separate bits of `r` and so vary independently of each
    // other.
    len += std::snprintf(line + len, sizeof line - len, kEvents[r % 5],
                         static_cast<unsigned>(r >> 8 & 0xffff), mac.c_str(), bssid.c_str(),
                         static_cast<unsigned>(r >> 24 & 0xff), static_cast<unsigned>(r >> 32 & 3),
                         bssid.c_str(), static_cast<unsigned>(r >> 40 & 0x3ff));
    line[len++] = '\n';
    out.write(line, len);
    written += static_cast<uint64_t>(len);
    // Index 13 is the last digit of the BSSID, and the top four bits of `r` pick one of 16 values
    // for it, about once in 5,000 lines.
    if (r % 5000 == 0) bssid[13] = "0123456789abcdef"[r >> 60];  // roams now and then
  }
}

}  // namespace

int main(int argc, char** argv) {
  // A RUNS that is not a number reads as 0 and is raised to 1.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  net::ignoreBrokenPipe();
  ssh_init();
  testing::TestSshd sshd(kAddr);
  const std::string dir = sshd.dir() + "/segments";
  testing::run("mkdir -p " + dir);
  const std::string segment = dir + "/trace-20261217T130000Z.log";
  const uint64_t gb = uint64_t{1} << 30;
  writeTraceLike(segment, gb);
  // Gets the new segment onto the disk first, so that its writeback does not fall into the
  // timings.
  testing::run("sync");

  // 1. CPU and ratio, ours (zlib level 6) beside gzip -6.
  const double before = threadCpu();
  if (auto failure = tracefile::gzipFile(segment, segment + ".gz")) {
    std::fprintf(stderr, "%s\n", failure->text.c_str());
    return 1;
  }
  const double cpu = threadCpu() - before;
  const double ours_ratio =
      double(gb) / std::stod(testing::capture("stat -c %s " + segment + ".gz"));
  // gzip runs as a child process, which threadCpu would not see, so its wall time stands in for
  // its CPU time.
  const auto gzip_start = std::chrono::steady_clock::now();
  testing::run("gzip -6 -c " + segment + " > " + segment + ".ref.gz");
  const double gzip_s =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - gzip_start).count();
  const double gzip_ratio =
      double(gb) / std::stod(testing::capture("stat -c %s " + segment + ".ref.gz"));
  // The pipeline's exit status is cmp's, so "same" is printed only when the unpacked bytes equal
  // the segment in content and length.
  const bool same = testing::capture("gzip -dc " + segment + ".gz | cmp - " + segment +
                                     " && echo same") == "same\n";
  std::printf("%-44s %10s %10s\n", "compression of 1 GiB of trace-like text", "ours", "gzip -6");
  std::printf("%-44s %8.2f s %8.2f s\n", "CPU seconds per GiB (gzip: wall seconds)", cpu, gzip_s);
  std::printf("%-44s %10.2f %10.2f\n", "ratio (plain / compressed)", ours_ratio, gzip_ratio);
  std::printf("%-44s %10s\n", "gzip -dc gives the segment back", same ? "yes" : "NO");
  unlink((segment + ".ref.gz").c_str());

  // 2. Four downloads alone, then with the 1 GiB segment compressed at the lowest priority, in
  // turn.
  std::vector<tracefile::FileToFetch> files;
  for (int i = 0; i < kDownloads; ++i) {
    const std::string name = "d" + std::to_string(i);
    // Random bytes do not compress, so the full size has to be carried.
    testing::run("head -c " + std::to_string(kDownloadMb) + "M /dev/urandom > " + sshd.flash() +
                 "/" + name);
    files.push_back({name, dir + "/" + name + ".log"});
  }
  // Times one round in seconds, or gives -1.0 when the login fails or fewer than all files end as
  // appended. Removing the old copies, the sync and the login come before the clock starts, so
  // only the transfer is timed.
  auto download = [&]() {
    for (const auto& f : files) unlink(f.local.c_str());
    testing::run("sync");
    auto c = controller::connectToWLC(testing::loop(), kAddr, testing::kUser, testing::kPassword,
                                      {sshd.knownHosts(), {}});
    if (!c.ok()) return -1.0;
    std::ostringstream out;
    int appended = 0;
    tracefile::FetchHooks hooks;
    hooks.ended = [&](size_t, tracefile::Download how, uint64_t) {
      appended += how == tracefile::Download::kAppended;
    };
    const auto start = std::chrono::steady_clock::now();
    tracefile::downloadFiles(c.value(), files, out, hooks);
    const double s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return appended == kDownloads ? s : -1.0;
  };
  std::vector<double> alone, beside, compress_s;
  for (int i = 0; i < runs; ++i) {
    // Each pass measures both cases back to back, so a slow drift of the machine touches both
    // alike.
    alone.push_back(download());
    unlink((segment + ".gz").c_str());
    // The priority is lowered from inside this thread, since the main thread runs the downloads
    // being measured. Compression starts before download() does its sync and login, so it has a
    // head start on the timed part.
    std::thread compressor([&] {
      lowerThreadPriority();
      const auto start = std::chrono::steady_clock::now();
      (void)tracefile::gzipFile(segment, segment + ".gz");
      compress_s.push_back(
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    });
    beside.push_back(download());
    // Must come before the next pass and before compress_s is read: the thread writes to that
    // vector without a lock.
    compressor.join();
  }
  // Comparing doubles exactly works here because -1.0 is returned as a literal, never computed.
  // One failed round discards the whole comparison.
  if (std::count(alone.begin(), alone.end(), -1.0) +
      std::count(beside.begin(), beside.end(), -1.0)) {
    std::fprintf(stderr, "a download failed\n");
    return 1;
  }
  std::printf("%d downloads of %d MiB at once, seconds (min/median/max of %d, alternating):\n",
              kDownloads, kDownloadMb, runs);
  std::printf("  %-42s %s\n", "alone", spread(alone, 2).c_str());
  std::printf("  %-42s %s\n", "while 1 GiB is compressed at nice 19", spread(beside, 2).c_str());
  std::printf("  %-42s %s\n", "the compression itself, wall seconds",
              spread(compress_s, 2).c_str());
  // Needed to read the result: with idle cores, the compression need not take CPU time from the
  // downloads. 0 means the count is unknown.
  std::printf("(%u CPUs)\n", std::thread::hardware_concurrency());
  return 0;
}
