/*
 * No request can arrive here, so wait() is a pause that its limit or stop() ends, and it returns
 * false either way.
 */
#include <condition_variable>
#include <mutex>

#include "platform/reload_requests.h"

namespace wlctrace {

struct ReloadRequests::Impl {
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;
};

ReloadRequests::ReloadRequests() : impl_(std::make_unique<Impl>()) {}
ReloadRequests::~ReloadRequests() = default;

bool ReloadRequests::bySignal() const { return false; }

bool ReloadRequests::wait(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(impl_->mu);
  impl_->cv.wait_for(lock, limit, [this] { return impl_->stopped; });
  return false;
}

void ReloadRequests::stop() {
  {
    // Under the mutex, the change cannot slip between the waiter's check and its sleep.
    const std::lock_guard<std::mutex> hold(impl_->mu);
    impl_->stopped = true;
  }
  impl_->cv.notify_all();
}

}  // namespace wlctrace
