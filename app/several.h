// A run of several controllers: each controller's cycle on a thread of its own, with its own event
// loop and its own connections, so that none waits for another. With a targets file the list is
// read again while the run goes on, and cycles start and end with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "app/prompts.h"
#include "app/run_board.h"
#include "app/status_line.h"
#include "controller/connection.h"
#include "fleet/owners.h"
#include "fleet/roster.h"
#include "fleet/state_file.h"
#include "platform/reload_requests.h"
#include "report/health.h"
#include "report/metrics.h"
#include "tracefile/rotation.h"

namespace wlctrace {

// How many downloads run at once across a run of several controllers, by default (a download that
// has been silent for a second does not count).
inline constexpr size_t kDownloadsAtOnce = 8;
// Logins begun a second at most across a run of several controllers (500 start within a minute),
// and the seconds by which each retry pause may be lengthened at random.
inline constexpr int64_t kLoginsPerSecond = 10;
inline constexpr int64_t kRetryJitter = 5;

// The targets file that the run reads again: at once on a request (SIGHUP from a process), and
// when it changes.
struct TargetsSource {
  std::string path;   // as given: the lines name it so
  std::string bytes;  // what the list in force was read from
};

struct SeveralControllers {
  OperatorAnswers answers;   // the user, password, file and monitor time serve all
  Roster* roster = nullptr;  // the controllers and what each traces; a cycle for each listed now
  // The traces a run before left, by controller (the roster's numbers); a controller listed
  // nowhere else gets a cycle that saves them and ends.
  std::map<size_t, std::vector<TraceEntry>> left;
  StateFile* state = nullptr;
  std::optional<TargetsSource> targets;  // none: the list stays as it is
  // The requests to read `targets` again, made as the program starts so that one sent in its first
  // moments waits for the run; none: the run makes its own.
  ReloadRequests* requests = nullptr;
  // The local files the run owns: a reload takes on those it adds, and does not start a client
  // whose file another run writes. None: nothing is taken on.
  LocalOwners* owners = nullptr;
  controller::ConnectOptions options;
  std::optional<int64_t> iterations;  // per controller; unset: endless
  size_t downloads_at_once = kDownloadsAtOnce;
  tracefile::Rotation* rotation = nullptr;  // the run's, shared by the cycles; none: no rotation
  // What the run reports: the metrics (controller i, listed at the start, is their controller i;
  // those that come later are added), each cycle's heartbeat, JSON lines instead of prefixed text,
  // and once every cycle has started.
  report::Metrics* metrics = nullptr;
  report::Liveness* liveness = nullptr;
  bool json = false;
  std::function<void()> started;
  CycleBoard* states = nullptr;  // one per controller; none: the run's own
};

// Runs every controller's cycle at the same time. Each cycle's lines reach `out` whole, each
// starting with "[<controller as typed>] " (or each a JSON object with `json`); the run's own lines
// (a reload's) have no prefix. A status line, when given and enabled, sums up the run once a
// second. Returns once no cycle runs (with `iterations`, or once every controller has left a list
// that is not read again): whether every iteration of every controller appended every client's
// trace.
bool runControllers(const SeveralControllers& run, std::ostream& out, StatusLine* status);

}  // namespace wlctrace
