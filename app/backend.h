// The cycle's backend on the real controller connection and the trace file operations, and its
// sleeper: both run on one event loop, which the caller owns and which outlives them.
#pragma once

#include <ostream>

#include "app/cycle.h"
#include "controller/connection.h"

namespace wlctrace {

class ControllerBackend : public TraceBackend {
 public:
  ControllerBackend(controller::EventLoop& loop, controller::ConnectOptions options,
                    std::ostream& out)
      : loop_(loop), options_(std::move(options)), out_(out) {}

  Result<std::unique_ptr<Connection>> connect(const OperatorAnswers& answers) override;
  bool appendToFile(const std::string& filename, const OutputBuffer& content) override;

 private:
  controller::EventLoop& loop_;
  controller::ConnectOptions options_;
  std::ostream& out_;
};

// Pauses that keep the open connections serviced: the trace wait is not a bare sleep.
class LoopSleeper : public Sleeper {
 public:
  explicit LoopSleeper(controller::EventLoop& loop) : loop_(loop) {}
  void sleepSeconds(int64_t seconds) override { loop_.serviceFor(seconds); }

 private:
  controller::EventLoop& loop_;
};

}  // namespace wlctrace
