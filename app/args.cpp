#include "app/args.h"

#include <functional>
#include <set>
#include <string_view>

#include "app/prompts.h"
#include "platform/console.h"
#include "tracefile/segments.h"

namespace wlctrace {

namespace {

// An option that takes a value, and where the value goes; a list may be given again.
struct ValueOption {
  std::string_view name;
  std::function<bool(Args&, const std::string&, std::string*)> store;
  bool list = false;
};

// A list option's value given again joins the earlier ones, as the comma does in an answer.
void addToList(std::optional<std::string>& list, const std::string& value) {
  list = list ? *list + "," + value : value;
}

// A count option's value: a whole number of 1 or more.
bool count(std::optional<int64_t>& to, std::string_view name, const std::string& v,
           std::string* error) {
  to = parseWholeNumber(v);
  if (to && *to >= 1) return true;
  to.reset();
  *error = std::string(name) + " takes a whole number of 1 or more, not " + v;
  return false;
}

// A SIZE option's value: digits and an optional K, M or G (powers of 1024).
bool size(std::optional<uint64_t>& to, std::string_view name, const std::string& v,
          std::string* error) {
  to = tracefile::parseSize(v);
  if (!to) {
    *error = std::string(name) +
             " takes a size of 1 or more: digits and an optional K, M or G (20M, 1G), not " + v;
  }
  return to.has_value();
}

// What needs a rotation option to mean anything.
std::optional<std::string> needsRotation(const tracefile::RotationOptions& r) {
  if (r.rotates()) return std::nullopt;
  const char* option = r.keep        ? "--keep"
                       : r.max_total ? "--max-total"
                       : r.compress  ? "--compress"
                                     : nullptr;
  if (option == nullptr) return std::nullopt;
  return std::string(option) +
         " acts on closed segments: give --rotate-size or --rotate-interval too";
}

const std::vector<ValueOption>& valueOptions() {
  static const auto* options = new std::vector<ValueOption>{
      {"--wlc",
       [](Args& a, const std::string& v, std::string*) { return addToList(a.wlc, v), true; }, true},
      {"--user", [](Args& a, const std::string& v, std::string*) { return (a.user = v), true; }},
      {"--mac",
       [](Args& a, const std::string& v, std::string*) { return addToList(a.mac, v), true; }, true},
      {"--file", [](Args& a, const std::string& v, std::string*) { return (a.file = v), true; }},
      {"--monitor-time",
       [](Args& a, const std::string& v, std::string* error) {
         a.monitor_time = parseWholeNumber(v);
         if (!a.monitor_time) *error = "--monitor-time takes a whole number of seconds, not " + v;
         return a.monitor_time.has_value();
       }},
      {"--password-file",
       [](Args& a, const std::string& v, std::string*) { return (a.password_file = v), true; }},
      {"--credential",
       [](Args& a, const std::string& v, std::string*) { return (a.credential = v), true; }},
      {"--identity",
       [](Args& a, const std::string& v, std::string*) { return (a.identity = v), true; }},
      {"--iterations",
       [](Args& a, const std::string& v, std::string* error) {
         return count(a.iterations, "--iterations", v, error);
       }},
      {"--rotate-size",
       [](Args& a, const std::string& v, std::string* error) {
         return size(a.rotation.size, "--rotate-size", v, error);
       }},
      {"--rotate-interval",
       [](Args& a, const std::string& v, std::string* error) {
         a.rotation.interval = tracefile::parseInterval(v);
         if (!a.rotation.interval) {
           *error =
               "--rotate-interval takes a whole number with s, m, h or d that divides a day "
               "(15m, 1h, 1d), not " +
               v;
         }
         return a.rotation.interval.has_value();
       }},
      {"--keep", [](Args& a, const std::string& v,
                    std::string* error) { return count(a.rotation.keep, "--keep", v, error); }},
      {"--max-total",
       [](Args& a, const std::string& v, std::string* error) {
         return size(a.rotation.max_total, "--max-total", v, error);
       }},
      {"--targets",
       [](Args& a, const std::string& v, std::string*) { return (a.targets = v), true; }},
      {"--metrics",
       [](Args& a, const std::string& v, std::string*) { return (a.metrics = v), true; }},
      {"--log-format",
       [](Args& a, const std::string& v, std::string* error) {
         if (v != "text" && v != "json") {
           *error = "--log-format takes text or json, not " + v;
           return false;
         }
         a.json = v == "json";
         return true;
       }},
      {"--min-free",
       [](Args& a, const std::string& v, std::string* error) {
         a.rotation.min_free_text = v;
         return size(a.rotation.min_free, "--min-free", v, error);
       }},
  };
  return *options;
}

// The value of option `name` at argv[i], trimmed: "--opt=VALUE", or "--opt VALUE" from the next
// argument (which moves `i` on). False, with the reason, when it is missing or empty.
bool takeValue(const std::vector<std::string>& argv, size_t& i, std::string_view name,
               std::string* value, std::string* error) {
  const std::string& a = argv[i];
  if (a.size() > name.size() && a.compare(0, name.size(), name) == 0 && a[name.size()] == '=') {
    *value = trim(std::string_view(a).substr(name.size() + 1));
  } else if (i + 1 < argv.size() && argv[i + 1].rfind("--", 0) != 0) {
    *value = trim(argv[++i]);
  } else {
    value->clear();
  }
  if (value->empty()) *error = std::string(name) + " needs a value";
  return !value->empty();
}

bool named(const std::string& a, std::string_view name) {
  return a.compare(0, name.size(), name) == 0 && (a.size() == name.size() || a[name.size()] == '=');
}

}  // namespace

bool Args::unattended() const {
  return wlc || user || mac || file || monitor_time || !targets.empty() || !password_file.empty() ||
         !credential.empty() || !identity.empty();
}

std::optional<Args> parseArgs(const std::vector<std::string>& argv, const std::string& default_kh,
                              std::string* error) {
  Args args;
  args.known_hosts = default_kh;
  std::set<std::string_view> given;  // the options with a value met so far
  for (size_t i = 0; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    const ValueOption* option = nullptr;
    for (const ValueOption& o : valueOptions()) {
      if (named(a, o.name)) option = &o;
    }
    if (option != nullptr) {
      if (!given.insert(option->name).second && !option->list) {
        *error = std::string(option->name) + " given twice";
        return std::nullopt;
      }
      std::string value;
      if (!takeValue(argv, i, option->name, &value, error) || !option->store(args, value, error)) {
        return std::nullopt;
      }
      if (!args.password_file.empty() && !args.credential.empty()) {
        *error = "--password-file and --credential are two sources of the password: give one";
        return std::nullopt;
      }
    } else if (named(a, "--timestamps")) {
      if (a != "--timestamps") {
        *error = "--timestamps takes no value";
        return std::nullopt;
      }
      if (args.timestamps) {
        *error = "--timestamps given twice";
        return std::nullopt;
      }
      args.timestamps = true;
    } else if (named(a, "--compress")) {
      if (a != "--compress") {
        *error = "--compress takes no value";
        return std::nullopt;
      }
      if (args.rotation.compress) {
        *error = "--compress given twice";
        return std::nullopt;
      }
      args.rotation.compress = true;
    } else if (a == "--help") {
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
    } else if (a == "--forget") {
      if (i + 1 == argv.size() || argv[i + 1].empty()) {
        *error = "--forget needs the controller as the run names it";
        return std::nullopt;
      }
      args.forget = argv[++i];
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
  if (!args.targets.empty() && (args.wlc || args.mac)) {
    *error = std::string("--targets names the controllers and their clients: give it without ") +
             (args.wlc ? "--wlc" : "--mac");
    return std::nullopt;
  }
  if (!args.forget.empty() && !args.file) {
    *error = "--forget needs --file: the trace file whose state holds the controller's traces";
    return std::nullopt;
  }
  if (auto why = needsRotation(args.rotation)) {
    *error = *why;
    return std::nullopt;
  }
  return args;
}

void printUsage(std::ostream& out) {
  out << "usage: wlctrace [--known-hosts FILE] [--wlc HOST] [--user NAME] [--mac MAC]\n"
         "                [--file NAME] [--monitor-time SECONDS]\n"
         "                [--password-file FILE | --credential NAME] [--identity FILE]\n"
         "                [--iterations N] [--timestamps]\n"
         "                [--rotate-size SIZE] [--rotate-interval DURATION] [--compress]\n"
         "                [--keep N] [--max-total SIZE] [--min-free SIZE]\n"
         "                [--metrics FILE] [--log-format text|json] [--targets FILE]\n"
         "       wlctrace [--known-hosts FILE] --add-host-key HOST\n"
         "       wlctrace --keyscan HOST\n"
         "       wlctrace --file NAME --forget CONTROLLER\n"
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
      << "  --wlc HOST, --user NAME, --mac MAC, --file NAME, --monitor-time SECONDS\n"
         "                      answer that question instead of asking it; once one of these\n"
         "                      or a password source is given, an answer that standard input\n"
         "                      cannot give ends the program (exit status 2)\n"
         "  --password-file FILE the password is the first line of FILE (a pipe works too);\n"
         "                      the file must not be readable by group or others\n"
         "  --credential NAME   the password from the system's credential store: Windows'\n"
         "                      generic credential NAME (cmdkey /generic:NAME), or a systemd\n"
         "                      service's credential NAME (LoadCredential=)\n"
         "  --identity FILE     log in with this OpenSSH private key first (its passphrase is\n"
         "                      asked at start); a password is tried only when one is given\n"
         "  --iterations N      stop after N iterations: exit status 0 when every one saved its\n"
         "                      trace, 1 when any did not\n"
         "  --timestamps        start each line of the cycle with the local time (ISO 8601)\n"
         "  --rotate-size SIZE  once a saved trace leaves the trace file at SIZE or more (K, M, "
         "G:\n"
         "                      powers of 1024), close it as a segment named\n"
         "                      <stem>-<UTC time of its first trace><ext>; the file goes on\n"
         "  --rotate-interval DURATION\n"
         "                      one segment per interval of the local clock (15m, 1h, 1d: at\n"
         "                      :00, :15, on the hour, at midnight); with --rotate-size, the\n"
         "                      first of the two closes a segment\n"
         "  --compress          gzip each closed segment (.gz), at the lowest priority\n"
         "  --keep N            keep at most N closed segments per trace file, the oldest going\n"
         "  --max-total SIZE    keep the run's closed segments within SIZE, the oldest going\n"
         "  --min-free SIZE     keep SIZE free on the disk beside what downloads and compressions\n"
         "                      under way may still write (a download counts its client's\n"
         "                      largest trace, 1M at least), removing the oldest segments\n"
         "                      first; without room, the trace stays on the controller\n"
         "  --targets FILE      the controllers and their clients from FILE, one controller a\n"
         "                      line and then its clients' MACs (blanks or commas between, #\n"
         "                      starts a comment), instead of --wlc and --mac; the local files\n"
         "                      are <stem>-<controller>-<mac><ext>\n"
         "  --metrics FILE      keep FILE (name it *.prom) the run's metrics in Prometheus's\n"
         "                      text format, for node_exporter's or windows_exporter's textfile\n"
         "                      collector\n"
         "  --log-format json   print each message as one JSON object a line (time, controller,\n"
         "                      mac, iteration, event, message); every answer must be an option\n"
         "  --add-host-key HOST show HOST's host keys and, once you have compared their\n"
         "                      fingerprints with the controller's own and typed y, add them\n"
         "                      to the known-hosts list (created when missing)\n"
         "  --keyscan HOST      print HOST's host keys as known-hosts lines (fingerprints on\n"
         "                      standard error); compare them with the controller's own before\n"
         "                      adding them to the list\n"
         "  --forget CONTROLLER drop the traces that NAME's state file (--file) keeps for\n"
         "                      CONTROLLER, gone for good, so that no run waits to save them\n"
         "  --version           the program's version and those of libssh and libcrypto\n"
         "  --help              this text\n"
         "\n"
         "Exit status: 0 at the end of --iterations with every trace saved, or for --help and\n"
         "--version; 1 when a trace was not saved; 2 for an option that cannot be used.\n";
}

}  // namespace wlctrace
