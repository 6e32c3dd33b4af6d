// The list in force and its reloads, and the state a run leaves for the next: what they say and
// keep, without a controller.
#include <gtest/gtest.h>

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
  const std::vector<TraceEntry> entries{entry(TraceEntry::kSending, "wlc1", "t.txt"), odd,
                                        entry(TraceEntry::kSaved, "wlc2", "t.txt")};
  const std::string text = stateText(entries);
  auto back = parseState(text);
  ASSERT_TRUE(back.ok()) << back.error().text;
  EXPECT_EQ(back.value(), entries);
  EXPECT_EQ(text.substr(0, text.find('\n')), "wlctrace-state 1");

  const struct {
    std::string text;
    const char* why;
  } bad[] = {
      {"", "line 1: the file is empty"},
      {"something else\n", "line 1: not a state file of this program"},
      {text.substr(0, text.size() - 5), "line 4: it has no line end (the file is cut short)"},
      {"wlctrace-state 1\nsaved 1 2 3 4 5 a b c\n", "line 2: 10 fields expected"},
      {"wlctrace-state 1\nlost 1 2 3 4 5 a b c d\n", "line 2: unknown stage \"lost\""},
      {"wlctrace-state 1\nsaved x 2 3 4 5 a b c d\n", "line 2: a number expected"},
      {"wlctrace-state 1\nsaved 1 2 3 4 5 a%4 b c d\n", "line 2: a bad %-escape"},
      {"wlctrace-state 1\nsaved 1 2 3 4 5 % b c d\n", "line 2: an empty name"},
  };
  for (const auto& b : bad) {
    const auto parsed = parseState(b.text);
    ASSERT_FALSE(parsed.ok()) << b.text;
    EXPECT_EQ(parsed.error().text, b.why);
  }
}

// Changes from many threads at once all reach the file; the file is whole at every moment; a
// second holder of the same file is refused while the first lives, and welcome after.
TEST(StateFileWrites, TogetherWholeAndHeldByOneRun) {
  const testing::ScratchDir dir("wlctrace-state");
  const std::string file = dir.path() + "/t.txt";
  bool busy = false;
  std::string ignored;
  {
    auto state = StateFile::open(file, &busy, &ignored);
    ASSERT_TRUE(state.ok()) << state.error().text;
    EXPECT_TRUE(state.value()->left().empty());
    EXPECT_EQ(ignored, "");
    auto second = StateFile::open(file, &busy, &ignored);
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
  auto again = StateFile::open(file, &busy, &ignored);
  ASSERT_TRUE(again.ok()) << again.error().text;
  EXPECT_EQ(again.value()->left().size(), 8u * 25);
  EXPECT_EQ(testing::capture("ls -A " + dir.path()),
            "t.txt.wlctrace-state\nt.txt.wlctrace-state.lock\n");
}

TEST(StateFileWrites, DamagedFileIsIgnoredAndReplaced) {
  const testing::ScratchDir dir("wlctrace-state");
  const std::string file = dir.path() + "/t.txt";
  testing::writeFile(statePath(file), "wlctrace-state 1\nsaved 1 2\n");
  bool busy = false;
  std::string ignored;
  auto state = StateFile::open(file, &busy, &ignored);
  ASSERT_TRUE(state.ok());
  EXPECT_EQ(ignored, statePath(file) + " line 2: 10 fields expected");
  EXPECT_TRUE(state.value()->left().empty());
  ASSERT_EQ(state.value()->put({entry(TraceEntry::kSending, "wlc1", "t.txt")}), std::nullopt);
  EXPECT_TRUE(parseState(testing::readFile(statePath(file))).ok());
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
  std::vector<TraceEntry> entries(3, entry(TraceEntry::kDownloading, "wlc1", "t.txt"));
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
  testing::writeFile(a, "earlier\nfirst part\n");
  testing::run("mv " + b + " " + b + ".old && printf 'new file, longer\\n' > " + b);
  testing::writeFile(c, "first part\n");
  EXPECT_EQ(cutBackDownloads(entries),
            (std::vector<std::string>{
                "Cut " + a + " back to 8 bytes: the last run ended while it appended a trace there",
                "Removed " + c + ": the last run ended while it appended its first trace there"}));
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
