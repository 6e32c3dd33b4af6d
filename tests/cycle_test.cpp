// The cycle's lines, pauses, counter and closing order, on a scripted backend.
#include "app/cycle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <limits>
#include <regex>
#include <sstream>

#include "support/test_sshd.h"

namespace wlctrace {
namespace {

// Records every pause instead of waiting.
class RecordingSleeper : public Sleeper {
 public:
  void sleepSeconds(int64_t s) override { pauses.push_back(s); }
  std::vector<int64_t> pauses;
};

// Plays back scripted outcomes and records what the cycle asked for, closes included, in one log.
class ScriptedBackend : public TraceBackend {
 public:
  std::deque<std::string> connect_errors;  // "" for success, per call
  std::deque<bool> refusals;               // per failed call: a refusal (default: the network's)
  std::deque<std::string> session_errors;
  std::deque<std::string> run_errors;
  std::deque<Download> downloads;  // kAppended once they run out
  std::vector<std::string> log;
  std::function<void()> on_download;      // as each download ends
  std::function<void(int n)> on_connect;  // before the nth connection is made

  class Channel : public TraceBackend::Channel {
   public:
    explicit Channel(ScriptedBackend* b) : b_(b) {}
    ~Channel() override { b_->log.push_back("close session"); }
    Status runPlain(const std::string& cmd) override {
      b_->log.push_back("run " + cmd);
      const std::string e = pop(b_->run_errors, std::string());
      return e.empty() ? Status::Ok() : Status(Error{e});
    }

   private:
    ScriptedBackend* b_;
  };

  class Connection : public TraceBackend::Connection {
   public:
    Connection(ScriptedBackend* b, int id) : b_(b), id_(id) {}
    ~Connection() override { b_->log.push_back("close client" + std::to_string(id_)); }
    Result<std::unique_ptr<TraceBackend::Channel>> openSession() override {
      const std::string e = pop(b_->session_errors, std::string());
      b_->log.push_back("open session");
      if (!e.empty()) return Error{e};
      return std::unique_ptr<TraceBackend::Channel>(std::make_unique<Channel>(b_));
    }
    Download downloadFile(const std::string& f, const std::string& local, uint64_t* bytes,
                          bool /*recovery*/) override {
      *bytes = 100;
      b_->log.push_back("download " + f + (local == f ? "" : " to " + local) + " on client" +
                        std::to_string(id_));
      if (b_->on_download) b_->on_download();
      return pop(b_->downloads, Download::kAppended);
    }
    // All start, then all end, in the order given.
    void downloadFiles(const std::vector<ClientTrace>& traces,
                       const std::vector<char>& /*recovery*/,
                       const std::function<void(size_t)>& started, const Ended& ended) override {
      for (size_t i = 0; i < traces.size(); ++i) {
        b_->log.push_back("download " + traces[i].remote + " to " + traces[i].local + " on client" +
                          std::to_string(id_));
        started(i);
      }
      for (size_t i = 0; i < traces.size(); ++i) {
        ended(i, pop(b_->downloads, Download::kAppended), 100);
      }
    }
    bool deleteFile(const std::string& f, bool name_file) override {
      b_->log.push_back("delete " + f + (name_file ? " (named)" : "") + " on client" +
                        std::to_string(id_));
      return true;
    }

   private:
    ScriptedBackend* b_;
    int id_;
  };

  Result<std::unique_ptr<TraceBackend::Connection>> connect(const OperatorAnswers&) override {
    if (on_connect) on_connect(connections_ + 1);
    const std::string e = pop(connect_errors, std::string());
    log.push_back("connect");
    if (!e.empty()) return Error{e, pop(refusals, false)};
    return std::unique_ptr<TraceBackend::Connection>(
        std::make_unique<Connection>(this, ++connections_));
  }

 private:
  template <typename T>
  static T pop(std::deque<T>& q, T fallback) {
    if (q.empty()) return fallback;
    T v = q.front();
    q.pop_front();
    return v;
  }
  int connections_ = 0;
};

const OperatorAnswers kParams{"10.0.0.5", "admin", "pw", "1c2f.a261.d2d6", "t.txt", 30};
const std::string kCmd =
    "debug wireless mac 1c2f.a261.d2d6 to-file flash:/t.txt level debug monitor-time 30";

struct CycleRun {
  std::string out;
  std::vector<int64_t> pauses;  // none after the last iteration
  bool every_appended;
};

CycleRun cycle(ScriptedBackend& b, int64_t iterations, OperatorAnswers p = kParams) {
  std::ostringstream out;
  RecordingSleeper sleeper;
  const bool every_appended = runCycle(p, b, sleeper, out, iterations);
  return {out.str(), sleeper.pauses, every_appended};
}

// Three clients of one controller, the file t.txt.
const std::vector<ClientTrace> kThree{
    {"aaaa.bbbb.cccc", "t-aaaabbbbcccc.txt", "t-aaaabbbbcccc.txt"},
    {"11:22:33:44:55:66", "t-112233445566.txt", "t-112233445566.txt"},
    {"0a0b0c0d0e0f", "t-0a0b0c0d0e0f.txt", "t-0a0b0c0d0e0f.txt"}};

CycleRun cycleOfThree(ScriptedBackend& b) {
  std::ostringstream out;
  RecordingSleeper sleeper;
  const bool every_appended = runCycle(kParams, kThree, b, sleeper, out, 1);
  return {out.str(), sleeper.pauses, every_appended};
}

TEST(Cycle, SuccessfulIteration) {
  ScriptedBackend b;
  const CycleRun r = cycle(b, 1);
  EXPECT_EQ(r.out,
            "Starting iteration 1\n"
            "Connected to WLC successfully\n"
            "Running command:  " +
                kCmd +
                "\n"
                "Waiting for 30 seconds to complete trace...\n"
                "Downloading trace file from WLC...\n"
                "Trace file downloaded and appended successfully\n"
                "Deleting trace file from WLC...\n"
                "Iteration 1 done. Press Ctrl+C to stop or wait for next iteration.\n");
  EXPECT_EQ(r.pauses, std::vector<int64_t>{45});
  EXPECT_TRUE(r.every_appended);
  EXPECT_EQ(b.log, (std::vector<std::string>{"connect", "open session", "run " + kCmd,
                                             "close session", "connect",
                                             "download t.txt on client2", "delete t.txt on client2",
                                             "close client2", "close client1"}));
}

TEST(Cycle, FailedFirstLogins) {
  ScriptedBackend b;
  b.connect_errors = {"dial tcp 10.0.0.5:22: i/o timeout", "EOF"};
  const CycleRun r = cycle(b, 3);
  EXPECT_EQ(r.out.substr(0, r.out.find("Connected")),
            "Starting iteration 1\n"
            "Failed to connect to WLC:  dial tcp 10.0.0.5:22: i/o timeout\n"
            "Waiting 30 seconds before retry...\n"
            "Starting iteration 2\n"
            "Failed to connect to WLC:  EOF\n"
            "Waiting 30 seconds before retry...\n"
            "Starting iteration 3\n");
  EXPECT_NE(r.out.find("Iteration 3 done."), std::string::npos);
  EXPECT_EQ(r.pauses, (std::vector<int64_t>{30, 30, 45}));
  EXPECT_FALSE(r.every_appended) << "iterations 1 and 2 saved nothing";
}

TEST(Cycle, RefusedSessionClosesClientBeforeTheRetryLine) {
  ScriptedBackend b;
  b.session_errors = {"ssh: rejected: resource shortage (too many sessions)"};
  const CycleRun r = cycle(b, 2);
  EXPECT_EQ(r.out.substr(0, r.out.find("Connected", r.out.find("iteration 2"))),
            "Starting iteration 1\n"
            "Connected to WLC successfully\n"
            "Failed to create session:  ssh: rejected: resource shortage (too many sessions)\n"
            "Waiting 30 seconds before retry...\n"
            "Starting iteration 2\n");
  EXPECT_EQ(r.pauses, (std::vector<int64_t>{30, 45}));
  EXPECT_FALSE(r.every_appended);
  EXPECT_EQ(std::vector<std::string>(b.log.begin(), b.log.begin() + 3),
            (std::vector<std::string>{"connect", "open session", "close client1"}));
}

// The last iteration of a bounded run is followed by no pause, and so by no line announcing one.
TEST(Cycle, NoRetryLineAfterTheLastIteration) {
  ScriptedBackend b;
  b.connect_errors = {"EOF"};
  const CycleRun r = cycle(b, 1);
  EXPECT_EQ(r.out, "Starting iteration 1\nFailed to connect to WLC:  EOF\n");
  EXPECT_EQ(r.pauses, std::vector<int64_t>{});
}

// Logins refused (a wrong password, a key not trusted) back off: each refusal in a row doubles the
// retry pause, up to 30 minutes; a failure of the network pauses 30 s and leaves the row as it is;
// a successful login, first or second, ends it. The line names the pause.
TEST(Backoff, RefusedLoginsDoubleThePause) {
  constexpr const char* kRefused = "ssh: handshake failed: ssh: unable to authenticate";
  constexpr const char* kNetwork = "dial tcp 10.0.0.5:22: connect: connection refused";
  const struct {
    const char* name;
    std::vector<const char*> logins;  // each login's outcome in turn: kRefused, kNetwork or ""
    int iterations;
    std::vector<int64_t> waits;  // the retry lines' seconds
  } cases[] = {
      {"refusals in a row",
       {kRefused, kRefused, kRefused, kRefused, kRefused, kRefused, kRefused, kRefused, kRefused},
       9,
       {30, 60, 120, 240, 480, 960, 1800, 1800}},
      {"a network failure between two refusals",
       {kRefused, kNetwork, kRefused, kRefused},
       4,
       {30, 30, 60}},
      {"ended by a success", {kRefused, kRefused, "", "", kRefused, kRefused}, 5, {30, 60, 30}},
      {"second logins refused", {"", kRefused, kRefused, "", kRefused, kRefused}, 4, {30, 60, 30}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedBackend b;
    for (const char* login : c.logins) {
      b.connect_errors.push_back(login);
      if (*login != '\0') b.refusals.push_back(std::string(login) == kRefused);
    }
    const CycleRun r = cycle(b, c.iterations);
    std::vector<int64_t> waits;
    const std::regex line(R"(\nWaiting (\d+) seconds before retry\.\.\.\n)");
    for (auto m = std::sregex_iterator(r.out.begin(), r.out.end(), line);
         m != std::sregex_iterator(); ++m) {
      waits.push_back(std::stoll((*m)[1]));
    }
    EXPECT_EQ(waits, c.waits) << r.out;
    for (const int64_t w : c.waits) {
      EXPECT_NE(std::find(r.pauses.begin(), r.pauses.end(), w), r.pauses.end()) << w;
    }
  }
}

TEST(Cycle, FailedTraceCommandPausesFiveSecondsSilently) {
  ScriptedBackend b;
  b.run_errors = {"Process exited with status 1"};
  const CycleRun r = cycle(b, 1);
  EXPECT_EQ(r.out,
            "Starting iteration 1\n"
            "Connected to WLC successfully\n"
            "Running command:  " +
                kCmd +
                "\n"
                "Command execution failed:  Process exited with status 1\n");
  EXPECT_EQ(r.pauses, std::vector<int64_t>{});
  EXPECT_FALSE(r.every_appended);
  EXPECT_EQ(b.log.back(), "close client1");
  EXPECT_EQ(b.log[b.log.size() - 2], "close session");
}

TEST(Cycle, FailedSecondLoginSkipsTheFilePhase) {
  ScriptedBackend b;
  b.connect_errors = {"", "ssh: handshake failed: EOF"};
  const CycleRun r = cycle(b, 1);
  EXPECT_EQ(r.out,
            "Starting iteration 1\n"
            "Connected to WLC successfully\n"
            "Running command:  " +
                kCmd +
                "\n"
                "Waiting for 30 seconds to complete trace...\n"
                "Failed to reconnect to WLC for file operations:  ssh: handshake failed: EOF\n"
                "Skipping file operations for this iteration\n"
                "Iteration 1 done. Press Ctrl+C to stop or wait for next iteration.\n"
                "Trace file flash:/t.txt kept on WLC: not saved by the end of the run\n");
  EXPECT_EQ(r.pauses, std::vector<int64_t>{45});
  EXPECT_FALSE(r.every_appended);
  EXPECT_EQ(b.log.back(), "close client1");
}

// Each way a download ends: its lines, and whether the trace is then deleted on the controller. A
// trace that was not saved is the only copy: it stays, and a run that ends with it there says so.
TEST(Cycle, EachDownloadOutcome) {
  const struct {
    Download outcome;
    const char* lines;
    bool deletes;
  } cases[] = {
      {Download::kAppended, "Trace file downloaded and appended successfully\n", true},
      {Download::kEmpty, "Failed to download trace file\n", true},
      {Download::kDisplayFailed,
       "Failed to download trace file\nKeeping trace file on WLC: download failed\n", false},
      {Download::kNoSession,
       "Failed to download trace file\nKeeping trace file on WLC: download failed\n", false},
      {Download::kLocalFailure, "Keeping trace file on WLC: local append failed\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines);
    ScriptedBackend b;
    b.downloads = {c.outcome};
    const CycleRun r = cycle(b, 1);
    const std::string end =
        c.deletes ? "Deleting trace file from WLC...\nIteration 1 done."
                  : "Iteration 1 done. Press Ctrl+C to stop or wait for next iteration.\n"
                    "Trace file flash:/t.txt kept on WLC: not saved by the end of the run\n";
    EXPECT_NE(r.out.find(std::string("Downloading trace file from WLC...\n") + c.lines + end),
              std::string::npos)
        << r.out;
    EXPECT_EQ(std::count(b.log.begin(), b.log.end(), "delete t.txt on client2"), c.deletes ? 1 : 0);
    EXPECT_EQ(r.pauses, std::vector<int64_t>{45});
    EXPECT_EQ(r.every_appended, c.outcome == Download::kAppended);
    EXPECT_EQ(b.log.back(), "close client1");
  }
}

// A trace that was not saved is downloaded on the next iteration's first connection, before the
// trace command that would record over it, and deleted once saved. A trace saved in a later
// iteration counts as saved for the run.
TEST(KeptTrace, SavedBeforeTheNextTraceCommand) {
  const struct {
    const char* name;
    std::deque<std::string> connect_errors;
    std::deque<Download> downloads;
    const char* kept_because;  // the line of iteration 1 that keeps it
    const char* second_first;  // iteration 2's first connection
  } cases[] = {
      {"display cut", {}, {Download::kDisplayFailed}, "download failed", "client3"},
      {"local failure", {}, {Download::kLocalFailure}, "local append failed", "client3"},
      {"second login failed", {"", "ssh: handshake failed: EOF"}, {}, nullptr, "client2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedBackend b;
    b.connect_errors = c.connect_errors;
    b.downloads = c.downloads;
    const CycleRun r = cycle(b, 2);
    if (c.kept_because != nullptr) {
      EXPECT_NE(r.out.find(std::string("Keeping trace file on WLC: ") + c.kept_because +
                           "\nIteration 1 done."),
                std::string::npos)
          << r.out;
    }
    EXPECT_NE(r.out.find("Starting iteration 2\n"
                         "Connected to WLC successfully\n"
                         "Downloading trace file kept from iteration 1 from WLC...\n"
                         "Trace file downloaded and appended successfully\n"
                         "Deleting trace file from WLC...\n"
                         "Running command:  " +
                         kCmd + "\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("not saved by the end"), std::string::npos) << r.out;
    EXPECT_TRUE(r.every_appended);
    // On iteration 2's first connection: the kept trace, then the trace command.
    const auto at =
        std::find(b.log.begin(), b.log.end(), std::string("download t.txt on ") + c.second_first);
    ASSERT_NE(at, b.log.end());
    EXPECT_EQ(*(at + 1), std::string("delete t.txt on ") + c.second_first);
    EXPECT_EQ(*(at + 2), "open session");
    EXPECT_EQ(std::count_if(b.log.begin(), b.log.end(),
                            [](const std::string& l) { return l.rfind("delete", 0) == 0; }),
              2);
  }
}

// Only failed displays count: the third is the last, and then the trace is deleted unsaved and the
// client traced again. Meanwhile its trace command is not sent, and an iteration that sent none
// ends with the retry pause. A local failure (a full disk) never gives a trace up.
TEST(KeptTrace, GivenUpAfterTheThirdFailedDisplayOnly) {
  ScriptedBackend b;
  b.downloads = {Download::kDisplayFailed, Download::kDisplayFailed, Download::kDisplayFailed};
  const CycleRun r = cycle(b, 3);
  const std::string skip =
      "Skipping the trace of 1c2f.a261.d2d6: the trace kept from iteration 1 is still on WLC\n";
  EXPECT_NE(r.out.find("Starting iteration 2\n"
                       "Connected to WLC successfully\n"
                       "Downloading trace file kept from iteration 1 from WLC...\n"
                       "Failed to download trace file\n"
                       "Keeping trace file on WLC: download failed\n" +
                       skip +
                       "Waiting 30 seconds before retry...\n"
                       "Starting iteration 3\n"
                       "Connected to WLC successfully\n"
                       "Downloading trace file kept from iteration 1 from WLC...\n"
                       "Failed to download trace file\n"
                       "Giving up the trace flash:/t.txt kept from iteration 1\n"
                       "Deleting trace file from WLC...\n"
                       "Running command:  " +
                       kCmd + "\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.pauses, (std::vector<int64_t>{45, 10, 30, 45}));
  EXPECT_FALSE(r.every_appended);
  EXPECT_EQ(r.out.find("not saved by the end"), std::string::npos) << "iteration 3's was saved";

  ScriptedBackend full_disk;
  full_disk.downloads.assign(5, Download::kLocalFailure);
  const CycleRun disk = cycle(full_disk, 5);
  EXPECT_EQ(disk.out.find("Giving up"), std::string::npos) << disk.out;
  size_t skips = 0;
  for (size_t at = disk.out.find(skip); at != std::string::npos; at = disk.out.find(skip, at + 1))
    ++skips;
  EXPECT_EQ(skips, 4u) << disk.out;
  EXPECT_NE(disk.out.find(skip +
                          "Trace file flash:/t.txt kept on WLC: not saved by the end of the run\n"),
            std::string::npos)
      << disk.out;
  EXPECT_EQ(std::count_if(full_disk.log.begin(), full_disk.log.end(),
                          [](const std::string& l) { return l.rfind("delete", 0) == 0; }),
            0);
  EXPECT_FALSE(disk.every_appended);
}

// The state file of t.txt in `dir`, held by the test as a run holds it.
std::unique_ptr<StateFile> stateIn(const testing::ScratchDir& dir) {
  bool busy = false;
  std::string damaged;
  auto state = StateFile::open(dir.path() + "/t.txt", &busy, &damaged);
  EXPECT_TRUE(state.ok() && damaged.empty());
  return state.ok() ? std::move(state).value() : nullptr;
}

// Nothing is asked of the controller before its record is on the disk: with a state file that
// cannot be written, no trace command goes out, and each iteration is a failure with the retry
// pause.
TEST(CycleState, NoTraceCommandWithoutItsRecord) {
  const testing::ScratchDir dir("wlctrace-cycle-state");
  const auto state = stateIn(dir);
  testing::run("mkdir " + dir.path() + "/t.txt.wlctrace-state.tmp");
  ScriptedBackend b;
  std::ostringstream out;
  RecordingSleeper sleeper;
  CycleLinks links;
  links.state = state.get();
  EXPECT_FALSE(runCycle(kParams, b, sleeper, out, 2, links));
  EXPECT_EQ(b.log, (std::vector<std::string>{"connect", "open session", "close session",
                                             "close client1", "connect", "open session",
                                             "close session", "close client2"}));
  const std::string failed =
      "Failed to write the state file: create " + dir.path() + "/t.txt.wlctrace-state.tmp: ";
  const std::string text = out.str();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 7) << text;
  EXPECT_NE(out.str().find("Connected to WLC successfully\n" + failed), std::string::npos)
      << out.str();
  EXPECT_NE(out.str().find("\nWaiting 30 seconds before retry...\nStarting iteration 2\n"),
            std::string::npos)
      << out.str();
  EXPECT_EQ(sleeper.pauses, std::vector<int64_t>{30});
}

// A trace appended whose "saved" stage cannot be written stays on the controller, saved: the next
// iteration writes the stage and deletes it before its trace command, and never fetches it again.
TEST(CycleState, SavedStageWrittenLaterThenDeleted) {
  const testing::ScratchDir dir("wlctrace-cycle-state");
  const auto state = stateIn(dir);
  const std::string tmp = dir.path() + "/t.txt.wlctrace-state.tmp";
  ScriptedBackend b;
  int downloads = 0;
  b.on_download = [&] {
    if (++downloads == 1) testing::run("mkdir " + tmp);
  };
  b.on_connect = [&](int n) {
    if (n == 3) testing::run("rmdir " + tmp);
  };
  std::ostringstream out;
  RecordingSleeper sleeper;
  CycleLinks links;
  links.state = state.get();
  EXPECT_FALSE(runCycle(kParams, b, sleeper, out, 2, links));
  EXPECT_EQ(b.log, (std::vector<std::string>{
                       "connect", "open session", "run " + kCmd, "close session", "connect",
                       "download t.txt on client2", "close client2", "close client1",
                       // iteration 2: the saved trace deleted, unfetched, before the new command
                       "connect", "delete t.txt on client3", "open session", "run " + kCmd,
                       "close session", "connect", "download t.txt on client4",
                       "delete t.txt on client4", "close client4", "close client3"}));
  EXPECT_NE(out.str().find("Trace file downloaded and appended successfully\n"
                           "Failed to write the state file: create " +
                           tmp + ": "),
            std::string::npos)
      << out.str();
  EXPECT_NE(out.str().find("Keeping trace file on WLC: the state file cannot be written\n"
                           "Iteration 1 done."),
            std::string::npos)
      << out.str();
  EXPECT_NE(out.str().find("Connected to WLC successfully\n"
                           "Trace file flash:/t.txt was saved in iteration 1\n"
                           "Deleting trace file from WLC...\n"),
            std::string::npos)
      << out.str();
  EXPECT_EQ(testing::readFile(dir.path() + "/t.txt.wlctrace-state"), "wlctrace-state 2\n");
}

TEST(Cycle, CounterGrowsWhateverTheOutcome) {
  ScriptedBackend b;
  b.connect_errors = {"x", ""};
  b.session_errors = {"y"};
  b.run_errors = {"", "z"};
  const CycleRun r = cycle(b, 5);
  for (int i = 1; i <= 5; ++i) {
    EXPECT_NE(r.out.find("Starting iteration " + std::to_string(i) + "\n"), std::string::npos);
  }
  // 1: login fails; 2: session refused; 3: success; 4: command fails; 5: success.
  EXPECT_EQ(r.pauses, (std::vector<int64_t>{30, 30, 45, 10, 5, 45}));
  EXPECT_FALSE(r.every_appended);
  EXPECT_NE(r.out.find("Iteration 5 done."), std::string::npos);
  EXPECT_EQ(r.out.find("Iteration 4 done."), std::string::npos);
}

// Several clients: every trace command on the first connection in the order given, one wait, the
// downloads together on the second, then the deletes one by one; the file-phase lines name files.
TEST(SeveralClients, WholeIteration) {
  ScriptedBackend b;
  const CycleRun r = cycleOfThree(b);
  const auto cmd = [](const ClientTrace& c) {
    return "Running command:  debug wireless mac " + c.mac + " to-file flash:/" + c.remote +
           " level debug monitor-time 30\n";
  };
  EXPECT_EQ(r.out,
            "Starting iteration 1\n"
            "Connected to WLC successfully\n" +
                cmd(kThree[0]) + cmd(kThree[1]) + cmd(kThree[2]) +
                "Waiting for 30 seconds to complete trace...\n"
                "Downloading trace file flash:/t-aaaabbbbcccc.txt from WLC...\n"
                "Downloading trace file flash:/t-112233445566.txt from WLC...\n"
                "Downloading trace file flash:/t-0a0b0c0d0e0f.txt from WLC...\n"
                "Trace file flash:/t-aaaabbbbcccc.txt downloaded and appended to "
                "t-aaaabbbbcccc.txt\n"
                "Trace file flash:/t-112233445566.txt downloaded and appended to "
                "t-112233445566.txt\n"
                "Trace file flash:/t-0a0b0c0d0e0f.txt downloaded and appended to "
                "t-0a0b0c0d0e0f.txt\n"
                "Deleting trace file flash:/t-aaaabbbbcccc.txt from WLC...\n"
                "Deleting trace file flash:/t-112233445566.txt from WLC...\n"
                "Deleting trace file flash:/t-0a0b0c0d0e0f.txt from WLC...\n"
                "Iteration 1 done. Press Ctrl+C to stop or wait for next iteration.\n");
  EXPECT_TRUE(r.every_appended);
  EXPECT_EQ(r.pauses, std::vector<int64_t>{45});
  EXPECT_EQ(b.log.size(), 19u);
  EXPECT_EQ(b.log[13], "download t-0a0b0c0d0e0f.txt to t-0a0b0c0d0e0f.txt on client2");
  EXPECT_EQ(b.log[14], "delete t-aaaabbbbcccc.txt (named) on client2");
}

// A failed trace command ends that client's part alone; a trace kept for a local failure is not
// deleted; a failed display still deletes. Any of them makes the iteration count as failed.
TEST(SeveralClients, OneClientsFailureLeavesTheOthers) {
  ScriptedBackend b;
  b.run_errors = {"", "Process exited with status 1"};
  b.downloads = {Download::kLocalFailure, Download::kAppended};
  const CycleRun r = cycleOfThree(b);
  EXPECT_NE(r.out.find("monitor-time 30\nCommand execution failed:  Process exited with status 1\n"
                       "Running command:  debug wireless mac 0a0b0c0d0e0f"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Keeping trace file flash:/t-aaaabbbbcccc.txt on WLC: local append failed\n"
                       "Trace file flash:/t-0a0b0c0d0e0f.txt downloaded and appended to "
                       "t-0a0b0c0d0e0f.txt\n"
                       "Deleting trace file flash:/t-0a0b0c0d0e0f.txt from WLC...\n"
                       "Iteration 1 done."),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("t-112233445566.txt from WLC"), std::string::npos);
  EXPECT_FALSE(r.every_appended);
  EXPECT_EQ(std::count_if(b.log.begin(), b.log.end(),
                          [](const std::string& l) { return l.rfind("delete", 0) == 0; }),
            1);

  // Every trace command failing: no wait, no file phase, the pause after a failed command.
  ScriptedBackend all_fail;
  all_fail.run_errors = {"x", "y", "z"};
  const CycleRun none = cycleOfThree(all_fail);
  EXPECT_EQ(none.out.find("Waiting for"), std::string::npos);
  EXPECT_EQ(std::count(all_fail.log.begin(), all_fail.log.end(), "connect"), 1);
  EXPECT_FALSE(none.every_appended);
}

// Several clients: one client's failed download keeps its trace alone; the next iteration
// downloads it first (named), and while it stays unsaved that client alone is skipped.
TEST(SeveralClients, OneClientsKeptTraceLeavesTheOthers) {
  ScriptedBackend b;
  b.downloads = {Download::kAppended, Download::kDisplayFailed, Download::kAppended,
                 Download::kDisplayFailed};
  std::ostringstream out;
  RecordingSleeper sleeper;
  const bool every = runCycle(kParams, kThree, b, sleeper, out, 2);
  const std::string r = out.str();
  EXPECT_NE(r.find("Failed to download trace file flash:/t-112233445566.txt\n"
                   "Keeping trace file flash:/t-112233445566.txt on WLC: download failed\n"),
            std::string::npos)
      << r;
  EXPECT_NE(r.find("Starting iteration 2\n"
                   "Connected to WLC successfully\n"
                   "Downloading trace file flash:/t-112233445566.txt kept from iteration 1 from "
                   "WLC...\n"
                   "Failed to download trace file flash:/t-112233445566.txt\n"
                   "Keeping trace file flash:/t-112233445566.txt on WLC: download failed\n"
                   "Running command:  debug wireless mac aaaa.bbbb.cccc to-file "
                   "flash:/t-aaaabbbbcccc.txt level debug monitor-time 30\n"
                   "Skipping the trace of 11:22:33:44:55:66: the trace kept from iteration 1 is "
                   "still on WLC\n"
                   "Running command:  debug wireless mac 0a0b0c0d0e0f"),
            std::string::npos)
      << r;
  EXPECT_NE(r.find("Iteration 2 done. Press Ctrl+C to stop or wait for next iteration.\n"
                   "Trace file flash:/t-112233445566.txt kept on WLC: not saved by the end of "
                   "the run\n"),
            std::string::npos)
      << r;
  EXPECT_EQ(std::count(b.log.begin(), b.log.end(), "delete t-112233445566.txt (named) on client2"),
            0);
  EXPECT_EQ(std::count(b.log.begin(), b.log.end(), "delete t-aaaabbbbcccc.txt (named) on client4"),
            1);
  EXPECT_FALSE(every);
}

TEST(Cycle, MonitorTimeSetsCommandAndWait) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  const std::pair<int64_t, int64_t> cases[] = {{0, 15},      {-15, 0},          {-30, -15},
                                               {kMax, kMax}, {kMax - 15, kMax}, {kMin, kMin + 15}};
  for (const auto& [monitor, wait] : cases) {
    ScriptedBackend b;
    OperatorAnswers p = kParams;
    p.monitorTime = monitor;
    const CycleRun r = cycle(b, 1, p);
    const std::string n = std::to_string(monitor);
    EXPECT_NE(r.out.find("level debug monitor-time " + n + "\n"), std::string::npos) << n;
    EXPECT_NE(r.out.find("Waiting for " + n + " seconds to complete trace...\n"),
              std::string::npos);
    EXPECT_EQ(r.pauses, std::vector<int64_t>{wait}) << n;
  }
}

TEST(Cycle, TraceCommandTakesTextsUnchanged) {
  OperatorAnswers p = kParams;
  p.mac = "aa:bb cc";
  p.filename = "dir/x%s y";
  p.monitorTime = -7;
  EXPECT_EQ(traceCommand(p.mac, p.filename, p.monitorTime),
            "debug wireless mac aa:bb cc to-file flash:/dir/x%s y level debug monitor-time -7");
}

}  // namespace
}  // namespace wlctrace
