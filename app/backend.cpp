#include "app/backend.h"

#include <algorithm>
#include <chrono>

#include "platform/idle_stack.h"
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

// Tells the run's status line that a download goes on while it lives.
class Reporting {
 public:
  explicit Reporting(CycleState* state) : state_(state) {
    if (state_ != nullptr) state_->set(CycleState::kDownloading);
  }
  ~Reporting() {
    if (state_ != nullptr) state_->set(CycleState::kBusy);
  }
  Reporting(const Reporting&) = delete;
  Reporting& operator=(const Reporting&) = delete;

 private:
  CycleState* state_;
};

class RealConnection : public TraceBackend::Connection {
 public:
  RealConnection(controller::Connection c, std::ostream& out, StatusLine* status, SharedRun shared,
                 FilePlace place)
      : place_(std::move(place)),
        connection_(std::move(c)),
        out_(out),
        status_(status),
        shared_(shared) {}

  Result<std::unique_ptr<TraceBackend::Channel>> openSession() override {
    auto ch = connection_.openSession();
    if (!ch.ok()) return ch.error();
    return std::unique_ptr<TraceBackend::Channel>(
        std::make_unique<RealChannel>(std::move(ch).value()));
  }
  Download downloadFile(const std::string& filename, const std::string& local_path, uint64_t* bytes,
                        bool recovery) override {
    const Reporting reporting(shared_.state);
    return tracefile::downloadFileTo(connection_, filename, local_path, out_, progress(), bytes,
                                     recovery, shared_.room);
  }
  void downloadFiles(const std::vector<ClientTrace>& traces, const std::vector<char>& recovery,
                     const std::function<void(size_t)>& started, const Ended& ended) override {
    const Reporting reporting(shared_.state);
    std::vector<tracefile::FileToFetch> files;
    for (size_t i = 0; i < traces.size(); ++i) {
      files.push_back({traces[i].remote, traces[i].local, i < recovery.size() && recovery[i] != 0});
    }
    tracefile::FetchHooks hooks;
    if (shared_.slots != nullptr) {
      hooks.may_start = [slots = shared_.slots](size_t) { return slots->tryTake(); };
      hooks.done_one = [slots = shared_.slots](size_t) { slots->give(); };
    }
    hooks.started = started;
    hooks.ended = ended;
    hooks.progress = progress();
    hooks.room = shared_.room;
    tracefile::downloadFiles(connection_, files, out_, hooks);
  }
  bool deleteFile(const std::string& filename, bool name_file) override {
    return tracefile::deleteFile(connection_, filename, out_, name_file);
  }
  std::string reached() const override { return connection_.reached(); }

 private:
  // Where the bytes received go: the run's status (several controllers), the status line when a
  // download has taken more than a second; none when neither listens.
  controller::Progress progress() const {
    const bool line = status_ != nullptr && status_->enabled();
    if (shared_.state == nullptr && !line) return {};
    return [state = shared_.state, status = line ? status_ : nullptr,
            start = Clock::now()](uint64_t bytes) {
      if (state != nullptr) state->received(bytes);
      if (status == nullptr) return;
      const std::chrono::duration<double> took = Clock::now() - start;
      if (took.count() > 1.0) status->show(receivedForms(bytes, took.count()));
    };
  }

  FilePlace place_;  // given back once the connection has closed
  controller::Connection connection_;
  std::ostream& out_;
  StatusLine* status_;
  SharedRun shared_;
};

}  // namespace

bool DownloadSlots::tryTake() {
  int64_t free = free_.load();
  while (free > 0) {
    if (free_.compare_exchange_weak(free, free - 1)) return true;
  }
  return false;
}

Result<std::unique_ptr<TraceBackend::Connection>> ControllerBackend::connect(
    const OperatorAnswers& a) {
  return login(a, FilePlace());
}

Result<std::unique_ptr<TraceBackend::Connection>> ControllerBackend::connectForFiles(
    const OperatorAnswers& a) {
  FilePlace place;
  if (shared_.files != nullptr) {
    // Asked again ten times a second once its turn is near, less often the further back it waits
    // (once a second at most): the wait is the other cycles' file phases, which take seconds each.
    FilePlaces& places = *shared_.files;
    const uint64_t number = places.ask();
    for (uint64_t ahead; (ahead = places.ahead(number)) > 0;) {
      const auto step = std::chrono::milliseconds(
          std::min<uint64_t>(100 * (1 + (ahead - 1) / places.count()), 1000));
      loop_.pumpUntil(std::chrono::steady_clock::now() + step);
    }
    place = FilePlace(shared_.files);
  }
  return login(a, std::move(place));
}

Result<std::unique_ptr<TraceBackend::Connection>> ControllerBackend::login(const OperatorAnswers& a,
                                                                           FilePlace place) {
  if (shared_.logins != nullptr) {
    // Its turn comes while the other connections of this cycle are serviced.
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(shared_.logins->turnInMs());
    while (std::chrono::steady_clock::now() < until) loop_.pumpUntil(until);
  }
  auto c = controller::connectToWLC(loop_, a.wlcHost, a.user, a.password, options_);
  // The key exchange's deep calls are over: what they touched of the stack goes back before the
  // commands, which may wait on the controller for long.
  releaseIdleStack();
  if (!c.ok()) return c.error();
  return std::unique_ptr<Connection>(std::make_unique<RealConnection>(
      std::move(c).value(), out_, status_, shared_, std::move(place)));
}

int64_t LoginPace::turnInMs() {
  const std::lock_guard<std::mutex> hold(mu_);
  const int64_t now = steadyNowMs();
  const int64_t turn = std::max(now, next_ms_);
  next_ms_ = turn + gap_ms_;
  return turn - now;
}

void LoopSleeper::pause(CycleState::Phase phase, int64_t seconds) {
  if (state_ != nullptr) state_->set(phase, seconds);
  // What the login and the file phase touched of the stack goes back while the thread waits.
  if (seconds > 0) releaseIdleStack();
  loop_.serviceFor(seconds);
  if (state_ != nullptr) state_->set(CycleState::kBusy);
}

void LoopSleeper::waitForTrace(int64_t seconds, int64_t monitor_time) {
  // A countdown needs the end as a point in time: beyond a century the wait goes on without one.
  constexpr int64_t kLongest = int64_t{100} * 365 * 86400;
  if (status_ == nullptr || !status_->enabled() || seconds <= 0 || seconds > kLongest) {
    pause(CycleState::kWaiting, seconds);
    return;
  }
  if (state_ != nullptr) state_->set(CycleState::kWaiting, seconds);
  const auto start = Clock::now();
  for (int64_t left = seconds; left > 0; --left) {
    status_->show(countdownForms(left, monitor_time), true);
    const auto until = start + std::chrono::seconds(seconds - left + 1);
    while (Clock::now() < until) loop_.pumpUntil(until);
  }
  status_->clear();
  if (state_ != nullptr) state_->set(CycleState::kBusy);
}

}  // namespace wlctrace
