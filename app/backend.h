// The cycle's backend on the real controller connection and the trace file operations, and its
// sleeper: both run on one event loop, which the caller owns and which outlives them.
#pragma once

#include <atomic>
#include <mutex>
#include <ostream>
#include <utility>

#include "app/cycle.h"
#include "app/run_board.h"
#include "app/status_line.h"
#include "controller/connection.h"
#include "tracefile/room.h"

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

// The file phases of a run's cycles: a cycle takes a place before its second login and gives it
// back as that connection closes, so that however many controllers' traces end together, only
// `count` of them hold a second connection and what its downloads read at once. Places go in the
// order they were asked for. Thread-safe.
class FilePlaces {
 public:
  explicit FilePlaces(size_t count) : count_(count) {}
  // The caller's number in the queue; it enters once none is ahead of it, and must leave after.
  uint64_t ask() { return asked_++; }
  // How many places must still be given back before `number` enters: 0, it enters now.
  uint64_t ahead(uint64_t number) const {
    const uint64_t open = left_.load() + count_;
    return number < open ? 0 : number - open + 1;
  }
  uint64_t count() const { return count_; }
  void leave() { ++left_; }

 private:
  const uint64_t count_;
  std::atomic<uint64_t> asked_{0};
  std::atomic<uint64_t> left_{0};
};

// A place among the file phases, given back as it is destroyed (none when default-made). Move-only.
class FilePlace {
 public:
  FilePlace() = default;
  explicit FilePlace(FilePlaces* places) : places_(places) {}
  FilePlace(FilePlace&& other) noexcept : places_(std::exchange(other.places_, nullptr)) {}
  FilePlace& operator=(FilePlace&& other) noexcept {
    std::swap(places_, other.places_);
    return *this;
  }
  ~FilePlace() {
    if (places_ != nullptr) places_->leave();
  }

 private:
  FilePlaces* places_ = nullptr;
};

// What a cycle shares with the others of a run of several controllers.
struct SharedRun {
  DownloadSlots* slots = nullptr;       // null: no limit beyond the connection's own
  CycleState* state = nullptr;          // where the cycle tells the run's status line what it does
  LoginPace* logins = nullptr;          // null: each login at once
  FilePlaces* files = nullptr;          // null: every file phase at once
  tracefile::DiskRoom* room = nullptr;  // the --min-free reservations a download writes against
};

class ControllerBackend : public TraceBackend {
 public:
  // A status line, when given, shows the progress of a download that takes more than a second.
  ControllerBackend(controller::EventLoop& loop, controller::ConnectOptions options,
                    std::ostream& out, StatusLine* status = nullptr, SharedRun shared = {})
      : loop_(loop), options_(std::move(options)), out_(out), status_(status), shared_(shared) {}

  Result<std::unique_ptr<Connection>> connect(const OperatorAnswers& answers) override;
  // Waits for a place among the run's file phases first (the open connections serviced meanwhile);
  // the connection holds it until it closes.
  Result<std::unique_ptr<Connection>> connectForFiles(const OperatorAnswers& answers) override;

 private:
  Result<std::unique_ptr<Connection>> login(const OperatorAnswers& answers, FilePlace place);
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
