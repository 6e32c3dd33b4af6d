#include "app/several.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "app/backend.h"
#include "app/reporting.h"
#include "app/run_board.h"
#include "app/shared_console.h"
#include "fleet/targets.h"
#include "base/wipe.h"
#include "report/json_lines.h"

namespace wlctrace {

bool runControllers(const SeveralControllers& run, std::ostream& out, StatusLine* status) {
  const size_t n = run.controllers.size();
  SharedConsole console(out);
  DownloadSlots slots(run.downloads_at_once);
  std::deque<CycleState> own_states(run.states == nullptr ? n : 0);
  std::deque<CycleState>& states = run.states == nullptr ? own_states : *run.states;
  std::vector<char> appended(n, 1);
  std::mutex mu;
  std::condition_variable finished_cv;
  size_t finished = 0;

  std::vector<std::thread> cycles;
  cycles.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    cycles.emplace_back([&, i] {
      OperatorAnswers answers = run.answers;
      answers.wlcHost = run.controllers[i];
      const std::vector<ClientTrace> traces =
          run.traces.empty() ? clientTraces(answers.filename, answers.wlcHost, true, run.clients)
                             : run.traces[i];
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
        ControllerBackend backend(loop, run.options, *lines, nullptr, {&slots, &states[i]});
        LoopSleeper sleeper(loop, nullptr, &states[i]);
        appended[i] = runCycle(answers, traces, backend, sleeper, *lines, run.iterations,
                               run.rotation, report::CycleMetrics(run.metrics, i));
      }
      wipe(answers.password);
      states[i].set(CycleState::kDone);
      {
        const std::lock_guard<std::mutex> hold(mu);
        ++finished;
      }
      finished_cv.notify_all();
    });
  }

  if (run.started) run.started();
  {
    // The status line is drawn once a second, between the cycles' lines; without one, this thread
    // only waits for the cycles to end.
    const bool drawn = status != nullptr && status->enabled();
    std::unique_lock<std::mutex> lock(mu);
    while (finished < n) {
      if (!drawn) {
        finished_cv.wait(lock);
        continue;
      }
      lock.unlock();
      {
        const std::lock_guard<std::mutex> hold(console.lock());
        status->show(summaryForms(states, steadyNowMs()), true);
      }
      lock.lock();
      finished_cv.wait_for(lock, std::chrono::seconds(1));
    }
  }
  for (std::thread& t : cycles) t.join();
  if (status != nullptr) {
    const std::lock_guard<std::mutex> hold(console.lock());
    status->clear();
  }
  bool every = true;
  for (const char a : appended) every = every && a != 0;
  return every;
}

}  // namespace wlctrace
