#include "app/args.h"

#include "platform/console.h"

namespace wlctrace {

std::optional<Args> parseArgs(const std::vector<std::string>& argv, const std::string& default_kh,
                              std::string* error) {
  Args args;
  args.known_hosts = default_kh;
  for (size_t i = 0; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    if (a == "--help") {
      args.help = true;
    } else if (a == "--version") {
      args.version = true;
    } else if (a == "--known-hosts") {
      if (i + 1 == argv.size() || argv[i + 1].empty()) {
        *error = "--known-hosts needs a file name";
        return std::nullopt;
      }
      args.known_hosts = argv[++i];
    } else if (a == "--add-host-key") {
      if (i + 1 == argv.size() || argv[i + 1].empty()) {
        *error = "--add-host-key needs the controller's address";
        return std::nullopt;
      }
      args.add_host_key = argv[++i];
    } else if (a == "--keyscan") {
      if (i + 1 == argv.size() || argv[i + 1].empty()) {
        *error = "--keyscan needs the controller's address";
        return std::nullopt;
      }
      args.keyscan = argv[++i];
    } else {
      *error = "unknown argument: " + a;
      return std::nullopt;
    }
  }
  return args;
}

void printUsage(std::ostream& out) {
  out << "usage: wlctrace [--known-hosts FILE]\n"
         "       wlctrace [--known-hosts FILE] --add-host-key HOST\n"
         "       wlctrace --keyscan HOST\n"
         "       wlctrace --version\n"
         "\n"
         "Asks for a wireless LAN controller, a login, a client MAC address, a trace file name "
         "and\n"
         "a monitor time, then records the client's debug trace on the controller again and "
         "again,\n"
         "appending every trace to the local file, until Ctrl+C.\n"
         "\n"
         "  --known-hosts FILE  the known-hosts list that the controller's host key must be in\n"
         "                      (default: "
      << defaultKnownHostsShown() << ")\n"
      << "  --add-host-key HOST show HOST's host keys and, once you have compared their\n"
         "                      fingerprints with the controller's own and typed y, add them\n"
         "                      to the known-hosts list (created when missing)\n"
         "  --keyscan HOST      print HOST's host keys as known-hosts lines (fingerprints on\n"
         "                      standard error); compare them with the controller's own before\n"
         "                      adding them to the list\n"
         "  --version           the program's version and those of libssh and libcrypto\n"
         "  --help              this text\n";
}

}  // namespace wlctrace
