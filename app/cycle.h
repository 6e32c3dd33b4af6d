// The endless trace cycle, over a seam that stands for the controller and the file phase.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "app/prompts.h"
#include "base/result.h"
#include "fleet/state_file.h"
#include "fleet/targets.h"
#include "report/metrics.h"
#include "tracefile/rotation.h"
#include "tracefile/trace_file.h"

namespace wlctrace {

using tracefile::Download;

// What one iteration needs of the controller and the local file: the program's real one
// (ControllerBackend) and the tests' scripted one. Destroying a Connection closes it; destroying a
// Channel closes that session channel.
class TraceBackend {
 public:
  class Channel {
   public:
    virtual ~Channel() = default;
    virtual Status runPlain(const std::string& cmd) = 0;
  };
  class Connection {
   public:
    virtual ~Connection() = default;
    virtual Result<std::unique_ptr<Channel>> openSession() = 0;
    // The file phase's operations print their own lines. The download appends the trace of
    // `filename` to the local file `local_path` as it arrives; `*bytes` is what it received. A
    // `recovery` (a trace that may never have been recorded) appends nothing when the controller
    // answers only that it has no such file (kNoFile).
    virtual Download downloadFile(const std::string& filename, const std::string& local_path,
                                  uint64_t* bytes, bool recovery) = 0;
    // Several clients' traces at once, each into its local file (`recovery[i]` as downloadFile's):
    // `started(i)` and `ended(i, how, bytes)` tell of each as it goes; returns when every one has
    // ended.
    using Ended = std::function<void(size_t i, Download how, uint64_t bytes)>;
    virtual void downloadFiles(const std::vector<ClientTrace>& traces,
                               const std::vector<char>& recovery,
                               const std::function<void(size_t i)>& started,
                               const Ended& ended) = 0;
    // `name_file`: the reply's line names the file. False when the delete failed.
    virtual bool deleteFile(const std::string& filename, bool name_file = false) = 0;
    // The numeric address the connection reached; empty when it cannot be told.
    virtual std::string reached() const { return {}; }
  };
  virtual ~TraceBackend() = default;

  virtual Result<std::unique_ptr<Connection>> connect(const OperatorAnswers& answers) = 0;
  // The second connection of an iteration, for its file phase: as connect.
  virtual Result<std::unique_ptr<Connection>> connectForFiles(const OperatorAnswers& answers) {
    return connect(answers);
  }
};

// The cycle's only way to let time pass: its pauses and the trace wait. The program's keeps the
// open connections serviced meanwhile; tests record the lengths instead of waiting.
class Sleeper {
 public:
  virtual ~Sleeper() = default;
  // Returns after `seconds`; zero or less returns at once.
  virtual void sleepSeconds(int64_t seconds) = 0;
  // The trace wait of `seconds` for a trace of `monitor_time`: as sleepSeconds; the program's shows
  // the time left on a terminal.
  virtual void waitForTrace(int64_t seconds, int64_t /*monitor_time*/) { sleepSeconds(seconds); }
  // The pause before an iteration is tried again after a failure: as sleepSeconds.
  virtual void retryAfter(int64_t seconds) { sleepSeconds(seconds); }
};

// Which clients a cycle traces, asked before each of its iterations (a list that is read again
// while the run goes on).
class ClientRoster {
 public:
  virtual ~ClientRoster() = default;
  // The clients to trace from this iteration on; none: the controller is no longer traced.
  virtual std::vector<ClientTrace> clients() = 0;
  // Asked once the cycle has nothing left to do: whether it ends (false: listed again meanwhile).
  virtual bool end() = 0;
};

// What a cycle shares with the rest of the run; each part may be left out.
struct CycleLinks {
  tracefile::Rotation* rotation = nullptr;
  report::CycleMetrics metrics;
  ClientRoster* roster = nullptr;
  StateFile* state = nullptr;
  std::vector<TraceEntry> left;  // the traces a run before this one left on this controller
  // Seconds, up to which each retry pause is lengthened at random: the cycles of a run that fail
  // together (the directory server behind the logins down) do not all retry together.
  int64_t retry_jitter = 0;
};

// "debug wireless mac <mac> to-file flash:/<filename> level debug monitor-time <n>"
std::string traceCommand(const std::string& mac, const std::string& filename, int64_t monitor_time);

// Runs iterations on the controller answers.wlcHost until the process ends, or `max_iterations` of
// them when given, without the pause (nor its line) that would follow the last. Every line goes to
// `out` at once; every pause goes through `sleeper`. A login refused (Error::refusal) makes the
// retry pause 30 s, doubled for each further refusal in a row, 30 minutes at most; a successful
// login ends the row. With several clients, the trace commands run one after the
// other on the first connection and the downloads at the same time on the second, and the
// file-phase lines name the file.
//
// A trace is deleted on the controller only once it is saved (or its display printed nothing).
// One that is not saved stays there, and the next iteration downloads it on its first connection
// before any trace command; meanwhile its client's trace command is not sent. After its third
// failed display it is deleted unsaved. Returns whether every iteration sent every client's trace
// command and every trace was saved by the end (each one still kept is named then).
//
// The links: `rotation`, when given, hears of each trace before and after it is saved, with the
// time its trace command ran, and is asked before the downloads whether the disk has room: without
// it, the traces stay kept on the controller (which counts as no failed display). `metrics` hear
// of each iteration, failure, refusal, saved trace and kept trace, and of the clients that come
// and go. `roster`, when given, says before each iteration which clients are traced (`clients`
// those of the first): a client that leaves is no longer traced, but its kept trace is still
// saved, with one last connection if need be; the cycle ends once no client is left and nothing
// is kept (or after `max_iterations`). `state` records each trace before its command is sent and
// each step of its saving; `left` are saved as kept traces ("kept from the last run") before any
// trace command, once their recording has ended (command's time + monitor time + 15 s), those
// already saved deleted only.
bool runCycle(const OperatorAnswers& answers, const std::vector<ClientTrace>& clients,
              TraceBackend& backend, Sleeper& sleeper, std::ostream& out,
              std::optional<int64_t> max_iterations = std::nullopt, CycleLinks links = {});
// One client: answers.mac into answers.filename, on the controller and locally.
bool runCycle(const OperatorAnswers& answers, TraceBackend& backend, Sleeper& sleeper,
              std::ostream& out, std::optional<int64_t> max_iterations = std::nullopt,
              CycleLinks links = {});

}  // namespace wlctrace
