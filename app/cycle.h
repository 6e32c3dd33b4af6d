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
#include "fleet/targets.h"
#include "base/result.h"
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
    // `filename` to the local file `local_path` as it arrives; `*bytes` is what it received.
    virtual Download downloadFile(const std::string& filename, const std::string& local_path,
                                  uint64_t* bytes) = 0;
    // Several clients' traces at once, each into its local file: `started(i)` and
    // `ended(i, how, bytes)` tell of each as it goes; returns when every one has ended.
    using Ended = std::function<void(size_t i, Download how, uint64_t bytes)>;
    virtual void downloadFiles(const std::vector<ClientTrace>& traces,
                               const std::function<void(size_t i)>& started,
                               const Ended& ended) = 0;
    // `name_file`: the reply's line names the file. False when the delete failed.
    virtual bool deleteFile(const std::string& filename, bool name_file = false) = 0;
  };
  virtual ~TraceBackend() = default;

  virtual Result<std::unique_ptr<Connection>> connect(const OperatorAnswers& answers) = 0;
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
// `rotation`, when given, hears of each trace before and after it is saved, with the time its
// trace command ran, and is asked before the downloads whether the disk has room: without it, the
// traces stay kept on the controller (which counts as no failed display). `metrics` hear of each
// iteration, failure, refusal, saved trace (client i of `clients`) and kept trace.
bool runCycle(const OperatorAnswers& answers, const std::vector<ClientTrace>& clients,
              TraceBackend& backend, Sleeper& sleeper, std::ostream& out,
              std::optional<int64_t> max_iterations = std::nullopt,
              tracefile::Rotation* rotation = nullptr, report::CycleMetrics metrics = {});
// One client: answers.mac into answers.filename, on the controller and locally.
bool runCycle(const OperatorAnswers& answers, TraceBackend& backend, Sleeper& sleeper,
              std::ostream& out, std::optional<int64_t> max_iterations = std::nullopt,
              tracefile::Rotation* rotation = nullptr, report::CycleMetrics metrics = {});

}  // namespace wlctrace
