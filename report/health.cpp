/*
 * One worker thread sends the status and the watchdog signal; ready() starts it after READY=1, and
 * the destructor joins it before STOPPING=1, so nothing follows that message. Cycles enter their
 * heartbeats through Liveness::Member under the mutex of Liveness, while the mutex of Health
 * guards the stop flag alone.
 */
#include "report/health.h"

#include <algorithm>
#include <optional>

namespace wlctrace::report {

using Clock = std::chrono::steady_clock;

Liveness::Member::Member(Liveness* liveness, const controller::Heartbeat& heartbeat)
    : liveness_(liveness), heartbeat_(&heartbeat) {
  if (liveness_ == nullptr) return;
  const std::lock_guard<std::mutex> hold(liveness_->mu_);
  // Only the address is kept, so the heartbeat must outlive this member.
  liveness_->beats_.insert(heartbeat_);
}

Liveness::Member::~Member() {
  if (liveness_ == nullptr) return;
  const std::lock_guard<std::mutex> hold(liveness_->mu_);
  // Erasing by iterator takes out one entry; by value it would drop every entry of the same
  // heartbeat.
  liveness_->beats_.erase(liveness_->beats_.find(heartbeat_));
}

bool Liveness::hung(std::chrono::milliseconds limit) const {
  const std::lock_guard<std::mutex> hold(mu_);
  return std::any_of(beats_.begin(), beats_.end(),
                     [&](const controller::Heartbeat* h) { return h->awayMs() > limit.count(); });
}

Health::Health(SystemdNotify& notify, const Liveness& liveness,
               std::function<std::string()> summary, std::chrono::milliseconds hung_after)
    : notify_(notify), liveness_(liveness), summary_(std::move(summary)), hung_after_(hung_after) {}

Health::~Health() {
  if (thread_.joinable()) {
    {
      const std::lock_guard<std::mutex> hold(mu_);
      stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }
  notify_.send("STOPPING=1");
}

void Health::ready() {
  notify_.send("READY=1");
  // The status and the watchdog follow READY=1: systemd heeds the watchdog once the start is done.
  if (notify_.active() && !thread_.joinable()) thread_ = std::thread([this] { run(); });
}

void Health::run() {
  constexpr std::chrono::seconds kStatusEvery{10};
  const auto watchdog = std::chrono::duration_cast<std::chrono::milliseconds>(notify_.watchdog());
  const auto beat = watchdog / 2;
  // Without a value it differs from any string, so the first status is sent even when empty.
  std::optional<std::string> told;
  auto next_status = Clock::now();
  auto next_beat = Clock::now();
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopping_) {
    // The summary, the liveness check and the sends run unlocked, so the destructor can set the
    // flag meanwhile.
    lock.unlock();
    const auto now = Clock::now();
    if (now >= next_status) {
      const std::string status = summary_ ? summary_() : std::string();
      if (status != told) notify_.send("STATUS=" + status);
      told = status;
      next_status = now + kStatusEvery;
    }
    if (watchdog.count() > 0 && now >= next_beat) {
      if (!liveness_.hung(hung_after_)) notify_.send("WATCHDOG=1");
      next_beat = now + beat;
    }
    lock.lock();
    // Without a watchdog next_beat stays at the start time; waiting for it would return at once
    // and make the loop spin.
    wake_.wait_until(lock, std::min(next_status, watchdog.count() > 0 ? next_beat : next_status),
                     [this] { return stopping_; });
  }
}

}  // namespace wlctrace::report
