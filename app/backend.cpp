#include "app/backend.h"

#include <chrono>

#include "tracefile/trace_file.h"

namespace wlctrace {

namespace {

class RealChannel : public TraceBackend::Channel {
 public:
  explicit RealChannel(controller::Channel c) : channel_(std::move(c)) {}
  Status runPlain(const std::string& cmd) override { return channel_.runPlain(cmd); }

 private:
  controller::Channel channel_;
};

using Clock = std::chrono::steady_clock;

class RealConnection : public TraceBackend::Connection {
 public:
  RealConnection(controller::Connection c, std::ostream& out, StatusLine* status)
      : connection_(std::move(c)), out_(out), status_(status) {}

  Result<std::unique_ptr<TraceBackend::Channel>> openSession() override {
    auto ch = connection_.openSession();
    if (!ch.ok()) return ch.error();
    return std::unique_ptr<TraceBackend::Channel>(
        std::make_unique<RealChannel>(std::move(ch).value()));
  }
  Download downloadFile(const std::string& filename) override {
    if (status_ == nullptr || !status_->enabled()) {
      return tracefile::downloadFile(connection_, filename, out_);
    }
    const auto start = Clock::now();
    auto progress = [&](uint64_t bytes) {
      const std::chrono::duration<double> took = Clock::now() - start;
      if (took.count() > 1.0) status_->show(receivedForms(bytes, took.count()));
    };
    return tracefile::downloadFile(connection_, filename, out_, progress);
  }
  void deleteFile(const std::string& filename) override {
    tracefile::deleteFile(connection_, filename, out_);
  }

 private:
  controller::Connection connection_;
  std::ostream& out_;
  StatusLine* status_;
};

}  // namespace

Result<std::unique_ptr<TraceBackend::Connection>> ControllerBackend::connect(
    const OperatorAnswers& a) {
  auto c = controller::connectToWLC(loop_, a.wlcHost, a.user, a.password, options_);
  if (!c.ok()) return c.error();
  return std::unique_ptr<Connection>(
      std::make_unique<RealConnection>(std::move(c).value(), out_, status_));
}

void LoopSleeper::waitForTrace(int64_t seconds, int64_t monitor_time) {
  // A countdown needs the end as a point in time: beyond a century the wait goes on without one.
  constexpr int64_t kLongest = int64_t{100} * 365 * 86400;
  if (status_ == nullptr || !status_->enabled() || seconds <= 0 || seconds > kLongest) {
    loop_.serviceFor(seconds);
    return;
  }
  const auto start = Clock::now();
  for (int64_t left = seconds; left > 0; --left) {
    status_->show(countdownForms(left, monitor_time), true);
    const auto until = start + std::chrono::seconds(seconds - left + 1);
    while (Clock::now() < until) loop_.pumpUntil(until);
  }
  status_->clear();
}

}  // namespace wlctrace
