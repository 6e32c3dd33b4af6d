// The trace files' segments: their names, the clock's intervals, retention, free space and
// compression, first on a folder alone, then in runs against the test sshd (the cycle in this
// process, and the program itself for the clock and for Ctrl+C).
#include "tracefile/rotation.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>

#include "app/backend.h"
#include "app/cycle.h"
#include "fleet/targets.h"
#include "platform/folder.h"
#include "platform/owner_lock.h"
#include "support/hook_sleeper.h"
#include "support/test_sshd.h"
#include "tracefile/segments.h"

namespace wlctrace {
namespace {

using namespace std::chrono_literals;
using testing::SmallDisk;
using testing::TestSshd;
using tracefile::Rotation;
using tracefile::RotationOptions;

constexpr const char* kAddr = "127.0.0.52";
constexpr int64_t k13h = 1797512400;  // 2026-12-17T13:00:00Z

std::vector<std::string> filesOf(const std::string& dir) {
  std::vector<std::string> names;
  std::istringstream ls(testing::capture("ls -A " + dir));
  for (std::string n; std::getline(ls, n);) names.push_back(n);
  return names;
}

// The folder's segments of `live` in name order, decompressed where compressed, then the live file.
std::string wholeHistory(const std::string& dir, const std::string& live) {
  std::string all;
  for (const std::string& n : filesOf(dir)) {
    if (!tracefile::parseSegmentName(live, n)) continue;
    all += n.ends_with(".gz") ? testing::capture("gzip -dc " + dir + "/" + n)
                              : testing::readFile(dir + "/" + n);
  }
  return all + testing::readFile(dir + "/" + live);
}

TEST(SegmentNames, FormedAndReadBack) {
  const struct {
    std::string live;
    int64_t utc;
    int n;
    bool gz;
    std::string name;
  } cases[] = {
      {"trace-10.0.0.5-aabbccddeeff.log", k13h, 0, false,
       "trace-10.0.0.5-aabbccddeeff-20261217T130000Z.log"},
      {"dir.d/t", k13h + 3661, 2, true, "dir.d/t-20261217T140101Z-2.gz"},
      {"logs/.hidden", 0, 0, false, "logs/.hidden-19700101T000000Z"},
      {"t.tar.txt", k13h - 1, 11, false, "t.tar-20261217T125959Z-11.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.live);
    EXPECT_EQ(tracefile::segmentName(c.live, c.utc, c.n, c.gz), c.name);
    const auto id = tracefile::parseSegmentName(c.live, c.name.substr(c.name.rfind('/') + 1));
    ASSERT_TRUE(id);
    EXPECT_EQ(id->utc, c.utc);
    EXPECT_EQ(id->n, c.n);
    EXPECT_EQ(id->gz, c.gz);
  }
  // Names that retention must never take for a segment of t.txt.
  for (const char* other :
       {"t.txt", "t-20261217T130000Z.txt.gz.part", "t-20261217T1300Z.txt", "t-20261317T130000Z.txt",
        "t-20261217T130000Z-0.txt", "t-20261217T130000Z-x.txt", "tt-20261217T130000Z.txt",
        "t-20261217T130000Z.log", "t-20261217T130000Z.txt.bz2", "u/t-20261217T130000Z.txt"}) {
    EXPECT_FALSE(tracefile::parseSegmentName("t.txt", other)) << other;
  }
}

TEST(RotationOptions, SizesAndIntervals) {
  const std::pair<const char*, std::optional<uint64_t>> sizes[] = {
      {"100", 100},      {"512k", 512 << 10},
      {"20M", 20 << 20}, {"1G", uint64_t{1} << 30},
      {"0", {}},         {"1T", {}},
      {"K", {}},         {"1.5M", {}},
      {"-1", {}},        {"18446744073709551615G", {}},
  };
  for (const auto& [text, bytes] : sizes) EXPECT_EQ(tracefile::parseSize(text), bytes) << text;
  const std::pair<const char*, std::optional<int64_t>> intervals[] = {
      {"15m", 900}, {"1h", 3600}, {"1d", 86400}, {"90s", 90}, {"7m", {}},
      {"2d", {}},   {"0h", {}},   {"1H", {}},    {"h", {}},   {"60", {}},
  };
  for (const auto& [text, seconds] : intervals) {
    EXPECT_EQ(tracefile::parseInterval(text), seconds) << text;
  }
}

// Sets TZ for its lifetime.
class ZoneRule {
 public:
  explicit ZoneRule(const std::string& rule) {
    if (const char* tz = std::getenv("TZ")) before_ = tz;
    setenv("TZ", rule.c_str(), 1);
    tzset();
  }
  ~ZoneRule() {
    if (before_) {
      setenv("TZ", before_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> before_;
};

TEST(Intervals, LocalMidnightQuarterHoursAndDaylightSaving) {
  using tracefile::intervalIndex;
  {
    const ZoneRule zone("XST-1");  // UTC+1: local midnight is 23:00 UTC
    const int64_t midnight = k13h + 10 * 3600;
    EXPECT_LT(intervalIndex(midnight - 1, 86400), intervalIndex(midnight, 86400));
    EXPECT_EQ(intervalIndex(midnight - 1, 86400), intervalIndex(k13h - 12 * 3600, 86400));
    EXPECT_EQ(intervalIndex(k13h + 899, 900), intervalIndex(k13h, 900));
    EXPECT_LT(intervalIndex(k13h + 899, 900), intervalIndex(k13h + 900, 900));
  }
  const ZoneRule zone("XST0XDT,M3.5.0/1,M10.5.0/2");
  const int64_t spring = 1774746000;  // 2026-03-29T01:00:00Z: 01:00 XST becomes 02:00 XDT
  EXPECT_EQ(intervalIndex(spring, 3600) - intervalIndex(spring - 1, 3600), 2);
  // 2026-10-25T01:00:00Z: 02:00 XDT becomes 01:00 XST. The hour that comes again is no later one:
  // nothing is closed within it, nor at its second start.
  const int64_t autumn = 1792890000;
  EXPECT_EQ(intervalIndex(autumn - 1, 3600), intervalIndex(autumn, 3600));
  EXPECT_EQ(intervalIndex(autumn + 3599, 3600), intervalIndex(autumn, 3600));
  EXPECT_GT(intervalIndex(autumn + 3600, 3600), intervalIndex(autumn - 1, 3600));
}

class RotationFolder : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return dir_.path() + "/" + name; }
  void append(const std::string& name, const std::string& bytes) const {
    testing::writeFile(path(name), testing::readFile(path(name)) + bytes);
  }
  std::vector<std::string> files() const { return filesOf(dir_.path()); }

  testing::ScratchDir dir_{"wlctrace-rotation"};
  std::ostringstream out_;
};

// Closed after the trace that reaches the size, named by its first trace's time; --keep leaves the
// newest and touches no other name.
TEST_F(RotationFolder, SizeClosesAfterATraceAndKeepRemovesTheOldest) {
  RotationOptions o;
  o.size = 20;
  o.keep = 2;
  const std::string live = path("t.txt");
  testing::writeFile(path("t-notes.txt"), "mine\n");
  testing::writeFile(path("u-20001217T130000Z.txt"), "another trace file's\n");
  Rotation r(o, {live});
  r.start(out_);
  for (int i = 1; i <= 10; ++i) {
    append("t.txt", "trace " + std::to_string(i) + "\n");  // 8 bytes: every third one closes
    r.saved(live, k13h + i * 60, out_);
  }
  EXPECT_EQ(files(), (std::vector<std::string>{"t-20261217T130400Z.txt", "t-20261217T130700Z.txt",
                                               "t-notes.txt", "t.txt", "u-20001217T130000Z.txt"}));
  EXPECT_EQ(testing::readFile(path("t-20261217T130400Z.txt")), "trace 4\ntrace 5\ntrace 6\n");
  EXPECT_EQ(testing::readFile(path("t-20261217T130700Z.txt")), "trace 7\ntrace 8\ntrace 9\n");
  EXPECT_EQ(testing::readFile(live), "trace 10\n");
  EXPECT_EQ(out_.str(), "Removed segment " + path("t-20261217T130100Z.txt") + " (keep)\n");
}

// Retention takes only its own segments: never a name that only looks like one, such as another
// pair's live file, nor a file that another run writes.
TEST_F(RotationFolder, RetentionTakesOnlyItsOwnSegments) {
  RotationOptions o;
  o.size = 5;
  o.keep = 1;
  const std::string live = path("t-h.txt");
  const std::string other_pair = path("t-h-20200101T000000Z.txt");  // a controller "h-2020...Z"
  const std::string other_run = path("t-h-20200102T000000Z.txt");
  testing::writeFile(other_pair, "x\n");  // not full
  testing::writeFile(other_run, "another run's\n");
  bool busy = false;
  const auto held = OwnerLock::take(other_run, &busy);
  ASSERT_TRUE(held.ok()) << held.error().text;
  std::vector<std::string> reasons;
  Rotation r(o, {live, other_pair});
  r.onRemoved([&](const char* reason) { reasons.push_back(reason); });
  r.start(out_);
  for (int i = 1; i <= 3; ++i) {
    append("t-h.txt", "trace\n");
    r.saved(live, k13h + i * 60, out_);
  }
  EXPECT_EQ(files(),
            (std::vector<std::string>{"t-h-20200101T000000Z.txt", "t-h-20200102T000000Z.txt",
                                      "t-h-20261217T130300Z.txt"}));
  EXPECT_EQ(testing::readFile(other_pair), "x\n");
  EXPECT_EQ(reasons, (std::vector<std::string>{"keep", "keep"}));
}

// A trace of a later hour closes the live file first; an earlier segment of the same time keeps
// its name, and the new one gets "-1".
TEST_F(RotationFolder, IntervalClosesBeforeATraceOfALaterInterval) {
  const ZoneRule zone("UTC0");
  RotationOptions o;
  o.interval = 3600;
  const std::string live = path("t.txt");
  testing::writeFile(path("t-20261217T131000Z.txt"), "earlier run\n");
  Rotation r(o, {live});
  r.start(out_);
  for (const int64_t minute : {10, 50, 65}) {
    r.beforeTrace(live, k13h + minute * 60, out_);
    append("t.txt", std::to_string(minute) + "\n");
    r.saved(live, k13h + minute * 60, out_);
  }
  EXPECT_EQ(files(), (std::vector<std::string>{"t-20261217T131000Z-1.txt", "t-20261217T131000Z.txt",
                                               "t.txt"}));
  EXPECT_EQ(testing::readFile(path("t-20261217T131000Z-1.txt")), "10\n50\n");
  EXPECT_EQ(testing::readFile(live), "65\n");
}

// A live file from an earlier run: closed at the start, named by its modification time, when it
// is full or of an earlier interval; kept live otherwise. --max-total counts every trace file's
// segments, the oldest going first whichever file they belong to.
TEST_F(RotationFolder, StartClosesOldLiveFilesAndMaxTotalSpansTheRun) {
  RotationOptions o;
  o.size = 10;
  o.max_total = 25;
  testing::writeFile(path("a.txt"), "full enough\n");  // 12 bytes
  testing::run("touch -d @" + std::to_string(k13h) + " " + path("a.txt"));
  testing::writeFile(path("b.txt"), "short\n");
  testing::writeFile(path("a-20261201T000000Z.txt"), "0123456789\n");
  testing::writeFile(path("b-20261210T000000Z.txt"), "0123456789\n");
  Rotation r(o, {path("a.txt"), path("b.txt")});
  r.start(out_);
  EXPECT_EQ(files(), (std::vector<std::string>{"a-20261217T130000Z.txt", "b-20261210T000000Z.txt",
                                               "b.txt"}));
  EXPECT_EQ(testing::readFile(path("a-20261217T130000Z.txt")), "full enough\n");
}

// What an interrupted run left: a plain segment is compressed, a plain one whose compressed copy
// was finished goes, a half-written compressed one goes first (and its plain one is compressed
// anew, not met by it); other files stay.
TEST_F(RotationFolder, StartFinishesWhatAnInterruptedRunLeft) {
  RotationOptions o;
  o.size = 1 << 20;
  o.compress = true;
  const std::string left = "t-20261217T130000Z.txt";
  testing::writeFile(path(left), "left plain\n");
  testing::writeFile(path("t-20261217T140000Z.txt"), "compressed too\n");
  testing::run("gzip -k " + path("t-20261217T140000Z.txt"));
  testing::writeFile(path("t-20261217T150000Z.txt.gz.part"), "half");
  testing::writeFile(path("t-20261217T160000Z.txt"), "killed while compressed\n");
  testing::writeFile(path("t-20261217T160000Z.txt.gz.part"), "half");
  testing::writeFile(path("x.gz.part"), "not ours");
  testing::writeFile(path("t.txt"), "live\n");
  {
    Rotation r(o, {path("t.txt")});
    r.start(out_);
    r.finish(&out_);
  }
  EXPECT_EQ(files(),
            (std::vector<std::string>{"t-20261217T130000Z.txt.gz", "t-20261217T140000Z.txt.gz",
                                      "t-20261217T160000Z.txt.gz", "t.txt", "x.gz.part"}));
  EXPECT_EQ(testing::capture("gzip -dc " + path("t-20261217T160000Z.txt.gz")),
            "killed while compressed\n");
  EXPECT_EQ(testing::capture("gzip -dc " + path(left) + ".gz"), "left plain\n");
  EXPECT_EQ(testing::readFile(path("t.txt")), "live\n");
  EXPECT_EQ(out_.str(), "");
  struct stat st {};
  ASSERT_EQ(stat(path(left + ".gz").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

RotationOptions minFree(const std::string& size) {
  RotationOptions o;
  o.min_free = tracefile::parseSize(size);
  o.min_free_text = size;
  return o;
}

// --min-free removes the oldest segments, of any trace file, until the disk has room for a
// download (1 MiB while no trace is larger); with none left, the download has no room.
TEST(MinFree, OldestSegmentsGoUntilThereIsRoom) {
  const SmallDisk disk("4096k");
  ASSERT_TRUE(disk.mounted()) << "mount tmpfs needs root";
  disk.fill("a-20261217T130000Z.txt", 2000);
  disk.fill("b-20261217T140000Z.txt", 600);
  disk.fill("notes.txt", 200);
  Rotation r(minFree("300K"), {disk.path("a.txt"), disk.path("b.txt")});
  std::ostringstream out;
  EXPECT_EQ(r.reserveRoom({disk.path("a.txt")}, out), std::vector<char>{1});
  EXPECT_EQ(filesOf(disk.path()),
            (std::vector<std::string>{"b-20261217T140000Z.txt", "notes.txt"}));
  r.room()->release(disk.path("a.txt"));
  disk.fill("filler", 3000);
  EXPECT_EQ(r.reserveRoom({disk.path("a.txt")}, out), std::vector<char>{0});
  EXPECT_EQ(r.room()->shortage(), "less than 300K free on the local disk");
  EXPECT_EQ(filesOf(disk.path()), (std::vector<std::string>{"filler", "notes.txt"}));
}

// The free space that --min-free keeps counts what the downloads in flight and the compressions
// under way may still write, on each disk, and is asked again as a download writes.
TEST(MinFree, ReservationsCountWhatWritersMayStillWrite) {
  const SmallDisk disk("4096k");
  ASSERT_TRUE(disk.mounted()) << "mount tmpfs needs root";
  constexpr uint64_t kMiB = 1024 * 1024;
  tracefile::DiskRoom room(1500 * 1024, "1500K");
  const auto want = [&](const std::string& name, uint64_t bytes) {
    return tracefile::DiskRoom::Want{disk.path(name), disk.path(name), bytes};
  };
  EXPECT_EQ(room.expected(disk.path("a.txt")), kMiB);
  EXPECT_TRUE(room.reserve(want("a.txt", kMiB)));   // 1500K + 1M of 4096K
  EXPECT_TRUE(room.reserve(want("b.txt", kMiB)));   // 1500K + 2M
  EXPECT_FALSE(room.reserve(want("c.txt", kMiB)));  // 1500K + 3M: no
  // a.txt has written its 1 MiB: the disk has it, the reservation no longer counts it.
  disk.fill("a.txt", 1024);
  EXPECT_TRUE(room.keepsFloor(disk.path("a.txt"), kMiB));
  EXPECT_FALSE(room.reserve(want("c.txt", kMiB)));
  // Another program takes 1000K while a.txt writes on: the floor is no longer kept.
  disk.fill("other", 1000);
  EXPECT_TRUE(room.keepsFloor(disk.path("a.txt"), kMiB + 100));  // not asked again before a MiB
  EXPECT_FALSE(room.keepsFloor(disk.path("a.txt"), 2 * kMiB));
  room.release(disk.path("a.txt"), 3 * kMiB);
  EXPECT_EQ(room.expected(disk.path("a.txt")), 3 * kMiB);
  room.release(disk.path("b.txt"));
  EXPECT_EQ(room.expected(disk.path("b.txt")), kMiB);
  // A compression under way holds its segment's size whatever the room.
  unlink(disk.path("other").c_str());
  room.hold(want("s.txt.gz", 2000 * 1024));
  EXPECT_FALSE(room.reserve(want("c.txt", kMiB)));  // 1024K + 2000K held + 1500K + 1M > 4096K
  room.release(disk.path("s.txt.gz"));
  EXPECT_TRUE(room.reserve(want("c.txt", kMiB)));
}

class RotationRun : public ::testing::Test {
 protected:
  RotationRun() { testing::writeFile(sshd_.dir() + "/numbered", ""); }
  ~RotationRun() override { [[maybe_unused]] int rc = chdir("/"); }

  // `iterations` of the cycle for `macs` into t.txt in `dir`; whether every trace was saved.
  bool run(const std::string& dir, int iterations, Rotation& rotation,
           const std::vector<std::string>& macs) {
    if (chdir(dir.c_str()) != 0) ADD_FAILURE() << "chdir " << dir;
    OperatorAnswers p{kAddr, testing::kUser, testing::kPassword, macs.front(), "t.txt", -15};
    ControllerBackend backend(testing::loop(), {sshd_.knownHosts(), {}}, out_);
    rotation.start(out_);
    CycleLinks links;
    links.rotation = &rotation;
    const bool saved = runCycle(p, clientTraces("t.txt", kAddr, false, macs), backend, sleeper_,
                                out_, iterations, links);
    rotation.finish(&out_);
    return saved;
  }
  std::string flash() const { return testing::capture("ls -A " + sshd_.flash()); }

  TestSshd sshd_{kAddr};
  testing::ScratchDir cwd_{"wlctrace-rotation-run"};
  testing::HookSleeper sleeper_;
  std::ostringstream out_;
};

// Two clients' traces, downloaded together, cut into compressed segments by size: each file's
// segments in name order, then its live file, hold every one of its traces, whole and in order.
TEST_F(RotationRun, SegmentsHoldWholeTracesInOrder) {
  testing::writeFile(sshd_.dir() + "/pad", "300");
  RotationOptions o;
  o.size = 1024;
  o.compress = true;
  const std::vector<std::string> macs{"aabb.ccdd.0001", "aabb.ccdd.0002"};
  const auto traces = clientTraces("t.txt", kAddr, false, macs);
  Rotation rotation(o, {traces[0].local, traces[1].local});
  EXPECT_TRUE(run(cwd_.path(), 9, rotation, macs)) << out_.str();
  const std::string pad(300, 'x');
  std::vector<int> numbers;
  for (const ClientTrace& t : traces) {
    SCOPED_TRACE(t.local);
    const std::string history = wholeHistory(cwd_.path(), t.local);
    const std::regex one("trace ([0-9]+) of " + t.remote + "\n" + pad + "\n");
    int last = 0, count = 0;
    size_t at = 0;
    for (std::smatch m; std::regex_search(history.cbegin() + static_cast<long>(at), history.cend(),
                                          m, one, std::regex_constants::match_continuous);) {
      const int n = std::stoi(m[1]);
      EXPECT_GT(n, last);
      last = n;
      numbers.push_back(n);
      ++count;
      at += static_cast<size_t>(m.length(0));
    }
    EXPECT_EQ(at, history.size()) << "not a whole trace from byte " << at;
    EXPECT_EQ(count, 9);
    // Four traces of 320 bytes reach 1 KiB: two segments, each compressed, and one trace live.
    size_t gz = 0;
    for (const std::string& n : filesOf(cwd_.path())) {
      if (tracefile::parseSegmentName(t.local, n)) {
        EXPECT_TRUE(n.ends_with(".gz")) << n;
        ++gz;
      }
    }
    EXPECT_EQ(gz, 2u);
  }
  std::sort(numbers.begin(), numbers.end());
  for (int i = 0; i < 18; ++i) EXPECT_EQ(numbers[static_cast<size_t>(i)], i + 1);
  EXPECT_EQ(flash(), "");
}

// A full disk: the oldest segment goes first; once none is left, the trace stays on the controller
// (no failed try) and is saved, before the next one, once the disk has room again.
TEST_F(RotationRun, FullDiskKeepsTheTraceUntilThereIsRoom) {
  const SmallDisk disk("4096k");
  ASSERT_TRUE(disk.mounted()) << "mount tmpfs needs root";
  // 1496K free: less than --min-free and a download's 1 MiB until the segment goes.
  disk.fill("t-20261217T130000Z.txt", 1400);
  disk.fill("filler", 1200);
  sleeper_.between = [&](int n) {
    if (n == 1) disk.fill("filler2", 1400);
    if (n == 2) unlink(disk.path("filler2").c_str());
  };
  Rotation rotation(minFree("600K"), {disk.path("t.txt")});
  EXPECT_TRUE(run(disk.path(), 3, rotation, {"1c2f.a261.d2d6"})) << out_.str();
  EXPECT_EQ(testing::readFile(disk.path("t.txt")),
            "trace 1 of t.txt\ntrace 2 of t.txt\ntrace 3 of t.txt\n");
  EXPECT_EQ(filesOf(disk.path()), (std::vector<std::string>{"filler", "t.txt"}));
  EXPECT_NE(out_.str().find("Waiting for -15 seconds to complete trace...\n"
                            "Keeping trace file on WLC: less than 600K free on the local disk\n"
                            "Iteration 2 done."),
            std::string::npos)
      << out_.str();
  EXPECT_NE(out_.str().find("Downloading trace file kept from iteration 2 from WLC...\n"
                            "Trace file downloaded and appended successfully\n"),
            std::string::npos)
      << out_.str();
  EXPECT_EQ(flash(), "");
}

// Four clients' traces of 400K downloaded together onto a disk with 1496K free, under --min-free
// 700K: the disk never falls below 700K (all four at once would fill it). Each download reserves a
// MiB, so none goes until the room is there; then as many as fit go, the others stay kept on the
// controller. Nothing is lost: every trace is whole in its file or still on the controller.
TEST_F(RotationRun, DownloadsInFlightKeepTheFloor) {
  const SmallDisk disk("4096k");
  ASSERT_TRUE(disk.mounted()) << "mount tmpfs needs root";
  testing::writeFile(sshd_.dir() + "/pad", "409600");
  disk.fill("filler", 2600);
  sleeper_.between = [&](int n) {
    if (n == 1) unlink(disk.path("filler").c_str());
  };
  std::atomic<bool> done{false};
  std::atomic<uint64_t> least{~uint64_t{0}};
  std::thread sampler([&] {
    for (int i = 0; i < 30000 && !done; ++i) {
      const auto free = availableBytes(disk.path("x"));
      if (free.ok() && free.value() < least) least = free.value();
      std::this_thread::sleep_for(1ms);
    }
  });
  const std::vector<std::string> macs{"aabb.ccdd.0001", "aabb.ccdd.0002", "aabb.ccdd.0003",
                                      "aabb.ccdd.0004"};
  const auto traces = clientTraces("t.txt", kAddr, false, macs);
  std::vector<std::string> lives;
  for (const ClientTrace& t : traces) lives.push_back(disk.path(t.local));
  Rotation rotation(minFree("700K"), lives);
  run(disk.path(), 3, rotation, macs);
  done = true;
  sampler.join();
  EXPECT_GE(least.load(), 700u * 1024) << out_.str();
  const std::string& o = out_.str();
  EXPECT_NE(o.find("Keeping trace file flash:/t-aabbccdd0001.txt on WLC: less than 700K free on "
                   "the local disk"),
            std::string::npos)
      << o;
  EXPECT_EQ(o.find("Failed"), std::string::npos) << o;
  // Each trace is in its local file, whole, or on the flash.
  const std::string pad(409600, 'x');
  int saved = 0;
  for (const ClientTrace& t : traces) {
    const std::string local = testing::readFile(disk.path(t.local));
    const std::regex head("trace [0-9]+ of " + t.remote + "\n");
    size_t at = 0;
    for (std::smatch m; std::regex_search(local.cbegin() + static_cast<long>(at), local.cend(), m,
                                          head, std::regex_constants::match_continuous);) {
      at += static_cast<size_t>(m.length(0));
      if (local.compare(at, pad.size() + 1, pad + "\n") != 0) break;
      at += pad.size() + 1;
      ++saved;
    }
    EXPECT_EQ(at, local.size()) << t.local << ": not a whole trace from byte " << at;
  }
  const int on_flash = std::stoi(testing::capture("ls " + sshd_.flash() + " | wc -l"));
  const int recorded = std::stoi(testing::capture("wc -l < " + sshd_.dir() + "/recorded"));
  EXPECT_GT(saved, 0);
  EXPECT_GT(on_flash, 0);
  EXPECT_EQ(saved + on_flash, recorded);
}

// The program's arguments for one client's trace t.txt, the password from ./pw, and `more`.
std::vector<std::string> options(const TestSshd& sshd, const std::string& more) {
  std::vector<std::string> args{WLCTRACE_BINARY,
                                "--known-hosts",
                                sshd.knownHosts(),
                                "--wlc",
                                kAddr,
                                "--user",
                                testing::kUser,
                                "--mac",
                                "1c2f.a261.d2d6",
                                "--file",
                                "t.txt",
                                "--monitor-time",
                                "-15",
                                "--password-file",
                                "pw"};
  std::istringstream words(more);
  for (std::string w; words >> w;) args.push_back(w);
  return args;
}

// A POSIX TZ rule whose clock moves an hour ahead `in` seconds from now, at half past a local
// hour, so that nothing else turns an hour meanwhile.
std::string springsForwardIn(int64_t in) {
  const int64_t now = std::time(nullptr);
  const int64_t day = now % 86400;
  int64_t west = day - (12 * 3600 + 30 * 60);  // local standard time is 12:30 now
  if (west >= 12 * 3600) west -= 86400;
  if (west < -12 * 3600) west += 86400;
  const std::time_t at = static_cast<std::time_t>(now + in - west);  // local standard time
  std::tm t{};
  gmtime_r(&at, &t);
  const bool leap = (t.tm_year % 4 == 0 && t.tm_year % 100 != 0) || (t.tm_year + 1900) % 400 == 0;
  const int julian = t.tm_yday + 1 - (leap && t.tm_yday >= 59 ? 1 : 0);  // Jn never counts Feb 29
  const auto hms = [](int64_t s) {
    char text[32];
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", static_cast<long long>(s / 3600),
                  static_cast<long long>(s / 60 % 60), static_cast<long long>(s % 60));
    return std::string(text);
  };
  const int64_t at_day = at % 86400;
  return "XST" + std::string(west < 0 ? "-" : "+") + hms(std::llabs(west)) + "XDT,J" +
         std::to_string(julian) + "/" + hms(at_day) + ",J" + std::to_string(julian % 365 + 1) +
         "/" + hms(at_day);
}

// The program across a change to daylight saving time: iteration 1 before it, iteration 2 an hour
// later on the clock; the first trace is closed in a segment of its own and compressed before
// the program exits.
TEST_F(RotationRun, ClockIntervalAcrossADaylightSavingChange) {
  testing::writeFile(cwd_.path() + "/pw", std::string(testing::kPassword) + "\n");
  chmod((cwd_.path() + "/pw").c_str(), 0600);
  const pid_t pid = testing::startProgram(
      cwd_.path(), options(sshd_, "--rotate-interval 1h --compress --iterations 2"),
      {"TZ=" + springsForwardIn(5)});
  ASSERT_GT(pid, 0);
  EXPECT_EQ(testing::waitProgram(pid, 60), 0)
      << testing::readFile(cwd_.path() + "/out") << testing::readFile(cwd_.path() + "/err");
  std::vector<std::string> segments;
  for (const std::string& n : filesOf(cwd_.path())) {
    if (tracefile::parseSegmentName("t.txt", n)) segments.push_back(n);
  }
  ASSERT_EQ(segments.size(), 1u) << testing::capture("ls -A " + cwd_.path());
  EXPECT_TRUE(segments[0].ends_with(".txt.gz")) << segments[0];
  EXPECT_EQ(testing::capture("gzip -dc " + cwd_.path() + "/" + segments[0]), "trace 1 of t.txt\n");
  EXPECT_EQ(testing::readFile(cwd_.path() + "/t.txt"), "trace 2 of t.txt\n");
}

// Ctrl+C while a large segment is compressed: the plain segment stays whole and no temporary or
// half-written compressed file is left.
TEST_F(RotationRun, CtrlCDuringCompressionLeavesAWholeSegment) {
  testing::writeFile(cwd_.path() + "/pw", std::string(testing::kPassword) + "\n");
  chmod((cwd_.path() + "/pw").c_str(), 0600);
  ASSERT_EQ(
      testing::run("base64 -w 100 /dev/urandom | head -c 300000000 > " + cwd_.path() +
                   "/t.txt && touch -d @" + std::to_string(k13h) + " " + cwd_.path() + "/t.txt"),
      0);
  const std::string sum = testing::capture("md5sum < " + cwd_.path() + "/t.txt");
  const pid_t pid = testing::startProgram(
      cwd_.path(), options(sshd_, "--rotate-size 1M --compress --iterations 1"), {});
  ASSERT_GT(pid, 0);
  const std::string part = cwd_.path() + "/t-20261217T130000Z.txt.gz.part";
  bool seen = false;
  for (int i = 0; i < 400 && !seen; ++i) {
    seen = access(part.c_str(), F_OK) == 0;
    std::this_thread::sleep_for(25ms);
  }
  ASSERT_TRUE(seen) << testing::capture("ls -A " + cwd_.path());
  std::this_thread::sleep_for(300ms);
  kill(pid, SIGINT);
  EXPECT_EQ(testing::waitProgram(pid, 30), 128 + SIGINT);
  EXPECT_EQ(access(part.c_str(), F_OK), -1);
  const std::string segment = cwd_.path() + "/t-20261217T130000Z.txt";
  if (access((segment + ".gz").c_str(), F_OK) == 0) {  // finished in time: whole
    EXPECT_EQ(testing::capture("gzip -dc " + segment + ".gz | md5sum"), sum);
  } else {
    EXPECT_EQ(testing::capture("md5sum < " + segment), sum);
  }
}

}  // namespace
}  // namespace wlctrace
