// The endless trace cycle, over a seam that stands for the controller and the file phase.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "app/prompts.h"
#include "base/result.h"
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
    // The file phase's operations print their own lines. The download appends the trace to the
    // local file `filename` as it arrives.
    virtual Download downloadFile(const std::string& filename) = 0;
    virtual void deleteFile(const std::string& filename) = 0;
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
};

// "debug wireless mac <mac> to-file flash:/<filename> level debug monitor-time <n>"
std::string traceCommand(const OperatorAnswers& answers);

// Runs iterations until the process ends, or `max_iterations` of them when given, without the pause
// that would follow the last. Every line goes to `out` at once; every pause goes through `sleeper`.
// Returns whether every iteration appended its trace to the local file.
bool runCycle(const OperatorAnswers& answers, TraceBackend& backend, Sleeper& sleeper,
              std::ostream& out, std::optional<int64_t> max_iterations = std::nullopt);

}  // namespace wlctrace
