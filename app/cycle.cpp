#include "app/cycle.h"

#include <limits>

#include "base/print.h"

namespace wlctrace {

namespace {

int64_t traceWait(int64_t monitor_time) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  return monitor_time > kMax - 15 ? kMax : monitor_time + 15;
}

// True when the trace was appended to the local file.
bool filePhase(const OperatorAnswers& p, TraceBackend& backend, std::ostream& out) {
  auto client2 = backend.connect(p);
  if (!client2.ok()) {
    printWithCause(out, "Failed to reconnect to WLC for file operations: ", client2.error().text);
    printLine(out, "Skipping file operations for this iteration");
    return false;
  }
  TraceBackend::Connection& connection = *client2.value();
  printLine(out, "Downloading trace file from WLC...");
  const Download download = connection.downloadFile(p.filename);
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
  connection.deleteFile(p.filename);
  return download == Download::kAppended;
}

// One iteration's outcome: whether its trace was appended, and the pause before the next one.
struct Outcome {
  bool appended;
  int64_t pause;
};

Outcome iteration(int64_t i, const OperatorAnswers& answers, TraceBackend& backend,
                  Sleeper& sleeper, std::ostream& out) {
  // The first connection lives through the trace wait and the file phase, closed after client2.
  out << "Starting iteration " << i << '\n' << std::flush;
  auto connected = backend.connect(answers);
  if (!connected.ok()) {
    printWithCause(out, "Failed to connect to WLC: ", connected.error().text);
    printLine(out, "Waiting 30 seconds before retry...");
    return {false, 30};
  }
  std::unique_ptr<TraceBackend::Connection> client = std::move(connected).value();
  printLine(out, "Connected to WLC successfully");
  auto session = client->openSession();
  if (!session.ok()) {
    printWithCause(out, "Failed to create session: ", session.error().text);
    client.reset();
    printLine(out, "Waiting 30 seconds before retry...");
    return {false, 30};
  }
  const std::string cmd = traceCommand(answers);
  printWithCause(out, "Running command: ", cmd);
  const Status run = session.value()->runPlain(cmd);
  session.value().reset();
  if (!run.ok()) {
    printWithCause(out, "Command execution failed: ", run.error().text);
    return {false, 5};
  }
  out << "Waiting for " << answers.monitorTime << " seconds to complete trace...\n" << std::flush;
  sleeper.waitForTrace(traceWait(answers.monitorTime), answers.monitorTime);
  const bool appended = filePhase(answers, backend, out);
  client.reset();
  out << "Iteration " << i << " done. Press Ctrl+C to stop or wait for next iteration.\n"
      << std::flush;
  return {appended, 10};
}

}  // namespace

std::string traceCommand(const OperatorAnswers& p) {
  return "debug wireless mac " + p.mac + " to-file flash:/" + p.filename +
         " level debug monitor-time " + std::to_string(p.monitorTime);
}

bool runCycle(const OperatorAnswers& answers, TraceBackend& backend, Sleeper& sleeper,
              std::ostream& out, std::optional<int64_t> max_iterations) {
  bool every_appended = true;
  for (int64_t i = 1;; ++i) {
    const Outcome outcome = iteration(i, answers, backend, sleeper, out);
    every_appended = every_appended && outcome.appended;
    if (max_iterations && i >= *max_iterations) return every_appended;
    sleeper.sleepSeconds(outcome.pause);
  }
}

}  // namespace wlctrace
