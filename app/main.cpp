#include <libssh/libssh.h>
#if defined(_WIN32) && defined(WLCTRACE_WITH_OPENSSL)
#include <openssl/crypto.h>
#endif

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <optional>

#include "app/add_host_key.h"
#include "app/args.h"
#include "app/backend.h"
#include "app/cycle.h"
#include "app/line_stamps.h"
#include "app/login_sources.h"
#include "app/prompts.h"
#include "app/several.h"
#include "app/status_line.h"
#include "app/targets.h"
#include "app/version.h"
#include "base/wipe.h"
#include "controller/known_hosts.h"
#include "platform/console.h"
#include "platform/core_dump.h"
#include "platform/file.h"
#include "platform/interrupt.h"
#include "platform/net.h"

namespace {

// Known-hosts lines on `out`, fingerprints on `err`; 0 when at least one key came back.
int keyscan(wlctrace::controller::EventLoop& loop, const std::string& host, std::ostream& out,
            std::ostream& err) {
  auto keys = wlctrace::controller::scanHostKeys(loop, host, {});
  if (!keys.ok()) {
    err << "wlctrace: " << host << ": " << keys.error().text << '\n';
    return 1;
  }
  const std::string name = wlctrace::controller::knownHostsName(host);
  for (const auto& k : keys.value()) {
    out << name << ' ' << k.type << ' ' << k.base64 << '\n';
    err << name << ' ' << k.type << ' ' << k.fingerprint << '\n';
  }
  out << std::flush;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
#if defined(_WIN32) && defined(WLCTRACE_WITH_OPENSSL)
  // libcrypto would read a configuration file from a folder compiled into it, which on Windows
  // any local user may be able to create; it reads none. Must come before anything starts it.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
#endif
  using namespace wlctrace;
  forbidCoreDumps();  // before any secret is read
  std::string error;
  const auto args =
      parseArgs(std::vector<std::string>(argv + 1, argv + argc), defaultKnownHostsPath(), &error);
  if (!args) {
    std::cerr << "wlctrace: " << error << '\n';
    printUsage(std::cerr);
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
  installInterruptHook();
  prepareConsole();
  net::ignoreBrokenPipe();
  ignoreFileSizeLimitSignal();
  ssh_init();
  if (!args->add_host_key.empty()) {
    controller::EventLoop loop;
    InputReader input(0);
    const int status = addHostKey(loop, args->add_host_key, args->known_hosts, input,
                                  stdinIsTerminal(), std::cout);
    ssh_finalize();
    return status;
  }
  if (!args->keyscan.empty()) {
    controller::EventLoop loop;
    const int status = keyscan(loop, args->keyscan, std::cout, std::cerr);
    ssh_finalize();
    return status;
  }
  std::cout << std::unitbuf;

  InputReader input(0);
  auto sources = readLoginSources(*args, std::cout, readPassword, stdinIsTerminal());
  if (!sources.ok()) {
    std::cerr << "wlctrace: " << sources.error().text << '\n';
    ssh_finalize();
    return 2;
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
  auto answers = runPrompts(input, std::cout, readPassword, preset);
  if (!answers.ok()) {
    std::cerr << "wlctrace: " << answers.error().text << '\n';
    ssh_finalize();
    return 2;
  }
  StatusLine status(std::cout, stdoutIsTerminal());
  std::optional<LineStamps> stamps;  // in front of the status line, which is never stamped
  if (args->timestamps) stamps.emplace(std::cout);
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
  const bool several = answers.value().controllers.size() > 1;
  std::vector<std::string> lives;
  for (const std::string& c : answers.value().controllers) {
    for (const ClientTrace& t :
         clientTraces(answers.value().filename, c, several, answers.value().clients)) {
      lives.push_back(t.local);
    }
  }
  std::optional<tracefile::Rotation> rotation;
  if (args->rotation.any()) {
    for (const std::string& live : lives) {
      if (auto why = tracefile::unfitForRotation(args->rotation, live)) {
        std::cerr << "wlctrace: " << *why << '\n';
        ssh_finalize();
        return 2;
      }
    }
    rotation.emplace(args->rotation, lives);
    rotation->start(std::cout);
  }
  tracefile::Rotation* rotating = rotation ? &*rotation : nullptr;
  // Returns only at the end of --iterations, if the process is not ended first.
  bool every_appended = true;
  if (several) {
    SeveralControllers run;
    run.answers = answers.value();
    run.controllers = answers.value().controllers;
    run.clients = answers.value().clients;
    run.options = options;
    run.iterations = args->iterations;
    run.rotation = rotating;
    every_appended = runControllers(run, std::cout, &status);
    wipe(run.answers.password);
  } else {
    OperatorAnswers& one = answers.value();
    one.wlcHost = one.controllers.front();
    controller::EventLoop loop;  // every connection and every wait of the cycle run on it
    ControllerBackend backend(loop, options, std::cout, &status);
    LoopSleeper sleeper(loop, &status);
    every_appended = runCycle(one, clientTraces(one.filename, one.wlcHost, false, one.clients),
                              backend, sleeper, std::cout, args->iterations, rotating);
  }
  // A compression under way ends before the program does.
  if (rotation) rotation->finish(&std::cout);
  stamps.reset();
  wipe(answers.value().password);
  if (preset.password) wipe(*preset.password);
  ssh_finalize();
  return every_appended ? 0 : 1;
}
