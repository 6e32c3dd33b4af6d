// The list in force and its reloads, and the state a run leaves for the next: what they say and
// keep, without a controller.
#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "fleet/roster.h"
#include "fleet/state_file.h"
#include "fleet/targets_reload.h"
#include "support/test_sshd.h"

namespace wlctrace {
namespace {

TraceEntry entry(TraceEntry::Stage stage, const std::string& controller,
                 const std::string& remote) {
  TraceEntry e;
  e.stage = stage;
  e.controller = controller;
  e.mac = "aabb.ccdd.eeff";
  e.remote = remote;
  e.local = "t-" + controller + ".txt";
  e.sent = 1797512400;
  e.monitor_time = 300;
  return e;
}

TEST(StateText, EveryFieldComesBackAndDamageIsNamed) {
  TraceEntry odd = entry(TraceEntry::kDownloading, "fe80::1%eth0", "dir/t 1.txt");
  odd.local = "C:\\traces\\t 1\t%.txt";
  odd.mac = "";
  odd.device = 64769;
  odd.id = 1234567;
  odd.length = 42;
  odd.boot = "0b5c1c3e-8e5a-4f7e-9a51-6f3d2e1c0b9a";
  odd.address = "fe80::1";
  odd.since_boot = 86400;
  const std::vector<TraceEntry> entries{entry(TraceEntry::kSending, "wlc1", "t.txt"), odd,
                                        entry(TraceEntry::kSaved, "wlc2", "t.txt")};
  const std::string text = stateText(entries);
  auto back = parseState(text);
  ASSERT_TRUE(back.ok()) << back.error().text;
  EXPECT_EQ(back.value(), entries);
  EXPECT_EQ(text.substr(0, text.find('\n')), "wlctrace-state 2");

  const struct {
    std::string text;
    const char* why;
  } bad[] = {
      {"", "line 1: the file is empty"},
      {"something else\n", "line 1: not a state file of this program"},
      {"wlctrace-state 3\n", "line 1: not a state file of this program"},
      {text.substr(0, text.size() - 5), "line 4: it has no line end (the file is cut short)"},
      {"wlctrace-state 1\nsaved 1 2 3 4 5 a b c\n", "line 2: 10 fields expected"},
      {"wlctrace-state 2\nsaved 1 2 3 4 5 a b c d\n", "line 2: 13 fields expected"},
      {"wlctrace-state 1\nlost 1 2 3 4 5 a b c d\n", "line 2: unknown stage \"lost\""},
      {"wlctrace-state 1\nsaved x 2 3 4 5 a b c d\n", "line 2: a number expected"},
      {"wlctrace-state 2\nsaved 1 2 3 4 5 b x a b c d e\n", "line 2: a number expected"},
      {"wlctrace-state 1\nsaved 1 2 3 4 5 a%4 b c d\n", "line 2: a bad %-escape"},
      {"wlctrace-state 1\nsaved 1 2 3 4 5 % b c d\n", "line 2: an empty name"},
  };
  for (const auto& b : bad) {
    const auto parsed = parseState(b.text);
    ASSERT_FALSE(parsed.ok()) << b.text;
    EXPECT_EQ(parsed.error().text, b.why);
  }
}

// What earlier releases wrote is still read; an editor's CR LF reads as LF; a damaged line costs
// that line alone.
TEST(StateText, OlderVersionsLineEndsAndDamagedLines) {
  const auto v1 = parseState(
      "wlctrace-state 1\nrecording 1797512400 300 0 0 0 wlc1 aabb.ccdd.eeff t.txt t-wlc1.txt\n");
  ASSERT_TRUE(v1.ok()) << v1.error().text;
  EXPECT_EQ(v1.value(), std::vector<TraceEntry>{entry(TraceEntry::kRecording, "wlc1", "t.txt")});

  const std::vector<TraceEntry> two{entry(TraceEntry::kRecording, "wlc1", "t.txt"),
                                    entry(TraceEntry::kSaved, "wlc2", "t.txt")};
  std::string crlf;
  for (const char ch : stateText(two))
    crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
  const auto read_crlf = parseState(crlf);
  ASSERT_TRUE(read_crlf.ok()) << read_crlf.error().text;
  EXPECT_EQ(read_crlf.value(), two);

  std::string text = stateText(two);
  text.insert(text.find('\n') + 1, "recording 1 2 garbage\n");
  text += "saved 1 2 3";  // cut short
  const StateRead read = readState(text);
  EXPECT_EQ(read.entries, two);
  EXPECT_EQ(read.damage, (std::vector<std::string>{"line 2: 13 fields expected",
                                                   "line 5: it has no line end (the file is cut "
                                                   "short)"}));
}

// How long a restart waits for a trace a run before left recording: the boot clock decides within
// one boot, whatever the wall clock did; never longer than the monitor time and 15 s.
TEST(RecordingLeft, TheBootClockDecides) {
  TraceEntry e = entry(TraceEntry::kRecording, "wlc1", "t.txt");  // 300 s: 315 s in all
  e.boot = "boot-a";
  e.since_boot = 1000;
  const int64_t sent = e.sent;
  const struct {
    const char* what;
    TraceEntry::Stage stage;
    BootInstant now;
    int64_t unix_now;
    int64_t left;
  } cases[] = {
      // Whole seconds at both ends: a second less may have passed.
      {"same boot, 100 s on", TraceEntry::kRecording, {"boot-a", 1100}, sent + 100, 216},
      {"same boot, at once", TraceEntry::kRecording, {"boot-a", 1000}, sent, 315},
      {"same boot, wall clock 2 h ahead",
       TraceEntry::kRecording,
       {"boot-a", 1100},
       sent + 7300,
       216},
      {"same boot, wall clock 2 h behind",
       TraceEntry::kSending,
       {"boot-a", 1100},
       sent - 7100,
       216},
      {"same boot, long over", TraceEntry::kRecording, {"boot-a", 5000}, sent + 4000, 0},
      {"after a reboot", TraceEntry::kRecording, {"boot-b", 50}, sent + 30, 315},
      {"no boot id here: the wall clock", TraceEntry::kRecording, {"", 0}, sent + 100, 216},
      {"no boot id, wall clock set back", TraceEntry::kRecording, {"", 0}, sent - 7200, 315},
      {"no boot id, wall clock 2 h on", TraceEntry::kRecording, {"", 0}, sent + 7200, 0},
      {"downloading: over", TraceEntry::kDownloading, {"boot-a", 1001}, sent + 1, 0},
      {"saved: over", TraceEntry::kSaved, {"boot-a", 1001}, sent + 1, 0},
  };
  for (const auto& c : cases) {
    e.stage = c.stage;
    EXPECT_EQ(recordingLeft(e, c.now, c.unix_now), c.left) << c.what;
  }
  TraceEntry old = entry(TraceEntry::kRecording, "wlc1", "t.txt");  // a version 1 file's
  EXPECT_EQ(recordingLeft(old, {"boot-a", 1100}, sent + 100), 315);
  old.monitor_time = std::numeric_limits<int64_t>::max();
  EXPECT_EQ(recordingLeft(old, {"boot-a", 1100}, sent), std::numeric_limits<int64_t>::max());
}

// A change that cannot be written is undone, in memory too: the next write does not carry it.
// A lock that cannot be made is made at a later change.
TEST(StateFileWrites, AFailedWriteLeavesTheStateAsItWas) {
  const testing::ScratchDir dir("wlctrace-state");
  const std::string file = dir.path() + "/t.txt";
  const TraceEntry a = entry(TraceEntry::kRecording, "wlc1", "a.txt");
  TraceEntry a_saved = a;
  a_saved.stage = TraceEntry::kSaved;
  const TraceEntry b = entry(TraceEntry::kSending, "wlc1", "b.txt");
  const TraceEntry c = entry(TraceEntry::kSending, "wlc2", "c.txt");
  testing::run("mkdir " + statePath(file) + ".lock");  // the lock cannot be made
  bool busy = true;
  std::string damaged;
  {
    auto state = StateFile::open(file, &busy, &damaged);
    ASSERT_TRUE(state.ok()) << state.error().text;
    EXPECT_FALSE(busy);
    const auto no_lock = state.value()->put({a});
    ASSERT_TRUE(no_lock.has_value());
    EXPECT_NE(no_lock->text.find(".lock"), std::string::npos) << no_lock->text;
    testing::run("rmdir " + statePath(file) + ".lock");
    ASSERT_EQ(state.value()->put({a}), std::nullopt);

    testing::run("mkdir " + statePath(file) + ".tmp");  // every write fails
    EXPECT_TRUE(state.value()->put({b, a_saved}).has_value());
    EXPECT_TRUE(state.value()->erase({a}).has_value());
    testing::run("rmdir " + statePath(file) + ".tmp");
    ASSERT_EQ(state.value()->put({c}), std::nullopt);
    EXPECT_EQ(testing::readFile(statePath(file)), stateText({a, c}));
  }
  auto again = StateFile::open(file, &busy, &damaged);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value()->left(), (std::vector<TraceEntry>{a, c}));
}

// A state file that cannot be read whole is set aside, and what can be read of it is kept.
TEST(StateFileWrites, ADamagedFileIsSetAside) {
  const testing::ScratchDir dir("wlctrace-state");
  const std::string file = dir.path() + "/t.txt";
  const TraceEntry a = entry(TraceEntry::kRecording, "wlc1", "a.txt");
  testing::writeFile(statePath(file), stateText({a}) + "recording 1 2\n");
  bool busy = false;
  std::string damaged;
  auto state = StateFile::open(file, &busy, &damaged);
  ASSERT_TRUE(state.ok());
  EXPECT_EQ(state.value()->left(), std::vector<TraceEntry>{a});
  const std::string aside = testing::capture(
      "ls " + dir.path() + " | grep -E '^t.txt.wlctrace-state.bad-[0-9]{8}T[0-9]{6}Z$'");
  ASSERT_FALSE(aside.empty()) << testing::capture("ls " + dir.path());
  EXPECT_EQ(damaged, statePath(file) + " line 3: 13 fields expected (set aside as " + dir.path() +
                         "/" + aside.substr(0, aside.size() - 1) + ")");
  EXPECT_EQ(testing::readFile(dir.path() + "/" + aside.substr(0, aside.size() - 1)),
            stateText({a}) + "recording 1 2\n");
  // Replaced whole at the next change.
  const TraceEntry b = entry(TraceEntry::kSending, "wlc1", "b.txt");
  ASSERT_EQ(state.value()->put({b}), std::nullopt);
  EXPECT_EQ(testing::readFile(statePath(file)), stateText({a, b}));
}

// Changes from many threads at once all reach the file; the file is whole at every moment; a
// second holder of the same file is refused while the first lives, and welcome after.
TEST(StateFileWrites, TogetherWholeAndHeldByOneRun) {
  const testing::ScratchDir dir("wlctrace-state");
  const std::string file = dir.path() + "/t.txt";
  bool busy = false;
  std::string damaged;
  {
    auto state = StateFile::open(file, &busy, &damaged);
    ASSERT_TRUE(state.ok()) << state.error().text;
    EXPECT_TRUE(state.value()->left().empty());
    EXPECT_EQ(damaged, "");
    auto second = StateFile::open(file, &busy, &damaged);
    ASSERT_FALSE(second.ok());
    EXPECT_TRUE(busy);

    std::atomic<bool> done{false};
    int torn = 0;
    std::thread reader([&] {
      while (!done) {
        const std::string seen = testing::readFile(statePath(file));
        if (!seen.empty() && !parseState(seen).ok()) ++torn;
      }
    });
    std::vector<std::thread> writers;
    for (int w = 0; w < 8; ++w) {
      writers.emplace_back([&, w] {
        for (int i = 0; i < 50; ++i) {
          const TraceEntry e = entry(TraceEntry::kRecording, "wlc" + std::to_string(w),
                                     "t-" + std::to_string(i) + ".txt");
          EXPECT_EQ(state.value()->put({e}), std::nullopt);
          if (i % 2 == 0) {
            EXPECT_EQ(state.value()->erase({e}), std::nullopt);
          }
        }
      });
    }
    for (std::thread& t : writers) t.join();
    done = true;
    reader.join();
    EXPECT_EQ(torn, 0);
  }
  auto again = StateFile::open(file, &busy, &damaged);
  ASSERT_TRUE(again.ok()) << again.error().text;
  EXPECT_EQ(again.value()->left().size(), 8u * 25);
  EXPECT_EQ(testing::capture("ls -A " + dir.path()),
            "t.txt.wlctrace-state\nt.txt.wlctrace-state.lock\n");
}

// A download cut short by the end of its run: the file it appended to goes back to its length
// before, but only while it is the same file; one the download made goes.
TEST(StateFileWrites, CutBackWhatAKilledDownloadAppended) {
  const testing::ScratchDir dir("wlctrace-state");
  const std::string a = dir.path() + "/a.txt", b = dir.path() + "/b.txt", c = dir.path() + "/c.txt";
  testing::writeFile(a, "earlier\n");
  testing::writeFile(b, "earlier\n");
  struct stat sa {
  }, sb{};
  ASSERT_EQ(stat(a.c_str(), &sa), 0);
  ASSERT_EQ(stat(b.c_str(), &sb), 0);
  std::vector<TraceEntry> entries(4, entry(TraceEntry::kDownloading, "wlc1", "t.txt"));
  entries[0].local = a;
  entries[0].device = sa.st_dev;
  entries[0].id = sa.st_ino;
  entries[0].length = 8;
  entries[1].local = b;  // renamed away and made again since: not the same file
  entries[1].device = sb.st_dev;
  entries[1].id = sb.st_ino;
  entries[1].length = 8;
  entries[2].local = c;  // none before the download
  entries[2].sent = 0;
  const std::string d = dir.path() + "/d.txt";  // another run's: never touched
  testing::writeFile(d, "earlier\nfirst part\n");
  entries[3] = entries[0];
  entries[3].local = d;
  testing::writeFile(a, "earlier\nfirst part\n");
  testing::run("mv " + b + " " + b + ".old && printf 'new file, longer\\n' > " + b);
  testing::writeFile(c, "first part\n");
  EXPECT_EQ(cutBackDownloads(entries, [&](const std::string& local) { return local != d; }),
            (std::vector<std::string>{
                "Cut " + a + " back to 8 bytes: the last run ended while it appended a trace there",
                "Removed " + c + ": the last run ended while it appended its first trace there",
                "Not cutting back " + d + " after the last run: this run does not own it"}));
  EXPECT_EQ(testing::readFile(d), "earlier\nfirst part\n");
  EXPECT_EQ(testing::readFile(a), "earlier\n");
  EXPECT_EQ(testing::readFile(b), "new file, longer\n");
  EXPECT_EQ(access(c.c_str(), F_OK), -1);
}

ClientTrace trace(const std::string& local) { return {"m", local, local}; }

TEST(RosterChanges, CountedAndStartedOnce) {
  Roster roster;
  auto change = roster.set({{"wlc1", {trace("a")}}, {"wlc2", {trace("b"), trace("c")}}});
  EXPECT_EQ(change.start, (std::vector<size_t>{0, 1}));
  EXPECT_EQ(reloadedLine("t.txt", change),
            "Targets reloaded from t.txt: 2 controllers added, 3 clients added");
  // wlc1 leaves while its cycle still runs, wlc2 loses a client and gains one, wlc3 comes.
  change = roster.set({{"WLC2", {trace("b"), trace("d")}}, {"wlc3", {trace("e")}}});
  EXPECT_EQ(reloadedLine("t.txt", change),
            "Targets reloaded from t.txt: 1 controller added, 1 controller removed, 2 clients "
            "added, 2 clients removed");
  EXPECT_EQ(change.start, (std::vector<size_t>{2}));
  EXPECT_TRUE(roster.traces(0).empty());
  EXPECT_EQ(roster.controller(1), "wlc2");  // as first spelt
  // wlc1 is listed again before its cycle ends: that cycle goes on, and no second one starts.
  change = roster.set(
      {{"wlc1", {trace("a")}}, {"wlc2", {trace("b"), trace("d")}}, {"wlc3", {trace("e")}}});
  EXPECT_TRUE(change.start.empty());
  EXPECT_FALSE(roster.end(0));
  // Once it leaves again and its cycle ends, a later listing starts a new one.
  change = roster.set({{"wlc2", {trace("b"), trace("d")}}, {"wlc3", {trace("e")}}});
  EXPECT_TRUE(roster.end(0));
  change = roster.set(
      {{"wlc1", {trace("a")}}, {"wlc2", {trace("b"), trace("d")}}, {"wlc3", {trace("e")}}});
  EXPECT_EQ(change.start, (std::vector<size_t>{0}));
  EXPECT_EQ(reloadedLine("t.txt", roster.set({{"wlc1", {trace("a")}},
                                              {"wlc2", {trace("b"), trace("d")}},
                                              {"wlc3", {trace("e")}}})),
            "Targets reloaded from t.txt: no change");
  // A controller only a run before named: its cycle runs with no client listed.
  const size_t old = roster.addUnlisted("wlc9");
  EXPECT_EQ(old, 3u);
  EXPECT_TRUE(roster.traces(old).empty());
  EXPECT_EQ(roster.addUnlisted("WLC1"), 0u);
}

// A change is taken once two checks in a row read it; a signal takes what is there at once; what
// cannot be taken is said once, and the list in force stays.
TEST(TargetsReloadChecks, TakenWhenSteadyOrAsked) {
  const testing::ScratchDir dir("wlctrace-reload");
  const std::string path = dir.path() + "/targets.txt";
  testing::writeFile(path, "wlc1 aabb.ccdd.eeff\n");
  std::vector<std::string> applied, lines;
  TargetsReload reload(
      path, "wlc1 aabb.ccdd.eeff\n",
      [&](const std::vector<Target>& t) {
        applied.push_back(t.back().controller);
        return "applied " + t.back().controller;
      },
      [&](const std::string& line) { lines.push_back(line); });
  reload.check(false);
  EXPECT_TRUE(lines.empty()) << "nothing changed";
  testing::writeFile(path, "wlc1 aabb.ccdd.eeff\nwlc2 aab");  // half saved
  reload.check(false);
  testing::writeFile(path, "wlc1 aabb.ccdd.eeff\nwlc2 aabb.ccdd.eeff\n");
  reload.check(false);
  EXPECT_TRUE(lines.empty()) << "not steady yet";
  reload.check(false);
  EXPECT_EQ(lines, (std::vector<std::string>{"applied wlc2"}));
  reload.check(false);
  EXPECT_EQ(lines.size(), 1u) << "taken once";
  testing::writeFile(path, "wlc1 aabb.ccdd.eeff\nwlc3 aabb\n");
  reload.check(false);
  reload.check(false);
  reload.check(false);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "Targets not reloaded: " + path +
                          " line 2: \"aabb\" is not a MAC address: each client needs 12 hex digits "
                          "(separated by ':', '-' or '.' or not at all) (the list in force stays)");
  testing::run("rm " + path);
  reload.check(true);  // asked: at once
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2], "Targets not reloaded: " + path +
                          ": no such file or directory (the list in force stays)");
  testing::writeFile(path, "wlc4 aabb.ccdd.eeff\n");
  reload.check(true);
  EXPECT_EQ(applied, (std::vector<std::string>{"wlc2", "wlc4"}));
}

}  // namespace
}  // namespace wlctrace
