#include "app/cycle.h"

#include <limits>

#include "platform/console.h"

namespace wlctrace {

namespace {

int64_t traceWait(int64_t monitor_time) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  return monitor_time > kMax - 15 ? kMax : monitor_time + 15;
}

void filePhase(const SessionParams& p, TraceBackend& backend, std::ostream& out) {
  auto client2 = backend.connect(p);
  if (!client2.ok()) {
    printWithCause(out, "Failed to reconnect to WLC for file operations: ", client2.error().text);
    printLine(out, "Skipping file operations for this iteration");
    return;
  }
  TraceBackend::Link& link = *client2.value();
  printLine(out, "Downloading trace file from WLC...");
  std::optional<OutputBuffer> content = backend.downloadFile(link, p.filename);
  if (!content) {
    printLine(out, "Failed to download trace file");
  } else if (backend.appendToFile(p.filename, *content)) {
    printLine(out, "Trace file downloaded and appended successfully");
  } else {
    // The controller holds the only copy now: deleting it would lose the trace.
    printLine(out, "Keeping trace file on WLC: local append failed");
    return;
  }
  printLine(out, "Deleting trace file from WLC...");
  backend.deleteFile(link, p.filename);
}

}  // namespace

std::string traceCommand(const SessionParams& p) {
  return "debug wireless mac " + p.mac + " to-file flash:/" + p.filename +
         " level debug monitor-time " + std::to_string(p.monitorTime);
}

void runCycle(const SessionParams& params, TraceBackend& backend, Sleeper& sleeper,
              std::ostream& out, std::optional<int64_t> max_iterations) {
  for (int64_t i = 1; !max_iterations || i <= *max_iterations; ++i) {
    // The first connection lives through the trace wait and the file phase, closed after client2.
    out << "Starting iteration " << i << '\n' << std::flush;
    auto connected = backend.connect(params);
    if (!connected.ok()) {
      printWithCause(out, "Failed to connect to WLC: ", connected.error().text);
      printLine(out, "Waiting 30 seconds before retry...");
      sleeper.sleepSeconds(30);
      continue;
    }
    std::unique_ptr<TraceBackend::Link> client = std::move(connected).value();
    printLine(out, "Connected to WLC successfully");
    auto session = backend.openSession(*client);
    if (!session.ok()) {
      printWithCause(out, "Failed to create session: ", session.error().text);
      client.reset();
      printLine(out, "Waiting 30 seconds before retry...");
      sleeper.sleepSeconds(30);
      continue;
    }
    const std::string cmd = traceCommand(params);
    printWithCause(out, "Running command: ", cmd);
    const Status run = backend.runPlain(*session.value(), cmd);
    session.value().reset();
    if (!run.ok()) {
      printWithCause(out, "Command execution failed: ", run.error().text);
      client.reset();
      sleeper.sleepSeconds(5);
      continue;
    }
    out << "Waiting for " << params.monitorTime << " seconds to complete trace...\n" << std::flush;
    sleeper.sleepSeconds(traceWait(params.monitorTime));
    filePhase(params, backend, out);
    client.reset();
    out << "Iteration " << i << " done. Press Ctrl+C to stop or wait for next iteration.\n"
        << std::flush;
    sleeper.sleepSeconds(10);
  }
}

}  // namespace wlctrace
