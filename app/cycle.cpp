#include "app/cycle.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <random>

#include "base/print.h"
#include "platform/boot_clock.h"
#include "platform/file_os.h"
#include "platform/folder.h"
#include "platform/local_time.h"
#include "platform/owner_lock.h"

namespace wlctrace {

namespace {

int64_t traceWait(int64_t monitor_time) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  return monitor_time > kMax - 15 ? kMax : monitor_time + 15;
}

// A trace left on the controller because it was not saved: the iteration whose trace command
// recorded it (0: a run before this one), when that command ran (Unix seconds), and how many of
// its displays have failed.
struct Kept {
  int64_t iteration;
  int64_t recorded;
  int failed_displays = 0;
  int64_t monitor_time = 0;
  int64_t ready_ms = 0;   // steady clock: a trace left by a run before may be recorded until then
  bool saved = false;     // appended already: only its delete is left
  bool recovery = false;  // its trace command may never have reached the controller
  BootInstant boot = {};  // of a run before's trace command (this run's: Memory::recorded_boot)
};

std::string keptFrom(const Kept& kept) {
  return kept.iteration == 0 ? std::string("the last run")
                             : "iteration " + std::to_string(kept.iteration);
}

// A kept trace whose display has failed this often is deleted unsaved: a file that can never be
// read must not stop the tracing for good.
constexpr int kDisplayTries = 3;

// Why a trace stays on the controller when its step's record cannot be put on the disk.
constexpr const char* kNoState = "the state file cannot be written";

// What a cycle carries from one iteration to the next.
struct Memory {
  std::vector<ClientTrace> clients;        // traced, or with a trace kept on the controller
  std::vector<char> listed;                // per client: traced (else only its kept trace is left)
  std::vector<std::optional<Kept>> kept;   // per client
  std::vector<int64_t> recorded;           // per client: when its last trace command ran
  std::vector<BootInstant> recorded_boot;  // per client: the same on the boot clock
  // Per client: its controller file as the address reached names it, claimed for this cycle alone
  // (no other cycle or run records into it meanwhile), and that name.
  std::vector<std::unique_ptr<OwnerLock>> claims;
  std::vector<std::string> claimed;
  std::vector<std::string> reached;  // per client: the address its last trace command went to
  std::string controller;
  int64_t monitor_time = 0;
  tracefile::Rotation* rotation = nullptr;
  report::CycleMetrics metrics;
  StateFile* state = nullptr;
  std::ostream* out = nullptr;
  bool saved_any = false;   // in this iteration
  bool every_saved = true;  // every trace command sent, and no trace lost so far
  int refusals = 0;         // logins refused in a row, first and second ones alike

  size_t add(const ClientTrace& t, bool is_listed) {
    clients.push_back(t);
    listed.push_back(is_listed ? 1 : 0);
    kept.emplace_back();
    recorded.push_back(0);
    recorded_boot.emplace_back();
    claims.emplace_back();
    claimed.emplace_back();
    reached.emplace_back();
    metrics.addClient({macLabel(t.mac), t.local});
    if (rotation != nullptr) rotation->addLive(t.local);
    return clients.size() - 1;
  }
  // The clients of `wanted` from now on; one that leaves stays while its trace is kept.
  void follow(const std::vector<ClientTrace>& wanted) {
    const auto same = [](const ClientTrace& a, const ClientTrace& b) {
      return a.local == b.local && a.remote == b.remote;
    };
    size_t kept_at = 0;  // clients [0, kept_at) stay, in their order
    for (size_t c = 0; c < clients.size(); ++c) {
      const auto w = std::find_if(wanted.begin(), wanted.end(),
                                  [&](const ClientTrace& t) { return same(t, clients[c]); });
      if (w == wanted.end() && !kept[c]) {
        metrics.removeClient(clients[c].local);
        continue;
      }
      clients[kept_at] = w == wanted.end() ? clients[c] : *w;
      listed[kept_at] = w == wanted.end() ? 0 : 1;
      kept[kept_at] = kept[c];
      recorded[kept_at] = recorded[c];
      recorded_boot[kept_at] = recorded_boot[c];
      if (kept_at != c) {
        claims[kept_at] = std::move(claims[c]);
        claimed[kept_at] = std::move(claimed[c]);
        reached[kept_at] = std::move(reached[c]);
      }
      ++kept_at;
    }
    clients.resize(kept_at);
    listed.resize(kept_at);
    kept.resize(kept_at);
    recorded.resize(kept_at);
    recorded_boot.resize(kept_at);
    claims.resize(kept_at);
    claimed.resize(kept_at);
    reached.resize(kept_at);
    for (const ClientTrace& t : wanted) {
      if (std::none_of(clients.begin(), clients.end(),
                       [&](const ClientTrace& u) { return same(t, u); })) {
        add(t, true);
      }
    }
  }
  bool anyListed() const { return std::find(listed.begin(), listed.end(), 1) != listed.end(); }
  bool anyKept() const {
    return std::any_of(kept.begin(), kept.end(), [](const auto& k) { return k.has_value(); });
  }
  // Whether client c's controller file holds a kept trace (its own, or one a run before left for
  // another local file).
  bool blocked(size_t c) const {
    for (size_t d = 0; d < clients.size(); ++d) {
      if (kept[d] && clients[d].remote == clients[c].remote) return true;
    }
    return false;
  }

  // The state file's entry of client c's trace at `stage`.
  TraceEntry entry(size_t c, TraceEntry::Stage stage) const {
    TraceEntry e;
    e.stage = stage;
    e.controller = controller;
    e.mac = clients[c].mac;
    e.remote = clients[c].remote;
    e.local = clients[c].local;
    e.sent = kept[c] ? kept[c]->recorded : recorded[c];
    const bool before = kept[c] && kept[c]->iteration == 0;
    e.monitor_time = before ? kept[c]->monitor_time : monitor_time;
    const BootInstant& boot = before ? kept[c]->boot : recorded_boot[c];
    e.boot = boot.boot;
    e.since_boot = boot.seconds;
    e.address = reached[c];
    return e;
  }
  // Whether `entries` are on the disk (or the run keeps no state); a failure is said and counted,
  // and the step it guards is not taken.
  bool record(const std::vector<TraceEntry>& entries, std::ostream& out) {
    if (state == nullptr || entries.empty()) return true;
    return wrote(state->put(entries), out);
  }
  bool forget(const std::vector<TraceEntry>& entries, std::ostream& out) {
    if (state == nullptr || entries.empty()) return true;
    return wrote(state->erase(entries), out);
  }
  bool wrote(const std::optional<Error>& failure, std::ostream& out) {
    if (!failure) return true;
    printWithCause(out, "Failed to write the state file:", failure->text);
    metrics.failed(report::Stage::kState);
    every_saved = false;
    return false;
  }

  // Whether client c's controller file, reached at `address`, is this cycle's to record into:
  // claimed now if need be. Not when another cycle or run claims it (a line says whose); a claim
  // that cannot be made at all (no place for it) holds nothing back.
  bool claim(size_t c, const std::string& address, std::ostream& out) {
    if (address.empty()) return true;
    // A trace there of another spelling of the controller, this run's or one a run before left, is
    // that spelling's to save first.
    if (state != nullptr) {
      if (const auto other = state->leftFor(address, clients[c].remote, controller)) {
        printLine(out, "Skipping the trace of " + clients[c].mac + ": " + controller + " reaches " +
                           address + ", whose flash:/" + clients[c].remote + " holds a trace of " +
                           *other + " not saved yet");
        every_saved = false;
        return false;
      }
    }
    const std::string what = address + "\n" + clients[c].remote;
    if (claims[c] && claimed[c] == what) return true;
    claims[c].reset();
    bool busy = false;
    auto held = OwnerLock::claim(what, controller, os::folderOf(clients[c].local), &busy);
    if (held.ok()) {
      claims[c] = std::move(held).value();
      claimed[c] = what;
      return true;
    }
    if (!busy) return true;
    printLine(out, "Skipping the trace of " + clients[c].mac + ": " + controller + " reaches " +
                       address + ", whose flash:/" + clients[c].remote + " is recorded for " +
                       held.error().text);
    every_saved = false;
    return false;
  }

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
  void tellKept(const std::vector<size_t>& which) const {
    for (size_t c : which) metrics.kept(clients[c].local, kept[c].has_value());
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
    const std::string from = kept ? " kept from " + keptFrom(*kept) : std::string();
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
    printLine(out_, "Giving up the trace " + file(t) + " kept from " + keptFrom(kept));
  }
  void deleting(const ClientTrace& t) {
    printLine(out_, "Deleting trace file" + named(t) + " from WLC...");
  }
  void skipping(const ClientTrace& t, const Kept& kept) {
    printLine(out_, "Skipping the trace of " + t.mac + ": the trace kept from " + keptFrom(kept) +
                        " is still on WLC");
  }
  void savedBefore(const ClientTrace& t, const Kept& kept) {
    printLine(out_, "Trace file " + file(t) + " was saved " +
                        (kept.iteration == 0 ? std::string("by the last run")
                                             : "in iteration " + std::to_string(kept.iteration)));
  }
  void noFile(const ClientTrace& t) {
    printLine(out_, "No trace file " + file(t) + " on WLC: the last run's trace command left none");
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
// saved in a later iteration. `iteration` recorded the traces that were not kept before. A trace
// that a run before saved is only deleted.
void saveTraces(const std::vector<size_t>& which, int64_t iteration,
                TraceBackend::Connection& connection, Memory& memory, Lines& lines) {
  const std::vector<ClientTrace>& clients = memory.clients;
  // When each trace was recorded: a kept one keeps its own time.
  const auto recorded = [&](size_t c) {
    return memory.kept[c] ? memory.kept[c]->recorded : memory.recorded[c];
  };
  std::vector<size_t> fetch;  // of `which`, those to download
  std::vector<size_t> deleted;
  std::vector<size_t> resave;  // saved already, their stage not yet on the disk
  for (size_t c : which) {
    (memory.kept[c] && memory.kept[c]->saved ? resave : fetch).push_back(c);
  }
  tracefile::Rotation* rotation = memory.rotation;
  if (!resave.empty()) {
    std::vector<TraceEntry> entries;
    for (size_t c : resave) entries.push_back(memory.entry(c, TraceEntry::kSaved));
    const bool on_disk = memory.record(entries, lines.out());
    for (size_t c : resave) {
      if (!on_disk) {
        lines.keeping(clients[c], kNoState);
        continue;
      }
      lines.savedBefore(clients[c], *memory.kept[c]);
      // This run's own: the segment hears of it now that it counts as saved.
      if (rotation != nullptr && memory.kept[c]->iteration != 0) {
        rotation->saved(clients[c].local, memory.kept[c]->recorded, lines.out());
      }
      deleted.push_back(c);
    }
  }
  tracefile::DiskRoom* room = rotation != nullptr ? rotation->room() : nullptr;
  // A download's reservation ends with it (the batch's end for one that never started).
  const auto releaseRoom = [&](const std::vector<size_t>& of) {
    if (room != nullptr) {
      for (size_t c : of) room->release(clients[c].local);
    }
  };
  const auto heldForRoom = [&](size_t c, const std::string& why) {
    if (!memory.kept[c]) memory.kept[c] = Kept{iteration, memory.recorded[c]};
    lines.keeping(clients[c], why);
    memory.metrics.heldForRoom(clients[c].local);
  };
  if (rotation != nullptr && !fetch.empty()) {
    std::vector<std::string> locals;
    for (size_t c : fetch) locals.push_back(clients[c].local);
    const std::vector<char> roomy = rotation->reserveRoom(locals, lines.out());
    std::vector<size_t> going;
    for (size_t k = 0; k < fetch.size(); ++k) {
      if (roomy[k] != 0) {
        going.push_back(fetch[k]);
      } else {
        heldForRoom(fetch[k], room->shortage());
      }
    }
    fetch = std::move(going);
    for (size_t c : fetch) rotation->beforeTrace(clients[c].local, recorded(c), lines.out());
  }
  if (memory.state != nullptr && !fetch.empty()) {
    // What each local file holds before its download: a run that ends during the download is
    // cut back to it by the next.
    std::vector<TraceEntry> downloading;
    for (size_t c : fetch) {
      TraceEntry e = memory.entry(c, TraceEntry::kDownloading);
      const auto facts = fileFacts(e.local);
      if (!facts.ok()) continue;
      if (facts.value().kind == FileKind::kRegular) {
        e.device = facts.value().device;
        e.id = facts.value().id;
        e.length = facts.value().size;
      } else if (facts.value().kind != FileKind::kMissing) {
        continue;  // a FIFO or a device: nothing there to cut back
      }
      downloading.push_back(std::move(e));
    }
    if (!memory.record(downloading, lines.out())) {
      for (size_t c : fetch) {
        if (!memory.kept[c]) memory.kept[c] = Kept{iteration, memory.recorded[c]};
        lines.keeping(clients[c], kNoState);
      }
      releaseRoom(fetch);
      fetch.clear();
    }
  }
  std::vector<char> recovery(fetch.size(), 0);
  for (size_t k = 0; k < fetch.size(); ++k) {
    recovery[k] = memory.kept[fetch[k]] && memory.kept[fetch[k]]->recovery ? 1 : 0;
  }
  std::vector<char> no_file(fetch.size(), 0);
  std::vector<char> deletes(fetch.size(), 0);
  std::vector<char> appended(fetch.size(), 0);
  std::vector<int64_t> times(fetch.size());
  for (size_t k = 0; k < fetch.size(); ++k) times[k] = recorded(fetch[k]);
  const auto ended = [&](size_t k, Download how, uint64_t bytes) {
    const ClientTrace& t = clients[fetch[k]];
    std::optional<Kept>& kept = memory.kept[fetch[k]];
    if (room != nullptr) room->release(t.local, how == Download::kAppended ? bytes : 0);
    if (how == Download::kNoRoom) {
      heldForRoom(fetch[k], room->shortage());
      return;
    }
    if (how == Download::kNoFile) {
      lines.noFile(t);
      no_file[k] = 1;
      return;
    }
    if (how != Download::kAppended && how != Download::kLocalFailure) lines.failed(t);
    if (how == Download::kAppended) {
      lines.appended(t);
      memory.metrics.saved(t.local, bytes, unixNow());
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
    if (!kept) kept = Kept{iteration, memory.recorded[fetch[k]]};
    // Only a failed display counts as a try; a refused session or a local failure never does.
    if (how == Download::kDisplayFailed && ++kept->failed_displays >= kDisplayTries) {
      lines.givingUp(t, *kept);
      deletes[k] = 1;
      memory.every_saved = false;
      return;
    }
    lines.keeping(t, how == Download::kLocalFailure ? "local append failed" : "download failed");
  };
  if (fetch.size() == 1 && clients.size() == 1) {
    lines.downloading(clients[fetch[0]], memory.kept[fetch[0]]);
    uint64_t bytes = 0;
    const Download how = connection.downloadFile(clients[fetch[0]].remote, clients[fetch[0]].local,
                                                 &bytes, recovery[0] != 0);
    ended(0, how, bytes);
  } else if (!fetch.empty()) {
    std::vector<ClientTrace> traces;
    for (size_t c : fetch) traces.push_back(clients[c]);
    connection.downloadFiles(
        traces, recovery, [&](size_t k) { lines.downloading(traces[k], memory.kept[fetch[k]]); },
        ended);
  }
  releaseRoom(fetch);
  // Saved on the disk before any delete (a run that ends between the two only deletes it), and
  // before its segment may close. One whose stage cannot be written stays on the controller, saved:
  // a later iteration writes the stage and deletes it, and never downloads it again.
  std::vector<TraceEntry> saved;
  for (size_t k = 0; k < fetch.size(); ++k) {
    if (appended[k] != 0) saved.push_back(memory.entry(fetch[k], TraceEntry::kSaved));
  }
  const bool saved_on_disk = memory.record(saved, lines.out());
  // A segment is closed between two traces only: once every download of the batch has ended.
  for (size_t k = 0; k < fetch.size(); ++k) {
    if (appended[k] == 0) continue;
    const size_t c = fetch[k];
    if (saved_on_disk) {
      if (rotation != nullptr) rotation->saved(clients[c].local, times[k], lines.out());
      continue;
    }
    if (!memory.kept[c]) memory.kept[c] = Kept{iteration, memory.recorded[c]};
    memory.kept[c]->saved = true;
    deletes[k] = 0;
    lines.keeping(clients[c], kNoState);
  }
  for (size_t k = 0; k < fetch.size(); ++k) {
    if (deletes[k] != 0) deleted.push_back(fetch[k]);
  }
  // A recovery that found no file: nothing to save or delete.
  std::vector<TraceEntry> none;
  for (size_t k = 0; k < fetch.size(); ++k) {
    if (no_file[k] == 0) continue;
    none.push_back(memory.entry(fetch[k], TraceEntry::kSaved));
    memory.kept[fetch[k]].reset();
  }
  memory.forget(none, lines.out());
  std::vector<TraceEntry> gone;
  for (size_t c : deleted) {
    gone.push_back(memory.entry(c, TraceEntry::kSaved));
    memory.kept[c].reset();
    lines.deleting(clients[c]);
    if (!connection.deleteFile(clients[c].remote, clients.size() > 1)) {
      memory.metrics.failed(report::Stage::kDelete);
    }
  }
  memory.forget(gone, lines.out());
  memory.tellKept(which);
}

// The pause before the next iteration: after a failure, a retry, most of them announced
// ("Waiting <s> seconds before retry...") once the pause is known to follow.
struct Pause {
  int64_t seconds;
  bool retry = false;
  bool announced = false;
};

Pause iteration(int64_t i, const OperatorAnswers& answers, TraceBackend& backend, Sleeper& sleeper,
                Memory& memory) {
  const std::vector<ClientTrace>& clients = memory.clients;
  Lines lines(*memory.out, clients.size() > 1);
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
  // them; those a run before left, once their recording has ended.
  std::vector<size_t> kept;
  int64_t ready_ms = 0;
  for (size_t c = 0; c < clients.size(); ++c) {
    if (!memory.kept[c]) continue;
    kept.push_back(c);
    if (!memory.kept[c]->saved) ready_ms = std::max(ready_ms, memory.kept[c]->ready_ms);
  }
  const int64_t left_ms = ready_ms - steadyNowMs();
  if (const int64_t wait = left_ms / 1000 + (left_ms % 1000 > 0 ? 1 : 0); wait > 0) {
    printLine(out, "Waiting " + std::to_string(wait) +
                       " seconds for the traces of the last run to complete...");
    sleeper.waitForTrace(wait, answers.monitorTime);
  }
  if (!kept.empty()) saveTraces(kept, i, *client, memory, lines);
  // Each client's trace command on a channel of its own; a failure ends that client's part alone.
  const std::string reached = client->reached();
  std::vector<size_t> started;
  size_t listed = 0;
  int64_t retry = 0;
  for (size_t c = 0; c < clients.size(); ++c) {
    if (memory.listed[c] == 0) continue;
    ++listed;
    if (memory.blocked(c)) {
      for (size_t d = 0; d < clients.size(); ++d) {
        if (memory.kept[d] && clients[d].remote == clients[c].remote) {
          lines.skipping(clients[c], *memory.kept[d]);
          break;
        }
      }
      continue;
    }
    if (!memory.claim(c, reached, out)) {
      retry = 30;
      continue;
    }
    memory.reached[c] = reached;
    auto session = client->openSession();
    if (!session.ok()) {
      printWithCause(out, "Failed to create session: ", session.error().text);
      memory.metrics.failed(report::Stage::kSession);
      retry = 30;
      continue;
    }
    // On the disk before the controller may start it: a run that ends now leaves its trace to the
    // next. Without its record the command is not sent (its session closed unused).
    memory.recorded[c] = unixNow();
    memory.recorded_boot[c] = bootNow();
    if (!memory.record({memory.entry(c, TraceEntry::kSending)}, out)) {
      retry = 30;
      continue;
    }
    const std::string cmd = traceCommand(clients[c].mac, clients[c].remote, answers.monitorTime);
    printWithCause(out, "Running command: ", cmd);
    const Status run = session.value()->runPlain(cmd);
    session.value().reset();
    if (!run.ok()) {
      memory.forget({memory.entry(c, TraceEntry::kSending)}, out);
      printWithCause(out, "Command execution failed: ", run.error().text);
      memory.metrics.failed(report::Stage::kCommand);
      retry = std::max<int64_t>(retry, 5);
      continue;
    }
    started.push_back(c);
  }
  std::vector<TraceEntry> recording;
  for (size_t c : started) recording.push_back(memory.entry(c, TraceEntry::kRecording));
  memory.record(recording, out);
  if (started.size() < listed) memory.every_saved = false;
  if (listed == 0) {
    // Only kept traces were left to save: the client or the controller has left the list.
    client.reset();
    out << "Iteration " << i << " done.\n" << std::flush;
    return {10};
  }
  if (started.empty()) {
    // No command sent at all (refused sessions, or every client's kept trace still unsaved):
    // tried again after the retry pause. (The first connection is closed as this returns, before
    // the retry's line.)
    if (retry != 5) return {30, true, true};
    return {retry, true};
  }
  out << "Waiting for " << answers.monitorTime << " seconds to complete trace...\n" << std::flush;
  sleeper.waitForTrace(traceWait(answers.monitorTime), answers.monitorTime);
  auto client2 = backend.connectForFiles(answers);
  memory.heard(client2);
  const bool refused = !client2.ok() && client2.error().refusal;
  if (!client2.ok()) {
    printWithCause(out, "Failed to reconnect to WLC for file operations: ", client2.error().text);
    printLine(out, "Skipping file operations for this iteration");
    for (size_t c : started) memory.kept[c] = Kept{i, memory.recorded[c]};
    memory.tellKept(started);
  } else {
    saveTraces(started, i, *client2.value(), memory, lines);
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
              std::optional<int64_t> max_iterations, CycleLinks links) {
  Memory memory;
  memory.out = &out;
  memory.controller = answers.wlcHost;
  memory.monitor_time = answers.monitorTime;
  memory.metrics = links.metrics;
  memory.rotation = links.rotation;
  memory.state = links.state;
  for (const ClientTrace& t : clients) memory.add(t, true);
  // What a run before left: a client no longer traced keeps its names until its trace is saved.
  const BootInstant now_boot = bootNow();
  const int64_t now_unix = unixNow();
  const int64_t now_ms = steadyNowMs();
  for (const TraceEntry& e : links.left) {
    size_t c = 0;
    while (c < memory.clients.size() &&
           (memory.clients[c].remote != e.remote || memory.clients[c].local != e.local)) {
      ++c;
    }
    if (c == memory.clients.size()) c = memory.add({e.mac, e.remote, e.local}, false);
    Kept kept{0, e.sent};
    kept.monitor_time = e.monitor_time;
    // Timed on the boot clock where it can be: a wall clock set since tells nothing of the trace.
    const int64_t left = recordingLeft(e, now_boot, now_unix);
    kept.ready_ms = left > (std::numeric_limits<int64_t>::max() - now_ms) / 1000
                        ? std::numeric_limits<int64_t>::max()
                        : now_ms + left * 1000;
    kept.saved = e.stage == TraceEntry::kSaved;
    kept.recovery = e.stage == TraceEntry::kSending;
    kept.boot = {e.boot, e.since_boot};
    memory.reached[c] = e.address;
    memory.kept[c] = kept;
    memory.tellKept({c});
  }
  std::minstd_rand jitter(static_cast<unsigned>(steadyNowMs()) ^
                          static_cast<unsigned>(reinterpret_cast<uintptr_t>(&memory)));
  for (int64_t i = 1;; ++i) {
    if (links.roster != nullptr) {
      memory.follow(links.roster->clients());
      // Nothing to trace and nothing kept: the cycle ends, unless listed again meanwhile.
      while (!memory.anyListed() && !memory.anyKept()) {
        if (links.roster->end()) return memory.every_saved;
        memory.follow(links.roster->clients());
      }
    }
    Pause pause = iteration(i, answers, backend, sleeper, memory);
    if (pause.retry && links.retry_jitter > 0) {
      pause.seconds +=
          static_cast<int64_t>(jitter() % static_cast<unsigned>(links.retry_jitter + 1));
    }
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
  Lines lines(out, memory.clients.size() > 1);
  for (size_t c = 0; c < memory.clients.size(); ++c) {
    if (!memory.kept[c]) continue;
    lines.notSaved(memory.clients[c]);
    memory.every_saved = false;
  }
  return memory.every_saved;
}

bool runCycle(const OperatorAnswers& answers, TraceBackend& backend, Sleeper& sleeper,
              std::ostream& out, std::optional<int64_t> max_iterations, CycleLinks links) {
  const std::vector<ClientTrace> one{{answers.mac, answers.filename, answers.filename}};
  return runCycle(answers, one, backend, sleeper, out, max_iterations, std::move(links));
}

}  // namespace wlctrace
