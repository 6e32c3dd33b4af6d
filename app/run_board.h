// The status line of a run of several controllers: what each cycle is doing, summed up in one line.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "platform/local_time.h"  // steadyNowMs, as CycleState keeps its ends

namespace wlctrace {

// One controller's cycle as the status line sees it: written by the cycle's thread, read by the
// one that draws the line.
class CycleState {
 public:
  enum Phase : int { kBusy, kWaiting, kDownloading, kRetrying, kPausing, kDone };
  // `seconds`: how long the wait or the pause lasts.
  void set(Phase phase, int64_t seconds = 0);
  void received(uint64_t bytes) { received_ = bytes; }

  Phase phase() const { return static_cast<Phase>(phase_.load()); }
  int64_t untilMs() const { return until_ms_; }  // steady clock, in ms
  uint64_t receivedBytes() const { return received_; }

 private:
  std::atomic<int> phase_{kBusy};
  std::atomic<int64_t> until_ms_{0};
  std::atomic<uint64_t> received_{0};
};

// The summary at `now_ms`, longest form first: "Next trace ends in 0:42 | 3 waiting, 1
// downloading, 1 retrying, 2 between iterations | received 12,345,678 bytes", "0:42 | 3 waiting,
// 1 downloading, 1 retrying | 12.3 MB", "0:42 W3 D1 R1". Parts with nothing to tell are left out.
std::vector<std::string> summaryForms(const std::deque<CycleState>& cycles, int64_t now_ms);

// The states of a run's cycles, one per controller, whose number can grow while the run goes on
// (a list read again); never fewer. Thread-safe.
class CycleBoard {
 public:
  explicit CycleBoard(size_t count = 0) : states_(count) {}
  // Controller c's (made when new); its place never changes.
  CycleState& at(size_t c);
  size_t size() const;
  std::vector<std::string> summary(int64_t now_ms) const;  // as summaryForms

 private:
  mutable std::mutex mu_;
  std::deque<CycleState> states_;
};

}  // namespace wlctrace
