#include <libssh/libssh.h>

#include <iostream>

#include "app/args.h"
#include "app/backend.h"
#include "app/cycle.h"
#include "app/prompts.h"
#include "platform/console.h"
#include "platform/net.h"

int main(int argc, char** argv) {
  using namespace wlctrace;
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
  net::ignoreBrokenPipe();
  ssh_init();
  std::cout << std::unitbuf;

  InputReader input(0);
  const OperatorAnswers answers = runPrompts(input, std::cout, readPassword);
  controller::EventLoop loop;  // every connection and every wait of the cycle run on it
  ControllerBackend backend(loop, controller::ConnectOptions{args->known_hosts, {}}, std::cout);
  LoopSleeper sleeper(loop);
  runCycle(answers, backend, sleeper, std::cout);  // returns only if the process is not ended first
  ssh_finalize();
  return 0;
}
