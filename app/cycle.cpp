#include "app/cycle.h"

#include <limits>

#include "base/print.h"

namespace wlctrace {

namespace {

int64_t traceWait(int64_t monitor_time) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  return monitor_time > kMax - 15 ? kMax : monitor_time + 15;
}

void filePhase(const OperatorAnswers& p, TraceBackend& backend, std::ostream& out) {
  auto client2 = backend.connect(p);
  if (!client2.ok()) {
    printWithCause(out, "Failed to reconnect to WLC for file operations: ", client2.error().text);
    printLine(out, "Skipping file operations for this iteration");
    return;
  }
  TraceBackend::Connection& connection = *client2.value();
  printLine(out, "Downloading trace file from WLC...");
  switch (connection.downloadFile(p.filename)) {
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
      return;
  }
  printLine(out, "Deleting trace file from WLC...");
  connection.deleteFile(p.filename);
}

}  // namespace

std::string traceCommand(const OperatorAnswers& p) {
  return "debug wireless mac " + p.mac + " to-file flash:/" + p.filename +
         " level debug monitor-time " + std::to_string(p.monitorTime);
}

void runCycle(const OperatorAnswers& answers, TraceBackend& backend, Sleeper& sleeper,
              std::ostream& out, std::optional<int64_t> max_iterations) {
  for (int64_t i = 1; !max_iterations || i <= *max_iterations; ++i) {
    // The first connection lives through the trace wait and the file phase, closed after client2.
    out << "Starting iteration " << i << '\n' << std::flush;
    auto connected = backend.connect(answers);
    if (!connected.ok()) {
      printWithCause(out, "Failed to connect to WLC: ", connected.error().text);
      printLine(out, "Waiting 30 seconds before retry...");
      sleeper.sleepSeconds(30);
      continue;
    }
    std::unique_ptr<TraceBackend::Connection> client = std::move(connected).value();
    printLine(out, "Connected to WLC successfully");
    auto session = client->openSession();
    if (!session.ok()) {
      printWithCause(out, "Failed to create session: ", session.error().text);
      client.reset();
      printLine(out, "Waiting 30 seconds before retry...");
      sleeper.sleepSeconds(30);
      continue;
    }
    const std::string cmd = traceCommand(answers);
    printWithCause(out, "Running command: ", cmd);
    const Status run = session.value()->runPlain(cmd);
    session.value().reset();
    if (!run.ok()) {
      printWithCause(out, "Command execution failed: ", run.error().text);
      client.reset();
      sleeper.sleepSeconds(5);
      continue;
    }
    out << "Waiting for " << answers.monitorTime << " seconds to complete trace...\n" << std::flush;
    sleeper.waitForTrace(traceWait(answers.monitorTime), answers.monitorTime);
    filePhase(answers, backend, out);
    client.reset();
    out << "Iteration " << i << " done. Press Ctrl+C to stop or wait for next iteration.\n"
        << std::flush;
    sleeper.sleepSeconds(10);
  }
}

}  // namespace wlctrace
