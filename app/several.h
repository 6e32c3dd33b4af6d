// A run of several controllers: each controller's cycle on a thread of its own, with its own event
// loop and its own connections, so that none waits for another.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "app/prompts.h"
#include "app/run_board.h"
#include "app/status_line.h"
#include "controller/connection.h"
#include "fleet/targets.h"
#include "report/health.h"
#include "report/metrics.h"
#include "tracefile/rotation.h"

namespace wlctrace {

// How many downloads run at once across a run of several controllers, by default (a download that
// has been silent for a second does not count).
inline constexpr size_t kDownloadsAtOnce = 8;

struct SeveralControllers {
  OperatorAnswers answers;               // the user, password, file and monitor time serve all
  std::vector<std::string> controllers;  // as typed, in the order given
  std::vector<std::string> clients;      // the MACs as typed
  // Each controller's own traces (a targets file), in the order of `controllers`; empty: each
  // traces every one of `clients`.
  std::vector<std::vector<ClientTrace>> traces;
  controller::ConnectOptions options;
  std::optional<int64_t> iterations;  // per controller; unset: endless
  size_t downloads_at_once = kDownloadsAtOnce;
  tracefile::Rotation* rotation = nullptr;  // the run's, shared by the cycles; none: no rotation
  // What the run reports: the metrics (controller i is their controller i), each cycle's
  // heartbeat, JSON lines instead of prefixed text, and once every cycle has started.
  report::Metrics* metrics = nullptr;
  report::Liveness* liveness = nullptr;
  bool json = false;
  std::function<void()> started;
  std::deque<CycleState>* states = nullptr;  // one per controller; none: the run's own
};

// Runs every controller's cycle at the same time. Each cycle's lines reach `out` whole, each
// starting with "[<controller as typed>] " (or each a JSON object with `json`); a status line, when
// given and enabled, sums up the run once a second. Returns (only with `iterations`) once every
// cycle has done them: whether every iteration of every controller appended every client's trace.
bool runControllers(const SeveralControllers& run, std::ostream& out, StatusLine* status);

}  // namespace wlctrace
