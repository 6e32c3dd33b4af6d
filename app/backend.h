// The cycle's backend on the real controller connection and the trace file operations, and its
// sleeper: both run on one event loop, which the caller owns and which outlives them.
#pragma once

#include <atomic>
#include <mutex>
#include <ostream>

#include "app/cycle.h"
#include "app/run_board.h"
#include "app/status_line.h"
#include "controller/connection.h"

namespace wlctrace {

// The places for downloads that the cycles of a run share (each holds up to
// kDownloadsPerConnection of them at once): a download starts only with one. Thread-safe.
class DownloadSlots {
 public:
  explicit DownloadSlots(size_t count) : free_(static_cast<int64_t>(count)) {}
  bool tryTake();
  void give() { ++free_; }

 private:
  std::atomic<int64_t> free_;
};

// The logins of a run's cycles, begun at most `per_second` a second across them, so that a campus
// that starts or retries all at once sends no burst to the directory server behind the
// controllers' logins. Thread-safe.
class LoginPace {
 public:
  explicit LoginPace(int64_t per_second) : gap_ms_(1000 / per_second) {}
  // How long the caller waits before its login begins; its turn is kept from now on.
  int64_t turnInMs();

 private:
  std::mutex mu_;
  const int64_t gap_ms_;
  int64_t next_ms_ = 0;  // steady clock: the next free turn
};

// What a cycle shares with the others of a run of several controllers.
struct SharedRun {
  DownloadSlots* slots = nullptr;  // null: no limit beyond the connection's own
  CycleState* state = nullptr;     // where the cycle tells the run's status line what it does
  LoginPace* logins = nullptr;     // null: each login at once
};

class ControllerBackend : public TraceBackend {
 public:
  // A status line, when given, shows the progress of a download that takes more than a second.
  ControllerBackend(controller::EventLoop& loop, controller::ConnectOptions options,
                    std::ostream& out, StatusLine* status = nullptr, SharedRun shared = {})
      : loop_(loop), options_(std::move(options)), out_(out), status_(status), shared_(shared) {}

  Result<std::unique_ptr<Connection>> connect(const OperatorAnswers& answers) override;

 private:
  controller::EventLoop& loop_;
  controller::ConnectOptions options_;
  std::ostream& out_;
  StatusLine* status_;
  SharedRun shared_;
};

// Pauses that keep the open connections serviced: the trace wait is not a bare sleep. With a
// status line, the trace wait shows the time left on it, once a second.
class LoopSleeper : public Sleeper {
 public:
  // `state`, when given, hears of each wait and pause.
  explicit LoopSleeper(controller::EventLoop& loop, StatusLine* status = nullptr,
                       CycleState* state = nullptr)
      : loop_(loop), status_(status), state_(state) {}
  void sleepSeconds(int64_t seconds) override { pause(CycleState::kPausing, seconds); }
  void retryAfter(int64_t seconds) override { pause(CycleState::kRetrying, seconds); }
  void waitForTrace(int64_t seconds, int64_t monitor_time) override;

 private:
  void pause(CycleState::Phase phase, int64_t seconds);
  controller::EventLoop& loop_;
  StatusLine* status_;
  CycleState* state_;
};

}  // namespace wlctrace
