#include "app/cycle.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include "base/print.h"
#include "platform/local_time.h"

namespace wlctrace {

namespace {

int64_t traceWait(int64_t monitor_time) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  return monitor_time > kMax - 15 ? kMax : monitor_time + 15;
}

// A trace left on the controller because it was not saved: the iteration whose trace command
// recorded it, when that command ran (Unix seconds), and how many of its displays have failed.
struct Kept {
  int64_t iteration;
  int64_t recorded;
  int failed_displays = 0;
};

// A kept trace whose display has failed this often is deleted unsaved: a file that can never be
// read must not stop the tracing for good.
constexpr int kDisplayTries = 3;

// What a cycle carries from one iteration to the next.
struct Memory {
  std::vector<std::optional<Kept>> kept;  // per client
  std::vector<int64_t> recorded;          // per client: when its last trace command ran
  tracefile::Rotation* rotation = nullptr;
  report::CycleMetrics metrics;
  bool saved_any = false;   // in this iteration
  bool every_saved = true;  // every trace command sent, and no trace lost so far
  int refusals = 0;         // logins refused in a row, first and second ones alike

  // Counts a login's outcome: a success ends a row of refusals, a failure of the network neither
  // ends nor adds to it.
  template <typename Login>
  void heard(const Login& login) {
    if (login.ok()) {
      refusals = 0;
      return;
    }
    metrics.failed(report::Stage::kLogin);
    if (login.error().refusal) {
      ++refusals;
      metrics.refused();
    }
  }
  // Which of `clients` have a trace kept on the controller now.
  void tellKept(const std::vector<size_t>& clients) const {
    for (size_t c : clients) metrics.kept(c, kept[c].has_value());
  }
};

// The pause after the last of `refusals` logins refused in a row: 30 seconds, doubled for each
// further one, 30 minutes at most (a wrong password retried every 30 s locks directory accounts).
int64_t backoff(int refusals) {
  constexpr int64_t kMost = 1800;
  int64_t pause = 30;
  for (int i = 1; i < refusals && pause < kMost; ++i) pause *= 2;
  return std::min(pause, kMost);
}

// The file-phase lines of one controller: one client's, or several clients', which name the file.
class Lines {
 public:
  Lines(std::ostream& out, bool several) : out_(out), several_(several) {}
  std::ostream& out() { return out_; }

  void downloading(const ClientTrace& t, const std::optional<Kept>& kept) {
    const std::string from =
        kept ? " kept from iteration " + std::to_string(kept->iteration) : std::string();
    printLine(out_, "Downloading trace file" + named(t) + from + " from WLC...");
  }
  void appended(const ClientTrace& t) {
    printLine(out_, several_ ? "Trace file " + file(t) + " downloaded and appended to " + t.local
                             : std::string("Trace file downloaded and appended successfully"));
  }
  void failed(const ClientTrace& t) { printLine(out_, "Failed to download trace file" + named(t)); }
  void keeping(const ClientTrace& t, const std::string& why) {
    printLine(out_, "Keeping trace file" + named(t) + " on WLC: " + why);
  }
  void givingUp(const ClientTrace& t, const Kept& kept) {
    printLine(out_, "Giving up the trace " + file(t) + " kept from iteration " +
                        std::to_string(kept.iteration));
  }
  void deleting(const ClientTrace& t) {
    printLine(out_, "Deleting trace file" + named(t) + " from WLC...");
  }
  void skipping(const ClientTrace& t, const Kept& kept) {
    printLine(out_, "Skipping the trace of " + t.mac + ": the trace kept from iteration " +
                        std::to_string(kept.iteration) + " is still on WLC");
  }
  void notSaved(const ClientTrace& t) {
    printLine(out_, "Trace file " + file(t) + " kept on WLC: not saved by the end of the run");
  }

 private:
  static std::string file(const ClientTrace& t) { return "flash:/" + t.remote; }
  std::string named(const ClientTrace& t) const {
    return several_ ? std::string(1, ' ').append(file(t)) : std::string();
  }
  std::ostream& out_;
  bool several_;
};

// Downloads the traces of the clients `which` over `connection` (with several clients at once),
// each into its local file, then deletes in turn those whose fate is settled: saved, printed
// nothing (there is nothing to lose), or given up; the others stay kept on the controller, to be
// saved in a later iteration. `iteration` recorded the traces that were not kept before.
void saveTraces(const std::vector<size_t>& which, int64_t iteration,
                const std::vector<ClientTrace>& clients, TraceBackend::Connection& connection,
                Memory& memory, Lines& lines) {
  // When each trace was recorded: a kept one keeps its own time.
  const auto recorded = [&](size_t c) {
    return memory.kept[c] ? memory.kept[c]->recorded : memory.recorded[c];
  };
  tracefile::Rotation* rotation = memory.rotation;
  if (rotation != nullptr) {
    if (const auto why = rotation->noRoom(lines.out())) {
      for (size_t c : which) {
        if (!memory.kept[c]) memory.kept[c] = Kept{iteration, memory.recorded[c]};
        lines.keeping(clients[c], *why);
      }
      memory.tellKept(which);
      return;
    }
    for (size_t c : which) rotation->beforeTrace(clients[c].local, recorded(c), lines.out());
  }
  std::vector<char> deletes(which.size(), 0);
  std::vector<char> appended(which.size(), 0);
  std::vector<int64_t> times(which.size());
  for (size_t k = 0; k < which.size(); ++k) times[k] = recorded(which[k]);
  const auto ended = [&](size_t k, Download how, uint64_t bytes) {
    const ClientTrace& t = clients[which[k]];
    std::optional<Kept>& kept = memory.kept[which[k]];
    if (how != Download::kAppended && how != Download::kLocalFailure) lines.failed(t);
    if (how == Download::kAppended) {
      lines.appended(t);
      memory.metrics.saved(which[k], bytes, unixNow());
      memory.saved_any = true;
    } else if (how != Download::kEmpty) {
      memory.metrics.failed(how == Download::kLocalFailure ? report::Stage::kLocal
                                                           : report::Stage::kDownload);
    }
    if (how == Download::kAppended || how == Download::kEmpty) {
      deletes[k] = 1;
      appended[k] = how == Download::kAppended;
      memory.every_saved = memory.every_saved && how == Download::kAppended;
      return;
    }
    if (!kept) kept = Kept{iteration, memory.recorded[which[k]]};
    // Only a failed display counts as a try; a refused session or a local failure never does.
    if (how == Download::kDisplayFailed && ++kept->failed_displays >= kDisplayTries) {
      lines.givingUp(t, *kept);
      deletes[k] = 1;
      memory.every_saved = false;
      return;
    }
    lines.keeping(t, how == Download::kLocalFailure ? "local append failed" : "download failed");
  };
  if (clients.size() == 1) {
    lines.downloading(clients[which[0]], memory.kept[which[0]]);
    uint64_t bytes = 0;
    const Download how =
        connection.downloadFile(clients[which[0]].remote, clients[which[0]].local, &bytes);
    ended(0, how, bytes);
  } else {
    std::vector<ClientTrace> traces;
    for (size_t c : which) traces.push_back(clients[c]);
    connection.downloadFiles(
        traces, [&](size_t k) { lines.downloading(traces[k], memory.kept[which[k]]); }, ended);
  }
  // A segment is closed between two traces only: once every download of the batch has ended.
  for (size_t k = 0; k < which.size() && rotation != nullptr; ++k) {
    if (appended[k] != 0) rotation->saved(clients[which[k]].local, times[k], lines.out());
  }
  for (size_t k = 0; k < which.size(); ++k) {
    if (deletes[k] == 0) continue;
    memory.kept[which[k]].reset();
    lines.deleting(clients[which[k]]);
    if (!connection.deleteFile(clients[which[k]].remote, clients.size() > 1)) {
      memory.metrics.failed(report::Stage::kDelete);
    }
  }
  memory.tellKept(which);
}

// The pause before the next iteration: after a failure, a retry, most of them announced
// ("Waiting <s> seconds before retry...") once the pause is known to follow.
struct Pause {
  int64_t seconds;
  bool retry = false;
  bool announced = false;
};

Pause iteration(int64_t i, const OperatorAnswers& answers, const std::vector<ClientTrace>& clients,
                TraceBackend& backend, Sleeper& sleeper, Memory& memory, Lines& lines) {
  std::ostream& out = lines.out();
  // The first connection lives through the trace wait and the file phase, closed after client2.
  out << "Starting iteration " << i << '\n' << std::flush;
  memory.metrics.iterationStarted();
  memory.saved_any = false;
  auto connected = backend.connect(answers);
  memory.heard(connected);
  if (!connected.ok()) {
    memory.every_saved = false;
    printWithCause(out, "Failed to connect to WLC: ", connected.error().text);
    return {connected.error().refusal ? backoff(memory.refusals) : 30, true, true};
  }
  std::unique_ptr<TraceBackend::Connection> client = std::move(connected).value();
  printLine(out, "Connected to WLC successfully");
  // The traces kept from earlier iterations are saved before any trace command could record over
  // them.
  std::vector<size_t> kept;
  for (size_t c = 0; c < clients.size(); ++c) {
    if (memory.kept[c]) kept.push_back(c);
  }
  if (!kept.empty()) saveTraces(kept, i, clients, *client, memory, lines);
  // Each client's trace command on a channel of its own; a failure ends that client's part alone.
  std::vector<size_t> started;
  int64_t retry = 0;
  for (size_t c = 0; c < clients.size(); ++c) {
    if (memory.kept[c]) {
      lines.skipping(clients[c], *memory.kept[c]);
      continue;
    }
    auto session = client->openSession();
    if (!session.ok()) {
      printWithCause(out, "Failed to create session: ", session.error().text);
      memory.metrics.failed(report::Stage::kSession);
      retry = 30;
      continue;
    }
    const std::string cmd = traceCommand(clients[c].mac, clients[c].remote, answers.monitorTime);
    printWithCause(out, "Running command: ", cmd);
    memory.recorded[c] = unixNow();
    const Status run = session.value()->runPlain(cmd);
    session.value().reset();
    if (!run.ok()) {
      printWithCause(out, "Command execution failed: ", run.error().text);
      memory.metrics.failed(report::Stage::kCommand);
      retry = std::max<int64_t>(retry, 5);
      continue;
    }
    started.push_back(c);
  }
  if (started.size() < clients.size()) memory.every_saved = false;
  if (started.empty()) {
    // No command sent at all (refused sessions, or every client's kept trace still unsaved):
    // tried again after the retry pause. (The first connection is closed as this returns, before
    // the retry's line.)
    if (retry != 5) return {30, true, true};
    return {retry, true};
  }
  out << "Waiting for " << answers.monitorTime << " seconds to complete trace...\n" << std::flush;
  sleeper.waitForTrace(traceWait(answers.monitorTime), answers.monitorTime);
  auto client2 = backend.connect(answers);
  memory.heard(client2);
  const bool refused = !client2.ok() && client2.error().refusal;
  if (!client2.ok()) {
    printWithCause(out, "Failed to reconnect to WLC for file operations: ", client2.error().text);
    printLine(out, "Skipping file operations for this iteration");
    for (size_t c : started) memory.kept[c] = Kept{i, memory.recorded[c]};
    memory.tellKept(started);
  } else {
    saveTraces(started, i, clients, *client2.value(), memory, lines);
    client2.value().reset();
  }
  client.reset();
  out << "Iteration " << i << " done. Press Ctrl+C to stop or wait for next iteration.\n"
      << std::flush;
  if (refused) return {backoff(memory.refusals), true, true};
  return {10};
}

}  // namespace

std::string traceCommand(const std::string& mac, const std::string& filename,
                         int64_t monitor_time) {
  return "debug wireless mac " + mac + " to-file flash:/" + filename +
         " level debug monitor-time " + std::to_string(monitor_time);
}

bool runCycle(const OperatorAnswers& answers, const std::vector<ClientTrace>& clients,
              TraceBackend& backend, Sleeper& sleeper, std::ostream& out,
              std::optional<int64_t> max_iterations, tracefile::Rotation* rotation,
              report::CycleMetrics metrics) {
  Memory memory;
  memory.metrics = metrics;
  memory.kept.resize(clients.size());
  memory.recorded.resize(clients.size());
  memory.rotation = rotation;
  Lines lines(out, clients.size() > 1);
  for (int64_t i = 1;; ++i) {
    const Pause pause = iteration(i, answers, clients, backend, sleeper, memory, lines);
    memory.metrics.iterationEnded(memory.saved_any);
    if (max_iterations && i >= *max_iterations) break;  // no pause follows: none is announced
    if (pause.announced) {
      printLine(out, "Waiting " + std::to_string(pause.seconds) + " seconds before retry...");
    }
    if (pause.retry) {
      sleeper.retryAfter(pause.seconds);
    } else {
      sleeper.sleepSeconds(pause.seconds);
    }
  }
  for (size_t c = 0; c < clients.size(); ++c) {
    if (!memory.kept[c]) continue;
    lines.notSaved(clients[c]);
    memory.every_saved = false;
  }
  return memory.every_saved;
}

bool runCycle(const OperatorAnswers& answers, TraceBackend& backend, Sleeper& sleeper,
              std::ostream& out, std::optional<int64_t> max_iterations,
              tracefile::Rotation* rotation, report::CycleMetrics metrics) {
  const std::vector<ClientTrace> one{{answers.mac, answers.filename, answers.filename}};
  return runCycle(answers, one, backend, sleeper, out, max_iterations, rotation, metrics);
}

}  // namespace wlctrace
