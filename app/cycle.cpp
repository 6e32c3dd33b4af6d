#include "app/cycle.h"

#include <limits>

#include "base/print.h"

namespace wlctrace {

namespace {

int64_t traceWait(int64_t monitor_time) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  return monitor_time > kMax - 15 ? kMax : monitor_time + 15;
}

// One client's file phase, in today's words. True when the trace was appended to the local file.
bool fetchOne(const ClientTrace& trace, TraceBackend::Connection& connection, std::ostream& out) {
  printLine(out, "Downloading trace file from WLC...");
  const Download download = connection.downloadFile(trace.remote, trace.local);
  switch (download) {
    case Download::kAppended:
      printLine(out, "Trace file downloaded and appended successfully");
      break;
    case Download::kEmpty:
    case Download::kDisplayFailed:
      printLine(out, "Failed to download trace file");
      break;
    case Download::kLocalFailure:
      // The controller holds the only copy now: deleting it would lose the trace.
      printLine(out, "Keeping trace file on WLC: local append failed");
      return false;
  }
  printLine(out, "Deleting trace file from WLC...");
  connection.deleteFile(trace.remote);
  return download == Download::kAppended;
}

// Several clients' file phase: the downloads at once, then the deletes one after the other. True
// when every trace was appended.
bool fetchSeveral(const std::vector<ClientTrace>& traces, TraceBackend::Connection& connection,
                  std::ostream& out) {
  std::vector<Download> outcomes(traces.size(), Download::kDisplayFailed);
  const auto file = [&](size_t i) { return "flash:/" + traces[i].remote; };
  connection.downloadFiles(
      traces,
      [&](size_t i) { printLine(out, "Downloading trace file " + file(i) + " from WLC..."); },
      [&](size_t i, Download how) {
        outcomes[i] = how;
        switch (how) {
          case Download::kAppended:
            printLine(out,
                      "Trace file " + file(i) + " downloaded and appended to " + traces[i].local);
            break;
          case Download::kEmpty:
          case Download::kDisplayFailed:
            printLine(out, "Failed to download trace file " + file(i));
            break;
          case Download::kLocalFailure:
            printLine(out, "Keeping trace file " + file(i) + " on WLC: local append failed");
            break;
        }
      });
  bool every_appended = true;
  for (size_t i = 0; i < traces.size(); ++i) {
    every_appended = every_appended && outcomes[i] == Download::kAppended;
    if (outcomes[i] == Download::kLocalFailure) continue;
    printLine(out, "Deleting trace file " + file(i) + " from WLC...");
    connection.deleteFile(traces[i].remote, true);
  }
  return every_appended;
}

// True when every started trace was appended.
bool filePhase(const OperatorAnswers& p, const std::vector<ClientTrace>& started,
               bool several_clients, TraceBackend& backend, std::ostream& out) {
  auto client2 = backend.connect(p);
  if (!client2.ok()) {
    printWithCause(out, "Failed to reconnect to WLC for file operations: ", client2.error().text);
    printLine(out, "Skipping file operations for this iteration");
    return false;
  }
  TraceBackend::Connection& connection = *client2.value();
  if (!several_clients) return fetchOne(started.front(), connection, out);
  return fetchSeveral(started, connection, out);
}

// One iteration's outcome: whether every client's trace was appended, and the pause before the
// next one (after a failure, a retry).
struct Outcome {
  bool appended;
  int64_t pause;
  bool retry = false;
};

Outcome iteration(int64_t i, const OperatorAnswers& answers,
                  const std::vector<ClientTrace>& clients, TraceBackend& backend, Sleeper& sleeper,
                  std::ostream& out) {
  // The first connection lives through the trace wait and the file phase, closed after client2.
  out << "Starting iteration " << i << '\n' << std::flush;
  auto connected = backend.connect(answers);
  if (!connected.ok()) {
    printWithCause(out, "Failed to connect to WLC: ", connected.error().text);
    printLine(out, "Waiting 30 seconds before retry...");
    return {false, 30, true};
  }
  std::unique_ptr<TraceBackend::Connection> client = std::move(connected).value();
  printLine(out, "Connected to WLC successfully");
  // Each client's trace command on a channel of its own; a failure ends that client's part alone.
  std::vector<ClientTrace> started;
  int64_t retry = 0;
  for (const ClientTrace& c : clients) {
    auto session = client->openSession();
    if (!session.ok()) {
      printWithCause(out, "Failed to create session: ", session.error().text);
      retry = 30;
      continue;
    }
    const std::string cmd = traceCommand(c.mac, c.remote, answers.monitorTime);
    printWithCause(out, "Running command: ", cmd);
    const Status run = session.value()->runPlain(cmd);
    session.value().reset();
    if (!run.ok()) {
      printWithCause(out, "Command execution failed: ", run.error().text);
      retry = std::max<int64_t>(retry, 5);
      continue;
    }
    started.push_back(c);
  }
  if (started.empty()) {
    if (retry == 30) {
      client.reset();  // closed before the line, as the retry's own wait begins
      printLine(out, "Waiting 30 seconds before retry...");
    }
    return {false, retry, true};
  }
  out << "Waiting for " << answers.monitorTime << " seconds to complete trace...\n" << std::flush;
  sleeper.waitForTrace(traceWait(answers.monitorTime), answers.monitorTime);
  const bool appended = filePhase(answers, started, clients.size() > 1, backend, out) &&
                        started.size() == clients.size();
  client.reset();
  out << "Iteration " << i << " done. Press Ctrl+C to stop or wait for next iteration.\n"
      << std::flush;
  return {appended, 10};
}

}  // namespace

std::string traceCommand(const std::string& mac, const std::string& filename,
                         int64_t monitor_time) {
  return "debug wireless mac " + mac + " to-file flash:/" + filename +
         " level debug monitor-time " + std::to_string(monitor_time);
}

bool runCycle(const OperatorAnswers& answers, const std::vector<ClientTrace>& clients,
              TraceBackend& backend, Sleeper& sleeper, std::ostream& out,
              std::optional<int64_t> max_iterations) {
  bool every_appended = true;
  for (int64_t i = 1;; ++i) {
    const Outcome outcome = iteration(i, answers, clients, backend, sleeper, out);
    every_appended = every_appended && outcome.appended;
    if (max_iterations && i >= *max_iterations) return every_appended;
    if (outcome.retry) {
      sleeper.retryAfter(outcome.pause);
    } else {
      sleeper.sleepSeconds(outcome.pause);
    }
  }
}

bool runCycle(const OperatorAnswers& answers, TraceBackend& backend, Sleeper& sleeper,
              std::ostream& out, std::optional<int64_t> max_iterations) {
  const std::vector<ClientTrace> one{{answers.mac, answers.filename, answers.filename}};
  return runCycle(answers, one, backend, sleeper, out, max_iterations);
}

}  // namespace wlctrace
