// The command line: the trace cycle's answers and how it logs in, --known-hosts FILE,
// --keyscan HOST, --add-host-key HOST, --forget CONTROLLER, --version, --help.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "tracefile/rotation.h"

namespace wlctrace {

// As --keyscan's or --add-host-key's host: every controller of --targets.
inline constexpr const char* kListedHosts = "\n--targets";

struct Args {
  std::string known_hosts;
  bool help = false;
  bool version = false;
  // The host to fetch the keys of, or kListedHosts; empty for the trace cycle.
  std::string keyscan;
  std::string add_host_key;  // the host whose keys to add to the list, or kListedHosts
  std::string forget;        // the controller whose entries to drop from --file's state file

  // Answers given as options, trimmed as typed answers are; unset ones are asked.
  std::optional<std::string> wlc, user, mac, file;
  std::optional<int64_t> monitor_time;
  // Where the password comes from instead of the prompt, and the private key for public-key login;
  // empty when not given.
  std::string password_file, credential, identity;
  std::optional<int64_t> iterations;  // unset: endless
  bool timestamps = false;
  // What becomes of the trace files: segments, compression, retention, free space.
  tracefile::RotationOptions rotation;
  std::string targets;  // the controllers and their clients from a file; empty: --wlc and --mac
  std::string metrics;  // the Prometheus text file to keep; empty: none
  bool json = false;    // --log-format json: the cycle's lines as JSON objects

  // Whether an option asks for a run without anyone at the console: an answer or a login source.
  bool unattended() const;
};

// nullopt when the arguments are not understood; the one-line reason goes to *error. Takes
// "--opt VALUE" and "--opt=VALUE" for the answer, login and run options; each may be given once.
std::optional<Args> parseArgs(const std::vector<std::string>& argv, const std::string& default_kh,
                              std::string* error);

// Every option the command line takes, as it is spelled.
const std::vector<std::string_view>& optionNames();

// The grouped help (--help).
void printUsage(std::ostream& out);
// A usage error: "wlctrace: <why>" and where the help is.
void printUsageError(std::ostream& out, const std::string& why);

}  // namespace wlctrace
