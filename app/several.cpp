#include "app/several.h"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "app/backend.h"
#include "app/reporting.h"
#include "app/shared_console.h"
#include "base/print.h"
#include "base/wipe.h"
#include "fleet/targets_file.h"
#include "fleet/targets_reload.h"
#include "platform/reload_requests.h"
#include "report/json_lines.h"

namespace wlctrace {

namespace {

// A controller's clients as the roster says them, for its cycle.
class RosterClients : public ClientRoster {
 public:
  RosterClients(Roster& roster, size_t c) : roster_(roster), c_(c) {}
  std::vector<ClientTrace> clients() override { return roster_.traces(c_); }
  bool end() override { return roster_.end(c_); }

 private:
  Roster& roster_;
  size_t c_;
};

// Leaves out of `listed` each client whose local file another run writes, with a line; the run
// takes on the others' files. A controller left with no client goes too.
void keepOwned(std::vector<Listed>& listed, LocalOwners& owners,
               const std::function<void(const std::string&)>& say) {
  for (Listed& l : listed) {
    std::erase_if(l.traces, [&](const ClientTrace& t) {
      bool busy = false;
      const auto failure = owners.own(t.local, &busy);
      if (!failure) return false;
      say((busy ? "Not tracing " : "Tracing ") + t.mac + " on " + l.controller +
          (busy ? ": " : " without owning its file: ") + failure->text);
      return busy;
    });
  }
  std::erase_if(listed, [](const Listed& l) { return l.traces.empty(); });
}

}  // namespace

bool runControllers(const SeveralControllers& run, std::ostream& out, StatusLine* status) {
  Roster& roster = *run.roster;
  SharedConsole console(out);
  DownloadSlots slots(run.downloads_at_once);
  // Twice the downloads' places: the logins and deletes of some overlap the downloads of others.
  FilePlaces files(2 * run.downloads_at_once);
  LoginPace logins(kLoginsPerSecond);
  CycleBoard own_states;
  CycleBoard& states = run.states == nullptr ? own_states : *run.states;
  std::mutex mu;  // what follows, and the cycles' threads
  std::condition_variable finished_cv;
  size_t running = 0;
  bool ending = false;
  bool every = true;
  std::map<size_t, size_t> metrics_of;  // roster's number to the metrics' one, once added
  // What a run before left, for each controller's first cycle alone: a later one (the controller
  // listed again) would save it twice.
  std::map<size_t, std::vector<TraceEntry>> left = run.left;
  if (run.metrics != nullptr) {
    for (size_t c = 0; c < roster.count(); ++c) metrics_of[c] = c;  // added by the caller
  }
  std::deque<std::thread> cycles;

  const auto cycle = [&](size_t c) {
    OperatorAnswers answers = run.answers;
    answers.wlcHost = roster.controller(c);
    const std::vector<ClientTrace> traces = roster.traces(c);
    CycleState& state = states.at(c);
    state.set(CycleState::kBusy);
    report::CycleMetrics metrics;
    if (run.metrics != nullptr) {
      const std::lock_guard<std::mutex> hold(mu);
      auto [at, added] = metrics_of.try_emplace(c, 0);
      if (added) at->second = run.metrics->add(answers.wlcHost, {});
      metrics = report::CycleMetrics(run.metrics, at->second);
    }
    CycleLinks links{run.rotation, metrics, nullptr, run.state, {}, kRetryJitter};
    {
      const std::lock_guard<std::mutex> hold(mu);
      if (const auto mine = left.find(c); mine != left.end()) {
        links.left = std::move(mine->second);
        left.erase(mine);
      }
    }
    RosterClients clients(roster, c);
    links.roster = &clients;
    bool appended = true;
    {
      controller::EventLoop loop;  // this cycle's connections and waits, on this thread alone
      const report::Liveness::Member beating(run.liveness, loop.heartbeat());
      std::unique_ptr<std::ostream> lines;
      if (run.json) {
        lines = std::make_unique<report::JsonLines>(
            [&console](const std::string& line) { console.writeLine(line); },
            jsonSource(answers.wlcHost, traces));
      } else {
        lines = std::make_unique<PrefixedLines>(console, "[" + answers.wlcHost + "] ");
      }
      ControllerBackend backend(
          loop, run.options, *lines, nullptr,
          {&slots, &state, &logins, &files, run.rotation ? run.rotation->room() : nullptr});
      LoopSleeper sleeper(loop, nullptr, &state);
      appended = runCycle(answers, traces, backend, sleeper, *lines, run.iterations, links);
    }
    wipe(answers.password);
    state.set(CycleState::kDone);
    const bool removed = roster.traces(c).empty();
    {
      const std::lock_guard<std::mutex> hold(mu);
      every = every && appended;
      // A controller that left the list leaves the metrics; one that ends its iterations stays.
      if (removed && run.metrics != nullptr) {
        run.metrics->remove(metrics_of[c]);
        metrics_of.erase(c);
      }
      --running;
    }
    finished_cv.notify_all();
  };
  const auto start = [&](const std::vector<size_t>& which) {
    const std::lock_guard<std::mutex> hold(mu);
    for (size_t c : which) {
      if (ending) break;
      ++running;
      cycles.emplace_back(cycle, c);
    }
  };

  // The controllers listed now, and those only a run before named.
  for (const auto& [c, entries] : run.left) {
    if (roster.traces(c).empty()) start({c});
  }
  {
    std::vector<size_t> listed;
    for (size_t c = 0; c < roster.count(); ++c) {
      if (!roster.traces(c).empty()) listed.push_back(c);
    }
    start(listed);
  }

  // The run's own lines (a reload's), on the reloading thread alone.
  std::unique_ptr<std::ostream> own;
  if (run.json) {
    own = std::make_unique<report::JsonLines>(
        [&console](const std::string& line) { console.writeLine(line); }, report::JsonSource{});
  } else {
    own = std::make_unique<PrefixedLines>(console, "");
  }
  const auto say = [&](const std::string& line) { printLine(*own, line); };
  std::optional<ReloadRequests> own_requests;
  ReloadRequests* requests = run.requests;
  std::thread reloading;
  if (run.targets) {
    if (requests == nullptr) requests = &own_requests.emplace();
    reloading = std::thread([&] {
      TargetsReload reload(
          run.targets->path, run.targets->bytes,
          [&](const std::vector<Target>& targets) {
            std::vector<Listed> listed = listedTargets(targets, run.answers.filename);
            if (run.owners != nullptr) keepOwned(listed, *run.owners, say);
            const Roster::Change change = roster.set(listed);
            start(change.start);
            return reloadedLine(run.targets->path, change);
          },
          say);
      for (;;) {
        const bool requested = requests->wait(TargetsReload::kCheckEvery);
        {
          const std::lock_guard<std::mutex> hold(mu);
          if (ending) return;
        }
        reload.check(requested);
      }
    });
  }

  if (run.started) run.started();
  {
    // The status line is drawn once a second, between the cycles' lines; without one, this thread
    // only waits for the cycles to end. A list read again keeps the run going with no cycle left
    // (until a controller is listed again), but for a bounded run.
    const bool drawn = status != nullptr && status->enabled();
    const bool stays = run.targets.has_value() && !run.iterations;
    std::unique_lock<std::mutex> lock(mu);
    while (running > 0 || stays) {
      if (!drawn) {
        finished_cv.wait(lock);
        continue;
      }
      lock.unlock();
      {
        const std::lock_guard<std::mutex> hold(console.lock());
        status->show(states.summary(steadyNowMs()), true);
      }
      lock.lock();
      finished_cv.wait_for(lock, std::chrono::seconds(1));
    }
    ending = true;
  }
  if (requests) requests->stop();
  if (reloading.joinable()) reloading.join();
  for (std::thread& t : cycles) t.join();
  if (status != nullptr) {
    const std::lock_guard<std::mutex> hold(console.lock());
    status->clear();
  }
  return every;
}

}  // namespace wlctrace
