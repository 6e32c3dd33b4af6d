// The cycle's backend on the real controller connection and the trace file operations, and its
// sleeper: both run on one event loop, which the caller owns and which outlives them.
#pragma once

#include <ostream>

#include "app/cycle.h"
#include "app/status_line.h"
#include "controller/connection.h"

namespace wlctrace {

class ControllerBackend : public TraceBackend {
 public:
  // A status line, when given, shows the progress of a download that takes more than a second.
  ControllerBackend(controller::EventLoop& loop, controller::ConnectOptions options,
                    std::ostream& out, StatusLine* status = nullptr)
      : loop_(loop), options_(std::move(options)), out_(out), status_(status) {}

  Result<std::unique_ptr<Connection>> connect(const OperatorAnswers& answers) override;

 private:
  controller::EventLoop& loop_;
  controller::ConnectOptions options_;
  std::ostream& out_;
  StatusLine* status_;
};

// Pauses that keep the open connections serviced: the trace wait is not a bare sleep. With a
// status line, the trace wait shows the time left on it, once a second.
class LoopSleeper : public Sleeper {
 public:
  explicit LoopSleeper(controller::EventLoop& loop, StatusLine* status = nullptr)
      : loop_(loop), status_(status) {}
  void sleepSeconds(int64_t seconds) override { loop_.serviceFor(seconds); }
  void waitForTrace(int64_t seconds, int64_t monitor_time) override;

 private:
  controller::EventLoop& loop_;
  StatusLine* status_;
};

}  // namespace wlctrace
