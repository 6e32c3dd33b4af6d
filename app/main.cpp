#include <libssh/libssh.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#if defined(_WIN32) && defined(WLCTRACE_WITH_OPENSSL)
#include <openssl/crypto.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <thread>

#include "app/add_host_key.h"
#include "app/args.h"
#include "app/backend.h"
#include "app/cycle.h"
#include "app/forget.h"
#include "app/line_stamps.h"
#include "app/login_sources.h"
#include "app/prompts.h"
#include "app/reporting.h"
#include "app/run_board.h"
#include "app/several.h"
#include "app/status_line.h"
#include "app/version.h"
#include "app/visible_output.h"
#include "base/print.h"
#include "base/wipe.h"
#include "controller/known_hosts.h"
#include "fleet/owners.h"
#include "fleet/roster.h"
#include "fleet/state_file.h"
#include "fleet/targets.h"
#include "fleet/targets_file.h"
#include "platform/console.h"
#include "platform/core_dump.h"
#include "platform/file.h"
#include "platform/folder.h"
#include "platform/interrupt.h"
#include "platform/local_time.h"
#include "platform/net.h"
#include "platform/reload_requests.h"
#include "report/health.h"
#include "report/json_lines.h"
#include "report/metrics_file.h"
#include "report/systemd_notify.h"

namespace {

// The option of the first answer that would be asked, or null when every one is given.
const char* missingForJson(const wlctrace::PresetAnswers& p) {
  if (!p.wlcHost) return "--wlc";
  if (!p.user) return "--user";
  if (p.passwordWanted && !p.password) return "--password-file or --credential";
  if (!p.mac) return "--mac";
  if (!p.filename) return "--file";
  if (!p.monitorTime) return "--monitor-time";
  return nullptr;
}

#ifdef WLCTRACE_TEST_BUILD
// Each trace wait begins with a block outside the event loop's wait, as a hung cycle's would.
class StuckSleeper : public wlctrace::Sleeper {
 public:
  StuckSleeper(wlctrace::Sleeper& inner, std::chrono::milliseconds stuck)
      : inner_(inner), stuck_(stuck) {}
  void sleepSeconds(int64_t seconds) override { inner_.sleepSeconds(seconds); }
  void retryAfter(int64_t seconds) override { inner_.retryAfter(seconds); }
  void waitForTrace(int64_t seconds, int64_t monitor_time) override {
    std::this_thread::sleep_for(stuck_);
    inner_.waitForTrace(seconds, monitor_time);
  }

 private:
  wlctrace::Sleeper& inner_;
  std::chrono::milliseconds stuck_;
};
#endif

// Known-hosts lines on `out`, fingerprints on `err`, each host's in turn (one that cannot be
// reached is named on `err`); 0 when every host gave its keys.
int keyscan(wlctrace::controller::EventLoop& loop, const std::vector<std::string>& hosts,
            std::ostream& out, std::ostream& err) {
  int status = 0;
  for (const std::string& host : hosts) {
    auto keys = wlctrace::controller::scanHostKeys(loop, host, {});
    if (!keys.ok()) {
      err << "wlctrace: " << host << ": " << keys.error().text << '\n';
      status = 1;
      continue;
    }
    const std::string name = wlctrace::controller::knownHostsName(host);
    for (const auto& k : keys.value()) {
      out << name << ' ' << k.type << ' ' << k.base64 << '\n';
      err << name << ' ' << k.type << ' ' << k.fingerprint << '\n';
    }
    out << std::flush;
  }
  return status;
}

// A targets file and the bytes it was read from; nullopt once the refusal ("wlctrace: --targets
// <why>") is on standard error.
struct TargetsRead {
  std::vector<wlctrace::Target> targets;
  std::string bytes;
};
std::optional<TargetsRead> readTargets(const std::string& path) {
  auto bytes = wlctrace::readTargetsBytes(path);
  auto read = bytes.ok() ? wlctrace::parseTargets(bytes.value(), path)
                         : wlctrace::Result<std::vector<wlctrace::Target>>(bytes.error());
  if (!read.ok()) {
    std::cerr << "wlctrace: --targets " << read.error().text << '\n';
    return std::nullopt;
  }
  return TargetsRead{std::move(read).value(), std::move(bytes).value()};
}

// The controllers --keyscan or --add-host-key names: `host`, or those of the targets file.
std::optional<std::vector<std::string>> keyHosts(const wlctrace::Args& args,
                                                 const std::string& host) {
  if (host != wlctrace::kListedHosts) return std::vector<std::string>{host};
  const auto read = readTargets(args.targets);
  if (!read) return std::nullopt;
  std::vector<std::string> hosts;
  for (const wlctrace::Target& t : read->targets) hosts.push_back(t.controller);
  return hosts;
}

}  // namespace

int main(int argc, char** argv) {
#if defined(_WIN32) && defined(WLCTRACE_WITH_OPENSSL)
  // libcrypto would read a configuration file from a folder compiled into it, which on Windows
  // any local user may be able to create; it reads none. Must come before anything starts it.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
#endif
  using namespace wlctrace;
#if defined(__GLIBC__)
  // Buffers of 128 KiB and more (libssh's socket buffers, a download's gather buffer) are mapped
  // and unmapped whole, so that each connection's go back to the system when it closes, however
  // many cycles the run has; glibc would otherwise raise this threshold as they are freed and keep
  // them in its arenas. One arena for the cycles' threads, which allocate little while they wait
  // (each keeps its own cache of small blocks): hundreds of threads otherwise spread what they
  // leave over many.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  mallopt(M_ARENA_MAX, 1);
#endif
  forbidCoreDumps();  // before any secret is read
  // Opened at once: the interrupt hook may send its last message at any time.
  report::SystemdNotify notify;
  std::string error;
  const auto args =
      parseArgs(std::vector<std::string>(argv + 1, argv + argc), defaultKnownHostsPath(), &error);
  if (!args) {
    printUsageError(std::cerr, error);
    return 2;
  }
  if (args->help) {
    printUsage(std::cout);
    return 0;
  }
  if (args->version) {
    std::cout << versionLine() << '\n';
    return 0;
  }
#ifdef WLCTRACE_TEST_BUILD
  // The tests' build alone: a wall clock set wrong by this many seconds.
  if (const char* shift = std::getenv("WLCTRACE_TEST_CLOCK_SHIFT"))
    shiftWallClock(std::atoll(shift));
#endif
  installInterruptHook();
  // A SIGHUP sent while the run starts is a request to read the targets again, taken once it can.
  std::optional<ReloadRequests> reload_requests;
  if (!args->targets.empty()) reload_requests.emplace();
  prepareConsole();
  // What a controller, a list or a state file names reaches the console as text, never as a
  // control: under every writer but the status line, which sits below it and draws with its own CR.
  VisibleOutput visible_errors(std::cerr);
  StatusLine status(std::cout, stdoutIsTerminal() && !args->json);
  std::optional<VisibleOutput> visible_lines;  // JSON lines escape what they carry themselves
  if (!args->json) visible_lines.emplace(std::cout);
  net::ignoreBrokenPipe();
  ignoreFileSizeLimitSignal();
  raiseDescriptorLimit();
  ssh_init();
  if (!args->forget.empty())
    return forgetController(*args->file, args->forget, std::cout, std::cerr);
  if (!args->add_host_key.empty() || !args->keyscan.empty()) {
    const bool adding = !args->add_host_key.empty();
    const auto hosts = keyHosts(*args, adding ? args->add_host_key : args->keyscan);
    int code = 2;
    if (hosts) {
      controller::EventLoop loop;
      InputReader input(0);
      code = adding
                 ? addHostKey(loop, *hosts, args->known_hosts, input, stdinIsTerminal(), std::cout)
                 : keyscan(loop, *hosts, std::cout, std::cerr);
    }
    ssh_finalize();
    return code;
  }
  std::cout << std::unitbuf;

  InputReader input(0);
  auto sources = readLoginSources(*args, std::cout, readPassword, stdinIsTerminal());
  if (!sources.ok()) {
    std::cerr << "wlctrace: " << sources.error().text << '\n';
    ssh_finalize();
    return 2;
  }
  // The campus from a file: read, and refused with why, before anything is asked or dialled.
  std::vector<Target> targets;
  std::string targets_bytes;  // what they were read from, for the reloads
  if (!args->targets.empty()) {
    auto read = readTargets(args->targets);
    if (!read) {
      ssh_finalize();
      return 2;
    }
    targets = std::move(read->targets);
    targets_bytes = std::move(read->bytes);
  }
  PresetAnswers preset;
  preset.wlcHost = args->wlc;
  preset.user = args->user ? args->user : sources.value().user;
  preset.password = sources.value().password;
  preset.mac = args->mac;
  preset.filename = args->file;
  preset.monitorTime = args->monitor_time;
  // With a key and no password source, the login is by the key alone.
  preset.passwordWanted = !sources.value().identity.has_value();
  preset.failWhenMissing = args->unattended() && !stdinIsTerminal();
  if (!targets.empty()) {
    // Not asked: the file names them (the answers' lists are the file's, below).
    preset.wlcHost = targets.front().controller;
    preset.mac = targets.front().clients.front();
  }
  if (args->json) {
    // JSON lines have no prompts among them: every answer comes from an option.
    if (const char* missing = missingForJson(preset)) {
      std::cerr << "wlctrace: --log-format json takes every answer from the options: give "
                << missing << '\n';
      ssh_finalize();
      return 2;
    }
  }
  if (preset.passwordWanted && !preset.password && !preset.failWhenMissing && !stdinIsTerminal()) {
    // The password is read from a console only: piped answers give an empty one.
    std::cerr << "wlctrace: standard input is not a console, so the password read from it is "
                 "empty: give --password-file FILE (or --credential NAME)\n"
              << std::flush;
  }
  auto answers = runPrompts(input, std::cout, readPassword, preset);
  if (!answers.ok()) {
    std::cerr << "wlctrace: " << answers.error().text << '\n';
    ssh_finalize();
    return 2;
  }
  std::optional<LineStamps> stamps;  // in front of the status line, which is never stamped
  if (args->timestamps && !args->json) stamps.emplace(std::cout);
  // The program's own lines, which belong to no controller.
  const auto to_stdout = [](const std::string& line) { std::cout << line << std::flush; };
  std::optional<report::JsonLines> json_lines;
  if (args->json) json_lines.emplace(to_stdout, report::JsonSource{});
  std::ostream& lines = json_lines ? static_cast<std::ostream&>(*json_lines) : std::cout;
  controller::ConnectOptions options{args->known_hosts, {}};
#ifdef WLCTRACE_TEST_BUILD
  // The tests' build alone: a shorter silence limit, for tests that outlast it.
  if (const char* ms = std::getenv("WLCTRACE_TEST_STALL_MS")) {
    options.limits.stall = std::chrono::milliseconds(std::atoll(ms));
  }
#endif
  options.identity = sources.value().identity ? &*sources.value().identity : nullptr;
  options.password_given = answers.value().passwordGiven;
  // Every trace file of the run, as each controller's cycle names it.
  if (!targets.empty()) {
    answers.value().controllers.clear();
    for (const Target& t : targets) answers.value().controllers.push_back(t.controller);
  }
  const OperatorAnswers& given = answers.value();
  // A targets file's run is always one of several controllers: its names never depend on how
  // many it lists.
  const bool several = given.controllers.size() > 1 || !targets.empty();
  std::vector<std::vector<ClientTrace>> traces;
  std::vector<std::string> lives;
  for (size_t c = 0; c < given.controllers.size(); ++c) {
    traces.push_back(
        targets.empty() ? clientTraces(given.filename, given.controllers[c], several, given.clients)
                        : targetTraces(given.filename, targets[c]));
    for (const ClientTrace& t : traces.back()) lives.push_back(t.local);
  }
  if (args->rotation.any()) {
    for (const std::string& live : lives) {
      if (auto why = tracefile::unfitForRotation(args->rotation, live)) {
        std::cerr << "wlctrace: " << *why << '\n';
        ssh_finalize();
        return 2;
      }
    }
  }
  // Every local file of the run is this run's for its whole life: a second run naming one by any
  // spelling is refused before it reads or writes anything.
  LocalOwners owners;
  const auto own = [&](const std::vector<std::string>& files) {
    for (const std::string& local : files) {
      bool busy = false;
      auto failure = owners.own(local, &busy);
      if (!failure) continue;
      if (busy) {
        std::cerr << "wlctrace: " << failure->text << '\n';
        ssh_finalize();
        return false;
      }
      printWithCause(lines,
                     "Cannot own " + local + " (another run could write it):", failure->text);
    }
    return true;
  };
  if (!own(lives)) return 2;
  // What a run before left on the controllers, and the lock that keeps a second run off these
  // files. A trace file that is a FIFO or a device has no state: nothing there can be cut back.
  std::unique_ptr<StateFile> state;
  std::vector<TraceEntry> left;
  bool state_damaged = false;
  const auto file_facts = fileFacts(given.filename);
  if (!file_facts.ok() || file_facts.value().kind == FileKind::kMissing ||
      file_facts.value().kind == FileKind::kRegular) {
    bool busy = false;
    std::string damaged;
    auto opened = StateFile::open(given.filename, &busy, &damaged);
    if (!opened.ok()) {
      std::cerr << "wlctrace: " << opened.error().text << '\n';
      ssh_finalize();
      return 2;
    }
    state = std::move(opened).value();
    left = state->left();
    if (!damaged.empty()) {
      state_damaged = true;
      printWithCause(lines, "The state file is damaged:", damaged);
      // What it no longer tells may be on the controllers: each pair's file is displayed and saved
      // before its first trace command, once a trace begun just now would have ended.
      std::vector<TraceEntry> unknown;
      for (size_t c = 0; c < given.controllers.size(); ++c) {
        for (const ClientTrace& t : traces[c]) {
          const bool known = std::any_of(left.begin(), left.end(), [&](const TraceEntry& e) {
            return e.remote == t.remote &&
                   controllerKey(e.controller) == controllerKey(given.controllers[c]);
          });
          if (known) continue;
          TraceEntry e;
          e.controller = given.controllers[c];
          e.mac = t.mac;
          e.remote = t.remote;
          e.local = t.local;
          e.sent = unixNow();
          e.monitor_time = given.monitorTime;
          unknown.push_back(std::move(e));
        }
      }
      if (auto failure = state->put(unknown)) {
        printWithCause(lines, "Failed to write the state file:", failure->text);
      }
      left.insert(left.end(), unknown.begin(), unknown.end());
    }
  }
  // Those a run before left are this run's too.
  {
    std::vector<std::string> theirs;
    for (const TraceEntry& e : left) theirs.push_back(e.local);
    if (!own(theirs)) return 2;
  }
  for (const std::string& line :
       cutBackDownloads(left, [&owners](const std::string& f) { return owners.owns(f); })) {
    printLine(lines, line);
  }
  std::optional<tracefile::Rotation> rotation;
  if (args->rotation.any()) rotation.emplace(args->rotation, lives);
  tracefile::Rotation* rotating = rotation ? &*rotation : nullptr;

  // The controllers and what each traces; those that only a run before named get a cycle that
  // saves what they hold.
  Roster roster;
  std::map<size_t, std::vector<TraceEntry>> left_on;
  if (several) {
    std::vector<Listed> list;
    for (size_t c = 0; c < given.controllers.size(); ++c) {
      list.push_back({given.controllers[c], traces[c]});
    }
    (void)roster.set(list);
    for (const TraceEntry& e : left) left_on[roster.addUnlisted(e.controller)].push_back(e);
  } else {
    std::vector<TraceEntry> others;
    const std::string key = controllerKey(given.controllers.front());
    for (const TraceEntry& e : left) {
      (controllerKey(e.controller) == key ? left_on[0] : others).push_back(e);
    }
    if (!others.empty()) {
      printLine(lines, "The state file keeps " + std::to_string(others.size()) +
                           (others.size() == 1 ? " trace" : " traces") +
                           " left on other controllers for a run that names them (" +
                           others.front().controller + (others.size() > 1 ? ", ..." : "") + ")");
    }
  }

  // What the run reports: metrics, systemd's notify and watchdog.
  std::optional<report::Metrics> metrics;
  if (!args->metrics.empty()) {
    metrics.emplace(report::Metrics::Run{report::runName(args->metrics), programVersion(),
                                         unixNow(), given.monitorTime});
    if (several) {
      for (size_t c = 0; c < roster.count(); ++c) {
        metrics->add(roster.controller(c), metricsClients(roster.traces(c)));
      }
    } else {
      metrics->add(given.controllers.front(), metricsClients(traces.front()));
    }
    // What the run before wrote: a restart does not reset the time since a client's last trace.
    ReadProblem problem{};
    if (auto before = readRegularFile(args->metrics, 64 << 20, &problem); before.ok()) {
      metrics->resume(before.value());
    }
  }
  if (rotation) {
    if (metrics) {
      rotation->onRemoved([m = &*metrics](const char* reason) { m->segmentRemoved(reason); });
    }
    rotation->start(lines);
  }
  std::optional<report::MetricsFile> metrics_file;
  if (metrics) {
    metrics_file.emplace(args->metrics, *metrics, [path = args->metrics](const std::string& why) {
      std::cerr << "wlctrace: --metrics " + path + " cannot be written (the run goes on): " + why +
                       "\n"
                << std::flush;
    });
  }
  CycleBoard states(several ? roster.count() : 1);
  report::Liveness liveness;
  std::chrono::milliseconds hung_after = report::Health::kHungAfter;
#ifdef WLCTRACE_TEST_BUILD
  if (const char* ms = std::getenv("WLCTRACE_TEST_HUNG_MS")) {
    hung_after = std::chrono::milliseconds(std::atoll(ms));
  }
#endif
  report::Health health(
      notify, liveness,
      [&states] {
        const std::string summary = states.summary(steadyNowMs()).front();
        // Logging in, running commands, or deleting: nothing the summary counts.
        return summary.empty() ? std::to_string(states.size()) + " busy" : summary;
      },
      hung_after);

  // Returns only at the end of --iterations, if the process is not ended first.
  bool every_appended = true;
  if (several) {
    SeveralControllers run;
    run.answers = given;
    run.roster = &roster;
    run.left = left_on;
    run.state = state.get();
    if (!targets.empty()) run.targets = TargetsSource{args->targets, targets_bytes};
    run.requests = reload_requests ? &*reload_requests : nullptr;
    run.owners = &owners;
    run.options = options;
    run.iterations = args->iterations;
    run.rotation = rotating;
    run.metrics = metrics ? &*metrics : nullptr;
    run.liveness = &liveness;
    run.json = args->json;
    run.started = [&health] { health.ready(); };
    run.states = &states;
    every_appended = runControllers(run, std::cout, &status);
    wipe(run.answers.password);
  } else {
    OperatorAnswers& one = answers.value();
    one.wlcHost = one.controllers.front();
    std::optional<report::JsonLines> cycle_json;
    if (args->json) cycle_json.emplace(to_stdout, jsonSource(one.wlcHost, traces.front()));
    std::ostream& out = cycle_json ? static_cast<std::ostream&>(*cycle_json) : std::cout;
    controller::EventLoop loop;  // every connection and every wait of the cycle run on it
    const report::Liveness::Member beating(&liveness, loop.heartbeat());
    ControllerBackend backend(loop, options, out, &status,
                              {nullptr, &states.at(0), nullptr, nullptr,
                               rotating != nullptr ? rotating->room() : nullptr});
    LoopSleeper loop_sleeper(loop, &status, &states.at(0));
    Sleeper* sleeper = &loop_sleeper;
#ifdef WLCTRACE_TEST_BUILD
    // The tests' build alone: each trace wait begins stuck outside the loop's wait, as a hung cycle
    // would be, for the watchdog's tests.
    std::optional<StuckSleeper> stuck;
    if (const char* ms = std::getenv("WLCTRACE_TEST_STUCK_MS")) {
      sleeper = &stuck.emplace(loop_sleeper, std::chrono::milliseconds(std::atoll(ms)));
    }
#endif
    health.ready();
    every_appended = runCycle(one, traces.front(), backend, *sleeper, out, args->iterations,
                              {rotating, report::CycleMetrics(metrics ? &*metrics : nullptr, 0),
                               nullptr, state.get(), left_on[0]});
  }
  // A compression under way ends before the program does.
  if (rotation) rotation->finish(&lines);
  stamps.reset();
  wipe(answers.value().password);
  if (preset.password) wipe(*preset.password);
  ssh_finalize();
  // A damaged state file may have hidden a trace that this run recorded over: never a clean end.
  return every_appended && !state_damaged ? 0 : 1;
}
