// What the run reports: the metrics (their text, the file written whole, a run against the test
// sshd, promtool's check), systemd's notify protocol and watchdog (the program's test build, a
// datagram socket as systemd's), and JSON lines (their text, and a run's lines beside the text
// format's).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "app/backend.h"
#include "app/cycle.h"
#include "app/reporting.h"
#include "fleet/targets.h"
#include "platform/folder.h"
#include "report/json_lines.h"
#include "report/metrics.h"
#include "report/metrics_file.h"
#include "support/hook_sleeper.h"
#include "support/test_sshd.h"

namespace wlctrace {
namespace {

using namespace std::chrono_literals;
using report::Metrics;
using report::Stage;
using testing::SmallDisk;
using testing::TestSshd;

constexpr const char* kAddr = "127.0.0.53";
constexpr const char* kRefusing = "127.0.0.54";

// "name{labels}" -> value, of every sample line.
std::map<std::string, std::string> samples(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    const size_t blank = line.rfind(' ');
    out[line.substr(0, blank)] = line.substr(blank + 1);
  }
  return out;
}

// promtool's verdict on a metrics text: its output, empty when it passes.
std::string promtool(const std::string& text) {
  const testing::ScratchDir dir("wlctrace-promtool");
  testing::writeFile(dir.path() + "/m.prom", text);
  return testing::capture("promtool check metrics < " + dir.path() + "/m.prom 2>&1 || echo FAILED");
}

// A name that is not UTF-8 (a MAC or a controller with a 0xFF byte) still makes a file that
// promtool, and so a scraper, reads whole: the bad byte is U+FFFD.
TEST(MetricsText, LabelsAreUtf8WhateverTheNames) {
  Metrics m({"campus", "1.0.0", 1797512400, 300});
  m.add("wlc\xff", {{"aa\xff"
                     "bb",
                     "t-\xc3.txt"}});
  const std::string text = m.text([](const std::string&) { return 0; });
  EXPECT_NE(text.find("controller=\"wlc\xEF\xBF\xBD\",mac=\"aa\xEF\xBF\xBD"
                      "bb\""),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("\xff"), std::string::npos);
  EXPECT_EQ(promtool(text), "");
}

TEST(MetricsText, EverySeriesFromTheStartThenAsTheCyclesTell) {
  Metrics m({"campus", "1.0.0", 1797512400, 300});
  const size_t a = m.add("WLC-1", {{"aabbccddeeff", "t-a.txt"}, {"112233445566", "t-b.txt"}});
  const size_t b = m.add("wl\"c\\2", {{"not-a-mac", "t.txt"}});
  const auto bytes = [](const std::string& local) { return local.size(); };
  auto s = samples(m.text(bytes));
  const std::string pair = "{run=\"campus\",controller=\"WLC-1\",mac=\"aabbccddeeff\"}";
  const std::string odd = "{run=\"campus\",controller=\"wl\\\"c\\\\2\"";
  EXPECT_EQ(s["wlctrace_info{run=\"campus\",version=\"1.0.0\"}"], "1");
  EXPECT_EQ(s["wlctrace_start_time_seconds{run=\"campus\"}"], "1797512400");
  EXPECT_EQ(s["wlctrace_monitor_time_seconds{run=\"campus\"}"], "300");
  EXPECT_EQ(s["wlctrace_traces_saved_total" + pair], "0");
  EXPECT_EQ(s["wlctrace_last_saved_timestamp_seconds" + pair], "1797512400");
  EXPECT_EQ(s["wlctrace_failures_total" + odd + ",stage=\"delete\"}"], "0");
  EXPECT_EQ(s["wlctrace_traces_kept_on_controller" + odd + ",mac=\"not-a-mac\"}"], "0");
  EXPECT_EQ(s["wlctrace_local_bytes" + pair], "7");
  EXPECT_EQ(s.size(), 6u + 3 * 6 + 2 * 10);  // 3 pairs, 2 controllers (a series of each stage)
  EXPECT_EQ(s["wlctrace_failures_total" + odd + ",stage=\"state\"}"], "0");
  EXPECT_EQ(promtool(m.text(bytes)), "");

  const uint64_t before = m.changes();
  m.iterationStarted(a);
  m.saved(a, "t-a.txt", 1234, 1797512999);
  m.kept(a, "t-b.txt", true);
  m.heldForRoom(a, "t-b.txt");
  m.failed(a, Stage::kDownload);
  m.iterationEnded(a, true);
  m.iterationStarted(b);
  m.refused(b);
  m.failed(b, Stage::kLogin);
  m.iterationEnded(b, false);
  m.iterationEnded(b, false);
  EXPECT_GT(m.changes(), before);
  s = samples(m.text(bytes));
  EXPECT_EQ(s["wlctrace_iterations_total{run=\"campus\",controller=\"WLC-1\"}"], "1");
  EXPECT_EQ(s["wlctrace_traces_saved_total" + pair], "1");
  EXPECT_EQ(s["wlctrace_bytes_saved_total" + pair], "1234");
  EXPECT_EQ(s["wlctrace_last_saved_timestamp_seconds" + pair], "1797512999");
  EXPECT_EQ(s["wlctrace_traces_kept_on_controller{run=\"campus\",controller=\"WLC-1\",mac="
              "\"112233445566\"}"],
            "1");
  EXPECT_EQ(s["wlctrace_space_holds_total{run=\"campus\",controller=\"WLC-1\",mac="
              "\"112233445566\"}"],
            "1");
  EXPECT_EQ(s["wlctrace_space_holds_total" + pair], "0");
  EXPECT_EQ(s["wlctrace_failures_total{run=\"campus\",controller=\"WLC-1\",stage=\"download\"}"],
            "1");
  EXPECT_EQ(s["wlctrace_login_refusals_total" + odd + "}"], "1");
  EXPECT_EQ(s["wlctrace_consecutive_failed_iterations" + odd + "}"], "2");
  EXPECT_EQ(s["wlctrace_consecutive_failed_iterations{run=\"campus\",controller=\"WLC-1\"}"], "0");

  // A reload: a client joins, another leaves, a controller leaves; their series come and go.
  m.addClient(a, {"001122334455", "t-c.txt"});
  m.removeClient(a, "t-b.txt");
  m.saved(a, "t-b.txt", 99, 1797513000);  // a client gone is no longer counted
  m.remove(b);
  s = samples(m.text(bytes));
  EXPECT_EQ(s.size(), 6u + 2 * 6 + 1 * 10);
  EXPECT_EQ(s["wlctrace_traces_saved_total{run=\"campus\",controller=\"WLC-1\",mac="
              "\"001122334455\"}"],
            "0");
  EXPECT_EQ(s.count("wlctrace_login_refusals_total" + odd + "}"), 0u);
  EXPECT_EQ(promtool(m.text(bytes)), "");
  EXPECT_EQ(report::runName("/var/lib/node_exporter/wlctrace-campus.prom"), "wlctrace-campus");
}

// A restart reads the last-saved times back from the file the run before left: a client's time
// since its last trace goes on (an earlier time only; one the run before never named starts now).
TEST(MetricsText, LastSavedOutlivesARestart) {
  Metrics before({"campus", "1.0.0", 1000, 300});
  const size_t a = before.add("WLC-1", {{"aabbccddeeff", "t-a.txt"}, {"112233445566", "t-b.txt"}});
  const size_t b = before.add("wl\"c\\2\xff", {{"not-a-mac", "t.txt"}});
  before.saved(a, "t-a.txt", 10, 1500);
  before.saved(b, "t.txt", 10, 2500);  // a clock set back since
  const auto none = [](const std::string&) { return uint64_t{0}; };
  Metrics after({"campus", "1.0.0", 2000, 300});
  after.add(
      "WLC-1",
      {{"aabbccddeeff", "t-a.txt"}, {"112233445566", "t-b.txt"}, {"001122334455", "t-c.txt"}});
  after.add("wl\"c\\2\xff", {{"not-a-mac", "t.txt"}});
  after.resume(before.text(none));
  auto s = samples(after.text(none));
  const std::string ours =
      "wlctrace_last_saved_timestamp_seconds{run=\"campus\",controller=\"WLC-1\"";
  EXPECT_EQ(s[ours + ",mac=\"aabbccddeeff\"}"], "1500");
  EXPECT_EQ(s[ours + ",mac=\"112233445566\"}"], "1000");
  EXPECT_EQ(s[ours + ",mac=\"001122334455\"}"], "2000");
  EXPECT_EQ(s["wlctrace_last_saved_timestamp_seconds{run=\"campus\",controller=\"wl\\\"c\\\\2"
              "\xef\xbf\xbd\",mac=\"not-a-mac\"}"],
            "2000");
  // Another run's file (another run label) tells this one nothing.
  Metrics other({"lab", "1.0.0", 3000, 300});
  other.add("WLC-1", {{"aabbccddeeff", "t-a.txt"}});
  other.resume(before.text(none));
  EXPECT_EQ(samples(other.text(none))["wlctrace_last_saved_timestamp_seconds{run=\"lab\","
                                      "controller=\"WLC-1\",mac=\"aabbccddeeff\"}"],
            "3000");
}

// The file is replaced whole: a reader polling it meanwhile reads one version or the other, never
// a part; it is 0644 whatever the umask; the temporary name is not one a collector reads.
TEST(MetricsFileWrite, ReaderNeverSeesHalfAFile) {
  const testing::ScratchDir dir("wlctrace-metrics");
  const std::string path = dir.path() + "/m.prom";
  const std::string a(200000, 'a'), b(300000, 'b');
  ASSERT_EQ(report::writeMetrics(path, a + "\n"), std::nullopt);
  std::atomic<bool> done{false};
  int torn = 0, reads = 0;
  std::thread reader([&] {
    while (!done) {
      const std::string seen = testing::readFile(path);
      ++reads;
      if (seen != a + "\n" && seen != b + "\n") ++torn;
    }
  });
  const mode_t before = umask(077);
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(report::writeMetrics(path, (i % 2 ? a : b) + "\n"), std::nullopt);
  }
  umask(before);
  done = true;
  reader.join();
  EXPECT_EQ(torn, 0) << "of " << reads << " reads";
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(testing::capture("ls -A " + dir.path()), "m.prom\n");
}

// Two controllers' cycles against the test sshds, the metrics read after each iteration: a failed
// display keeps the trace (the kept gauge, a download failure), the next iteration saves both
// (counters, bytes, the last-saved time); the other controller's logins are refused.
TEST(MetricsRun, CountersAfterEachIteration) {
  TestSshd sshd(kAddr);
  TestSshd refusing(kRefusing);
  testing::writeFile(sshd.dir() + "/queue.more", "fail\n");
  const testing::ScratchDir cwd("wlctrace-metrics-run");
  ASSERT_EQ(chdir(cwd.path().c_str()), 0);
  const std::vector<std::string> macs{"1c2f.a261.d2d6"};
  const auto traces = clientTraces("t.txt", kAddr, true, macs);
  const auto refused_traces = clientTraces("t.txt", kRefusing, true, macs);
  const int64_t start = std::time(nullptr);
  Metrics m({"campus", "1.0.0", start, -15});
  m.add(kAddr, metricsClients(traces));
  m.add(kRefusing, metricsClients(refused_traces));
  const auto text = [&] {
    const auto bytes = report::localBytes({traces[0].local, refused_traces[0].local});
    return m.text([&](const std::string& l) { return bytes.at(l); });
  };
  const std::string ours = "{run=\"campus\",controller=\"127.0.0.53\"";
  const std::string pair = ours + ",mac=\"1c2fa261d2d6\"}";
  std::ostringstream out;
  testing::HookSleeper sleeper;
  std::vector<std::map<std::string, std::string>> after;
  sleeper.between = [&](int) { after.push_back(samples(text())); };
  {
    OperatorAnswers p{kAddr, testing::kUser, testing::kPassword, macs[0], "t.txt", -15};
    ControllerBackend backend(testing::loop(), {sshd.knownHosts(), {}}, out);
    CycleLinks links;
    links.metrics = report::CycleMetrics(&m, 0);
    EXPECT_TRUE(runCycle(p, traces, backend, sleeper, out, 3, links)) << out.str();
  }
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0]["wlctrace_iterations_total" + ours + "}"], "1");
  EXPECT_EQ(after[0]["wlctrace_failures_total" + ours + ",stage=\"download\"}"], "1");
  EXPECT_EQ(after[0]["wlctrace_traces_kept_on_controller" + pair], "1");
  EXPECT_EQ(after[0]["wlctrace_traces_saved_total" + pair], "0");
  EXPECT_EQ(after[0]["wlctrace_consecutive_failed_iterations" + ours + "}"], "1");
  EXPECT_EQ(after[0]["wlctrace_last_saved_timestamp_seconds" + pair], std::to_string(start));
  EXPECT_EQ(after[1]["wlctrace_traces_kept_on_controller" + pair], "0");
  EXPECT_EQ(after[1]["wlctrace_traces_saved_total" + pair], "2");
  EXPECT_EQ(after[1]["wlctrace_bytes_saved_total" + pair], "30");  // 2 x "trace of t.txt\n"
  EXPECT_EQ(after[1]["wlctrace_local_bytes" + pair], "30");
  EXPECT_EQ(after[1]["wlctrace_consecutive_failed_iterations" + ours + "}"], "0");
  EXPECT_GE(std::stoll(after[1]["wlctrace_last_saved_timestamp_seconds" + pair]), start);
  {
    OperatorAnswers p{kRefusing, testing::kUser, "wrong", macs[0], "t.txt", -15};
    ControllerBackend backend(testing::loop(), {refusing.knownHosts(), {}}, out);
    CycleLinks links;
    links.metrics = report::CycleMetrics(&m, 1);
    EXPECT_FALSE(runCycle(p, refused_traces, backend, sleeper, out, 2, links));
  }
  auto last = samples(text());
  const std::string theirs = "{run=\"campus\",controller=\"127.0.0.54\"";
  EXPECT_EQ(last["wlctrace_login_refusals_total" + theirs + "}"], "2");
  EXPECT_EQ(last["wlctrace_failures_total" + theirs + ",stage=\"login\"}"], "2");
  EXPECT_EQ(last["wlctrace_consecutive_failed_iterations" + theirs + "}"], "2");
  EXPECT_EQ(last["wlctrace_iterations_total" + ours + "}"], "3");
  EXPECT_EQ(promtool(text()), "");
  ASSERT_EQ(chdir("/"), 0);
}

// The shipped alerts, evaluated by promtool on a run of two controllers: one saves a trace every
// minute, the other's logins are refused and it saves nothing. Only the second one's alerts fire.
TEST(Alerts, FireForTheSilentClientAndTheRefusedLogins) {
  const testing::ScratchDir dir("wlctrace-alerts");
  const std::string rules = WLCTRACE_SOURCE_DIR "/packaging/wlctrace-alerts.yml";
  const std::string checked = testing::capture("promtool check rules " + rules + " 2>&1");
  EXPECT_NE(checked.find("SUCCESS: 7 rules found"), std::string::npos) << checked;
  testing::writeFile(dir.path() + "/test.yml", R"(rule_files: [")" + rules + R"("]
evaluation_interval: 1m
tests:
  - interval: 1m
    input_series:
      - series: 'wlctrace_monitor_time_seconds{run="campus"}'
        values: '5x20'
      - series: 'wlctrace_last_saved_timestamp_seconds{run="campus",controller="10.0.0.5",mac="aabbccddeeff"}'
        values: '0+60x20'
      - series: 'wlctrace_last_saved_timestamp_seconds{run="campus",controller="10.0.0.6",mac="112233445566"}'
        values: '0x20'
      - series: 'wlctrace_login_refusals_total{run="campus",controller="10.0.0.5"}'
        values: '0x20'
      - series: 'wlctrace_login_refusals_total{run="campus",controller="10.0.0.6"}'
        values: '0 1 1 2 2 3 3 4 4 5 5 6 6 7 7 8 8 9 9 10 10'
    alert_rule_test:
      - eval_time: 10m
        alertname: WlctraceNoTraceSaved
        exp_alerts:
          - exp_labels: {run: campus, controller: 10.0.0.6, mac: "112233445566"}
            exp_annotations:
              summary: "No trace of 112233445566 on 10.0.0.6 saved lately"
      - eval_time: 10m
        alertname: WlctraceLoginRefused
        exp_alerts:
          - exp_labels: {run: campus, controller: 10.0.0.6}
            exp_annotations:
              summary: "Logins to 10.0.0.6 refused"
      - eval_time: 1m
        alertname: WlctraceNoTraceSaved
        exp_alerts: []
)");
  const std::string tested = testing::capture(
      "cd " + dir.path() + " && promtool test rules test.yml 2>&1; echo status $?");
  EXPECT_NE(tested.find("SUCCESS"), std::string::npos) << tested;
  EXPECT_NE(tested.find("status 0"), std::string::npos) << tested;
}

// A metrics text as promtool's input series, each held for `minutes` from minute 0 (a counter at
// 0 first, as the run's first write has it); times counted from `zero` (promtool's clock starts at
// 0).
std::string inputSeries(const std::string& text, int64_t zero, int minutes) {
  std::string out;
  for (const auto& [series, value] : samples(text)) {
    const std::string name = series.substr(0, series.find('{'));
    double v = std::stod(value);
    if (name.ends_with("_timestamp_seconds") || name.ends_with("start_time_seconds") ||
        name == "node_textfile_mtime_seconds") {
      v -= static_cast<double>(zero);
    }
    std::ostringstream values;
    values << (name.ends_with("_total") ? "0 " : "") << v << 'x' << minutes;
    out += "      - series: '" + series + "'\n        values: '" + values.str() + "'\n";
  }
  return out;
}

// The /metrics page of node_exporter's textfile collector alone, reading `folder`.
std::string scrapeTextfiles(const std::string& folder) {
  const std::string listen = std::string(kAddr) + ":19100";
  const pid_t pid = testing::startProgram(
      folder + "/..", {"/usr/bin/prometheus-node-exporter", "--web.listen-address=" + listen,
                       "--collector.disable-defaults", "--collector.textfile",
                       "--collector.textfile.directory=" + folder});
  std::string page;
  testing::within(10, [&] {
    page = testing::capture("node -e \"require('http').get('http://" + listen +
                            "/metrics', r => { let d = ''; r.on('data', c => d += c);"
                            " r.on('end', () => process.stdout.write(d)); })"
                            ".on('error', () => {})\"");
    return !page.empty();
  });
  kill(pid, SIGTERM);
  testing::waitProgram(pid, 10);
  std::string ours;
  std::istringstream lines(page);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("node_textfile") || line.starts_with("wlctrace_")) ours += line + '\n';
  }
  return ours;
}

// A real run's file for a MAC with a byte that is not UTF-8: promtool reads it whole, and so does
// node_exporter's textfile collector, which exports the run's series with no scrape error.
TEST(MetricsRun, ANameThatIsNotUtf8StillReachesTheScraper) {
  TestSshd sshd(kAddr);
  const testing::ScratchDir dir("wlctrace-scrape");
  const std::string d = dir.path();
  testing::run("mkdir " + d + "/textfiles");
  testing::writeFile(d + "/pw", std::string(testing::kPassword) + "\n");
  chmod((d + "/pw").c_str(), 0600);
  const pid_t pid = testing::startProgram(
      d, {WLCTRACE_BINARY, "--known-hosts", sshd.knownHosts(), "--wlc", kAddr, "--user",
          testing::kUser, "--password-file", "pw", "--mac", "aabb.cc\xff.eeff", "--file", "t.txt",
          "--monitor-time", "-15", "--iterations", "1", "--metrics", "textfiles/campus.prom"});
  ASSERT_EQ(testing::waitProgram(pid, 60), 0) << testing::readFile(d + "/out");
  const std::string text = testing::readFile(d + "/textfiles/campus.prom");
  EXPECT_EQ(promtool(text), "");
  const auto scraped = samples(scrapeTextfiles(d + "/textfiles"));
  EXPECT_EQ(scraped.at("node_textfile_scrape_error"), "0");
  const std::string pair =
      "{controller=\"127.0.0.53\",mac=\"aabb.cc\xef\xbf\xbd.eeff\",run=\"campus\"}";
  EXPECT_EQ(scraped.at("wlctrace_traces_saved_total" + pair), "1");
  EXPECT_EQ(scraped.count("node_textfile_mtime_seconds{file=\"" + d + "/textfiles/campus.prom\"}"),
            1u);
}

// The shipped alerts on what real runs wrote, as promtool evaluates them: a wrong password, a
// failed display, a disk without room for the download and a full one, a service started four
// times, and node_exporter reading a file that has stopped changing beside one it cannot parse.
TEST(Alerts, FireOnWhatRealRunsWrote) {
  TestSshd sshd(kAddr);
  TestSshd refusing(kRefusing);
  const testing::ScratchDir dir("wlctrace-alerts-run");
  const std::string d = dir.path();
  testing::run("mkdir " + d + "/textfiles");
  testing::writeFile(d + "/pw", std::string(testing::kPassword) + "\n");
  testing::writeFile(d + "/wrong", "wrong\n");
  chmod((d + "/pw").c_str(), 0600);
  chmod((d + "/wrong").c_str(), 0600);
  const auto runIn = [&](const std::string& cwd, const TestSshd& at, const std::string& password,
                         const std::string& metrics, const std::string& file = "t.txt",
                         std::vector<std::string> more = {}) {
    std::vector<std::string> argv{WLCTRACE_BINARY,
                                  "--known-hosts",
                                  at.knownHosts(),
                                  "--wlc",
                                  at.address(),
                                  "--user",
                                  testing::kUser,
                                  "--password-file",
                                  d + "/" + password,
                                  "--mac",
                                  "1c2f.a261.d2d6",
                                  "--file",
                                  file,
                                  "--monitor-time",
                                  "-15",
                                  "--iterations",
                                  "1",
                                  "--metrics",
                                  d + "/" + metrics};
    argv.insert(argv.end(), more.begin(), more.end());
    const int status = testing::waitProgram(testing::startProgram(cwd, argv), 60);
    EXPECT_EQ(status, 1) << metrics << ": " << testing::readFile(cwd + "/out")
                         << testing::readFile(cwd + "/err");
    return testing::readFile(d + "/" + metrics);
  };
  const int64_t zero = std::time(nullptr);
  std::string series;
  series += inputSeries(runIn(d, refusing, "wrong", "textfiles/wrong.prom"), zero, 90);
  sshd.setMode("more", "fail");
  series += inputSeries(runIn(d, sshd, "pw", "display.prom"), zero, 90);
  sshd.setMode("more", "normal");
  {
    const SmallDisk disk("256k");
    ASSERT_TRUE(disk.mounted()) << "mount tmpfs needs root";
    disk.fill("filler", 160);
    const std::string room =
        runIn(disk.path(), sshd, "pw", "room.prom", "t.txt", {"--min-free", "100K"});
    EXPECT_NE(testing::readFile(disk.path("out"))
                  .find("Keeping trace file on WLC: less than 100K free on the local disk"),
              std::string::npos)
        << testing::readFile(disk.path("out"));
    const auto s = samples(room);
    const std::string pair = "{run=\"room\",controller=\"127.0.0.53\",mac=\"1c2fa261d2d6\"}";
    EXPECT_EQ(s.at("wlctrace_space_holds_total" + pair), "1");
    EXPECT_EQ(s.at("wlctrace_traces_kept_on_controller" + pair), "1");
    series += inputSeries(room, zero, 90);
    testing::run("rm -f " + disk.path("out") + " " + disk.path("err"));
    const auto free = availableBytes(disk.path("x"));
    ASSERT_TRUE(free.ok());
    disk.fill("more", free.value() / 1024);
    // Its trace file on the full disk: the run's own lines still have room to go.
    series += inputSeries(runIn(d, sshd, "pw", "full.prom", disk.path("u.txt")), zero, 90);
    EXPECT_NE(testing::readFile(d + "/out").find("Failed to write the state file:"),
              std::string::npos);
  }
  // Four starts, a second apart at least: each reads back the last-saved time of the one before.
  std::vector<std::string> starts;
  std::string last;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) std::this_thread::sleep_for(1100ms);
    last = runIn(d, refusing, "wrong", "restart.prom");
    starts.push_back(samples(last).at("wlctrace_start_time_seconds{run=\"restart\"}"));
  }
  const std::string restarted =
      "wlctrace_last_saved_timestamp_seconds{run=\"restart\","
      "controller=\"127.0.0.54\",mac=\"1c2fa261d2d6\"}";
  EXPECT_EQ(samples(last).at(restarted), starts[0]);
  for (const auto& [name, value] : samples(last)) {
    if (name.starts_with("wlctrace_start_time_seconds")) continue;
    series += inputSeries(name + " " + value + "\n", zero, 90);
  }
  series += "      - series: 'wlctrace_start_time_seconds{run=\"restart\"}'\n        values: '";
  for (int minute = 0; minute <= 90; ++minute) {
    const size_t which = std::min<size_t>(static_cast<size_t>(minute / 5), 3);
    series += std::to_string(std::stoll(starts[which]) - zero) + (minute < 90 ? " " : "'\n");
  }
  testing::writeFile(d + "/textfiles/broken.prom", "wlctrace_info{run=\n");
  series += inputSeries(scrapeTextfiles(d + "/textfiles"), zero, 90);

  const std::string rules = WLCTRACE_SOURCE_DIR "/packaging/wlctrace-alerts.yml";
  // Each alert's labels and summary.
  using Fired = std::vector<std::pair<std::string, std::string>>;
  std::ostringstream tests;
  const auto expect = [&](const std::string& at, const std::string& alert, const Fired& fired) {
    tests << "      - eval_time: " << at << "\n        alertname: " << alert
          << "\n        exp_alerts:" << (fired.empty() ? " []\n" : "\n");
    for (const auto& [labels, summary] : fired) {
      tests << "          - exp_labels: " << labels << "\n            exp_annotations: {summary: \""
            << summary << "\"}\n";
    }
  };
  const auto of = [](const std::string& run, const std::string& addr, const std::string& more) {
    return "{run: " + run + ", controller: " + addr + more + "}";
  };
  const std::string mac = ", mac: \"1c2fa261d2d6\"";
  const std::string refused = std::string("Logins to ") + kRefusing + " refused";
  expect("10m", "WlctraceLoginRefused",
         {{of("wrong", kRefusing, ""), refused}, {of("restart", kRefusing, ""), refused}});
  const auto silent = [](const std::string& addr) {
    return "No trace of 1c2fa261d2d6 on " + addr + " saved lately";
  };
  expect("10m", "WlctraceNoTraceSaved",
         {{of("wrong", kRefusing, mac), silent(kRefusing)},
          {of("display", kAddr, mac), silent(kAddr)},
          {of("room", kAddr, mac), silent(kAddr)},
          {of("full", kAddr, mac), silent(kAddr)},
          {of("restart", kRefusing, mac), silent(kRefusing)}});
  const std::string waits = std::string("A trace of 1c2fa261d2d6 waits unsaved on ") + kAddr;
  expect("50m", "WlctraceTraceKeptOnController", {});
  expect("70m", "WlctraceTraceKeptOnController",
         {{of("display", kAddr, mac), waits}, {of("room", kAddr, mac), waits}});
  expect(
      "10m", "WlctraceStateFileFailing",
      {{of("full", kAddr, ", stage: state"),
        std::string("The state file of full cannot be written: no trace is started on ") + kAddr}});
  expect("2m", "WlctraceMetricsStale", {});
  expect("10m", "WlctraceMetricsStale",
         {{"{file: \"" + d + "/textfiles/wrong.prom\", run: wrong}",
           "The metrics of wrong on  have not been written for 5 minutes"}});
  expect("3m", "WlctraceTextfileScrapeError", {});
  expect("10m", "WlctraceTextfileScrapeError",
         {{"{}", "node_exporter on  cannot read a metrics file of its textfile folder"}});
  expect("10m", "WlctraceRestarting", {});
  expect("20m", "WlctraceRestarting",
         {{"{run: restart}", "restart restarted 3 times in the last hour"}});
  testing::writeFile(d + "/test.yml", "rule_files: [\"" + rules +
                                          "\"]\nevaluation_interval: 1m\ntests:\n"
                                          "  - interval: 1m\n    input_series:\n" +
                                          series + "    alert_rule_test:\n" + tests.str());
  const std::string tested =
      testing::capture("cd " + d + " && promtool test rules test.yml 2>&1; echo status $?");
  EXPECT_NE(tested.find("SUCCESS"), std::string::npos)
      << tested << testing::readFile(d + "/test.yml");
  EXPECT_NE(tested.find("status 0"), std::string::npos) << tested;
}

TEST(JsonText, EscapesAndInvalidUtf8) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain é ✓", "plain é ✓"},
      {"q\"b\\", "q\\\"b\\\\"},
      {"a\nb\rc\td", "a\\nb\\rc\\td"},
      {std::string("\x01\x1f\x7f", 3), "\\u0001\\u001f\\u007f"},
      {"\xC2\x85\xC2\x9F\xC2\xA0", "\\u0085\\u009f\xC2\xA0"},  // C1 escaped, NBSP kept
      {"\xFF", "\xEF\xBF\xBD"},
      {"a\xE2\x82", "a\xEF\xBF\xBD"},                            // cut short: one
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate: three
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // > U+10FFFF
      {std::string("nul\0!", 5), "nul\\u0000!"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(report::jsonString(in), want) << in;
}

TEST(JsonText, EventsOfTheMessages) {
  const std::pair<const char*, const char*> cases[] = {
      {"Starting iteration 3", "iteration_started"},
      {"Connected to WLC successfully", "connected"},
      {"Failed to connect to WLC:  dial tcp: i/o timeout", "connect_failed"},
      {"Waiting 60 seconds before retry...", "retry_pause"},
      {"Failed to create session:  refused", "session_failed"},
      {"Running command:  debug wireless mac m to-file flash:/t level debug monitor-time 5",
       "trace_command"},
      {"Command execution failed:  Process exited with status 1", "trace_command_failed"},
      {"Waiting for 5 seconds to complete trace...", "trace_wait"},
      {"Failed to reconnect to WLC for file operations:  x", "reconnect_failed"},
      {"Skipping file operations for this iteration", "file_phase_skipped"},
      {"Downloading trace file flash:/t kept from iteration 2 from WLC...", "download_started"},
      {"Failed to create session for download:  x", "download_failed"},
      {"Failed to download file:  x", "download_failed"},
      {"Failed to download trace file", "download_failed"},
      {"Failed to open local file for append:  x", "local_failed"},
      {"Failed to append to local file:  x", "local_failed"},
      {"Trace file downloaded and appended successfully", "trace_saved"},
      {"Trace file flash:/t-a.txt downloaded and appended to t-w-a.txt", "trace_saved"},
      {"Keeping trace file on WLC: download failed", "trace_kept"},
      {"Trace file flash:/t kept on WLC: not saved by the end of the run", "trace_kept"},
      {"Skipping the trace of m: the trace kept from iteration 1 is still on WLC", "trace_skipped"},
      {"Giving up the trace flash:/t kept from iteration 1", "kept_given_up"},
      {"Deleting trace file from WLC...", "delete_started"},
      {"Failed to create session for delete:  x", "delete_failed"},
      {"Failed to delete file:  x", "delete_failed"},
      {"Delete output: Delete filename [t]?\nDelete flash:/t? [confirm]\n", "delete_output"},
      {"Iteration 2 done. Press Ctrl+C to stop or wait for next iteration.", "iteration_done"},
      {"Trace file t.txt stays whole until after the next trace: busy", "segment_not_closed"},
      {"Segment t-20261217T130000Z.txt left uncompressed: x", "segment_not_compressed"},
      {"Something new", "message"},
  };
  for (const auto& [message, event] : cases) EXPECT_EQ(report::eventOf(message), event) << message;
}

// The program's lines in the text format and as JSON lines, one run each against the test sshd
// (two clients, a delete reply of several lines with control bytes and invalid UTF-8): every
// object parses, its message is the text line's (once the bytes the text spelled out stand as
// they are, and U+FFFD for the invalid ones), and the fields say whose it is.
TEST(JsonRun, MessagesEqualTheTextRunsLines) {
  TestSshd sshd(kAddr);
  const testing::ScratchDir cwd("wlctrace-json-run");
  testing::writeFile(cwd.path() + "/pw", std::string(testing::kPassword) + "\n");
  chmod((cwd.path() + "/pw").c_str(), 0600);
  testing::writeFile(sshd.dir() + "/next-trace", "a trace\n");
  const auto run = [&](const std::string& format) {
    testing::writeFile(cwd.path() + "/out", "");
    testing::writeFile(sshd.dir() + "/mode.delete", "fancy");
    const pid_t pid = testing::startProgram(
        cwd.path(),
        {WLCTRACE_BINARY, "--known-hosts", sshd.knownHosts(), "--wlc", kAddr, "--user",
         testing::kUser, "--password-file", "pw", "--mac", "aabb.ccdd.eeff,11:22:33:44:55:66",
         "--file", "t.txt", "--monitor-time", "-15", "--iterations", "1", "--log-format", format});
    EXPECT_EQ(testing::waitProgram(pid, 60), 0) << testing::readFile(cwd.path() + "/err");
    return testing::readFile(cwd.path() + "/out");
  };
  const std::string text = run("text");
  const std::string json = run("json");
  const std::string script = cwd.path() + "/check.js";
  // Prints each object's fields, one line each, with the message's line ends as \n.
  testing::writeFile(script,
                     "const lines = require('fs').readFileSync(0, 'utf8').split('\\n');\n"
                     "for (const l of lines) { if (!l) continue; const o = JSON.parse(l);\n"
                     "  console.log([o.time, o.controller, o.mac ?? '-', o.iteration ?? '-', "
                     "o.event, JSON.stringify(o.message)].join(' | ')); }\n");
  testing::writeFile(cwd.path() + "/json", json);
  const std::string parsed = testing::capture("node " + script + " < " + cwd.path() + "/json 2>&1");
  // The text run's messages, each as JSON.stringify would show it once invalid bytes are U+FFFD:
  // the console showed the controller's control bytes spelled out (\x07, \xff, \x1b), the JSON
  // lines carry them as they are.
  testing::writeFile(cwd.path() + "/text", text);
  const std::string messages = testing::capture(
      "node -e \"const t = require('fs').readFileSync(0).toString('utf8')"
      ".replace(/\\\\\\\\x([0-9a-f]{2})/g, (m, h) => parseInt(h, 16) < 128 ?"
      " String.fromCharCode(parseInt(h, 16)) : '\\ufffd');"
      " const parts = t.replace(/\\n$/, '').split(/\\n(?=[A-Z])/);"
      " for (const p of parts) console.log(JSON.stringify(p));\" < " +
      cwd.path() + "/text");
  // The two downloads end in either order: the messages are compared as sets of lines.
  std::multiset<std::string> want, got;
  std::istringstream text_lines(messages), objects(parsed);
  for (std::string w; std::getline(text_lines, w);) want.insert(w);
  const std::regex fields(
      R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d \| 127\.0\.0\.53 \| (\S+) \| (\S+) \| (\w+) \| (.*)$)");
  for (std::string g; std::getline(objects, g);) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(g, m, fields)) << g;
    got.insert(m[4].str());
    EXPECT_EQ(m[2].str(), "1") << g;
    const std::string event = m[3];
    const bool named = g.find("flash:/t-aabbccddeeff.txt") != std::string::npos ||
                       g.find("flash:/t-112233445566.txt") != std::string::npos;
    if (named && event != "iteration_done") {
      EXPECT_NE(m[1].str(), "-") << g;
    }
    if (event == "delete_output") {
      EXPECT_NE(m[4].str().find("\\u0007"), std::string::npos) << g;
    }
  }
  EXPECT_EQ(got, want) << parsed << "\n" << text;
  EXPECT_GT(got.size(), 12u);
  EXPECT_NE(parsed.find("| aabbccddeeff | 1 | trace_saved |"), std::string::npos) << parsed;
  EXPECT_NE(parsed.find("\xEF\xBF\xBD"), std::string::npos) << parsed;
}

// A datagram socket standing for systemd's: what the program sends it.
class NotifySocket {
 public:
  NotifySocket() {
    path_ = dir_.path() + "/notify";
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path_.c_str());
    bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    timeval tv{0, 100000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~NotifySocket() { close(fd_); }
  bool bound() const { return bound_; }
  const std::string& path() const { return path_; }
  // The messages that come until `until` says stop (asked after each message and every 100 ms,
  // `most` times at most), each with the seconds since this socket was made.
  std::vector<std::pair<double, std::string>> listen(const std::function<bool()>& until,
                                                     int most = 2000) {
    std::vector<std::pair<double, std::string>> got;
    for (int i = 0; i < most && !until(); ++i) {
      char buf[4096];
      const ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) continue;
      got.emplace_back(
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count(),
          std::string(buf, static_cast<size_t>(n)));
    }
    return got;
  }

 private:
  testing::ScratchDir dir_{"wlctrace-notify"};
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
};

struct NotifyRun {
  std::vector<std::pair<double, std::string>> messages;
  int status = -1;
  // The longest time between two WATCHDOG=1 (from READY=1 on).
  double longestWatchdogGap() const {
    double last = -1, longest = 0;
    for (const auto& [t, m] : messages) {
      if (m == "READY=1" || m == "WATCHDOG=1") {
        if (last >= 0 && m == "WATCHDOG=1") longest = std::max(longest, t - last);
        last = t;
      }
    }
    return longest;
  }
  size_t count(const std::string& m) const {
    return static_cast<size_t>(std::count_if(messages.begin(), messages.end(),
                                             [&](const auto& p) { return p.second == m; }));
  }
};

// The test build under a notify socket, with `env` (a watchdog: WATCHDOG_USEC).
NotifyRun notifyRun(const TestSshd& sshd, const std::string& monitor_time,
                    const std::vector<std::string>& env, bool interrupt = false) {
  NotifySocket socket;
  EXPECT_TRUE(socket.bound());
  const testing::ScratchDir cwd("wlctrace-notify-run");
  testing::writeFile(cwd.path() + "/pw", std::string(testing::kPassword) + "\n");
  chmod((cwd.path() + "/pw").c_str(), 0600);
  std::vector<std::string> all{"NOTIFY_SOCKET=" + socket.path()};
  all.insert(all.end(), env.begin(), env.end());
  const pid_t pid = testing::startProgram(
      cwd.path(),
      {WLCTRACE_TEST_BUILD_BINARY, "--known-hosts", sshd.knownHosts(), "--wlc", kAddr, "--user",
       testing::kUser, "--password-file", "pw", "--mac", "1c2f.a261.d2d6", "--file", "t.txt",
       "--monitor-time", monitor_time, "--iterations", "1"},
      all);
  NotifyRun run;
  bool ended = false;
  const auto start = std::chrono::steady_clock::now();
  run.messages = socket.listen([&] {
    if (interrupt && std::chrono::steady_clock::now() - start > 2s) {
      kill(pid, SIGTERM);
      interrupt = false;
    }
    if (!ended) {
      int status = 0;
      ended = waitpid(pid, &status, WNOHANG) == pid;
      if (ended) run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return ended;
  });
  // What it sent before it ended, still queued.
  for (auto more = socket.listen([] { return false; }, 1); !more.empty();
       more = socket.listen([] { return false; }, 1)) {
    run.messages.insert(run.messages.end(), more.begin(), more.end());
  }
  if (!ended) run.status = testing::waitProgram(pid, 30);
  return run;
}

// READY=1 first, a STATUS= summary, WATCHDOG=1 every 200 ms through a 3-second trace wait, and
// STOPPING=1 last.
TEST(Notify, ReadyStatusWatchdogAndStopping) {
  TestSshd sshd(kAddr);
  const NotifyRun run = notifyRun(sshd, "-12", {"WATCHDOG_USEC=400000"});
  EXPECT_EQ(run.status, 0);
  ASSERT_FALSE(run.messages.empty());
  EXPECT_EQ(run.messages.front().second, "READY=1");
  EXPECT_EQ(run.messages.back().second, "STOPPING=1");
  EXPECT_GE(run.count("WATCHDOG=1"), 10u);
  EXPECT_LT(run.longestWatchdogGap(), 0.6);
  bool status = false;
  for (const auto& [t, m] : run.messages) status = status || m.rfind("STATUS=", 0) == 0;
  EXPECT_TRUE(status);
}

// A cycle stuck outside its loop's wait for 3 s, with a hung limit of 1 s: the watchdog goes quiet
// for that long, then beats again once the cycle waits in its loop.
TEST(Notify, NoWatchdogWhileACycleIsHung) {
  TestSshd sshd(kAddr);
  const NotifyRun run = notifyRun(
      sshd, "-12",
      {"WATCHDOG_USEC=400000", "WLCTRACE_TEST_STUCK_MS=3000", "WLCTRACE_TEST_HUNG_MS=1000"});
  EXPECT_EQ(run.status, 0);
  EXPECT_GT(run.longestWatchdogGap(), 1.5);
  EXPECT_LT(run.longestWatchdogGap(), 3.0);
  EXPECT_GE(run.count("WATCHDOG=1"), 5u) << "beats before and after";
}

// SIGTERM in the trace wait: the interrupt hook's last message is STOPPING=1 (no watchdog, whose
// beat could fall between the hook's message and the end).
TEST(Notify, InterruptHookSendsStopping) {
  TestSshd sshd(kAddr);
  const NotifyRun run = notifyRun(sshd, "0", {}, true);
  EXPECT_EQ(run.status, 128 + SIGTERM);
  ASSERT_FALSE(run.messages.empty());
  EXPECT_EQ(run.messages.back().second, "STOPPING=1");
}

}  // namespace
}  // namespace wlctrace
