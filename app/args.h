// The command line: --known-hosts FILE, --keyscan HOST, --add-host-key HOST, --version, --help.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace wlctrace {

struct Args {
  std::string known_hosts;
  bool help = false;
  bool version = false;
  std::string keyscan;       // the host to fetch the keys of; empty for the trace cycle
  std::string add_host_key;  // the host whose keys to add to the list
};

// nullopt when the arguments are not understood; the one-line reason goes to *error.
std::optional<Args> parseArgs(const std::vector<std::string>& argv, const std::string& default_kh,
                              std::string* error);

void printUsage(std::ostream& out);

}  // namespace wlctrace
