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
  // Spelled with its leading dashes. The view points at a string literal, so parseArgs can keep
  // copies of it in its set of options met.
  std::string_view name;
  // Gets the value trimmed and not empty, as takeValue leaves it. Returns false only after writing
  // the reason to the last parameter.
  std::function<bool(Args&, const std::string&, std::string*)> store;
  bool list = false;
};

// A list option's value given again joins the earlier ones, as the comma does in an answer.
void addToList(std::optional<std::string>& list, const std::string& value) {
  // The first value goes in as it is, so no comma leads the list: "--mac x,y --mac z" gives "x,y"
  // and then "x,y,z". Nothing is split or checked here.
  list = list ? *list + "," + value : value;
}

// A count option's value: a whole number of 1 or more.
bool count(std::optional<int64_t>& to, std::string_view name, const std::string& v,
           std::string* error) {
  // Parsing alone does not settle it: a number below 1 is turned down as well.
  to = parseWholeNumber(v);
  if (to && *to >= 1) return true;
  // A number that parsed but is too small must not stay behind as if it had been given.
  to.reset();
  *error = std::string(name) + " takes a whole number of 1 or more, not " + v;
  return false;
}

// A SIZE option's value: digits and an optional K, M or G (powers of 1024).
bool size(std::optional<uint64_t>& to, std::string_view name, const std::string& v,
          std::string* error) {
  // Unlike count, no lower bound is tested here: whatever parseSize accepts is stored.
  to = tracefile::parseSize(v);
  if (!to) {
    *error = std::string(name) +
             " takes a size of 1 or more: digits and an optional K, M or G (20M, 1G), not " + v;
  }
  return to.has_value();
}

// What needs a rotation option to mean anything.
std::optional<std::string> needsRotation(const tracefile::RotationOptions& r) {
  // With a rotation option given, any mix of the options below is fine.
  if (r.rotates()) return std::nullopt;
  // Only the first match is reported: "--compress --keep 3" without rotation complains about
  // --keep. --min-free is not in the chain and so is accepted alone; by the help text it also
  // holds traces back on the controller while the disk is short of room.
  const char* option = r.keep        ? "--keep"
                       : r.max_total ? "--max-total"
                       : r.compress  ? "--compress"
                                     : nullptr;
  // None of the dependent options was given, so there is nothing to object to.
  if (option == nullptr) return std::nullopt;
  return std::string(option) +
         " acts on closed segments: give --rotate-size or --rotate-interval too";
}

// The one place that ties an option with a value to its field in Args. A new row is enough for
// parseArgs to accept both "--opt VALUE" and "--opt=VALUE" and to refuse a repeat, unless the row
// ends in true, which marks a list. The help text is separate and needs its own entry.
const std::vector<ValueOption>& valueOptions() {
  // Built on the first call and never deleted, so the returned reference and the names in the rows
  // stay valid until the process ends, with no destructor run at exit.
  static const auto* options = new std::vector<ValueOption>{
      {"--wlc",
       [](Args& a, const std::string& v, std::string*) { return addToList(a.wlc, v), true; }, true},
      {"--user", [](Args& a, const std::string& v, std::string*) { return (a.user = v), true; }},
      {"--mac",
       [](Args& a, const std::string& v, std::string*) { return addToList(a.mac, v), true; }, true},
      {"--file", [](Args& a, const std::string& v, std::string*) { return (a.file = v), true; }},
      {"--monitor-time",
       [](Args& a, const std::string& v, std::string* error) {
         // No minimum is applied here, in contrast to count. A failed parse leaves the field
         // unset, and that is what the next line tests.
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
         // By the rule in the message, 15m fits, as 96 of them fill a day, while 7h does not, as
         // 24 is no multiple of 7.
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
         // The comparison is exact, so "JSON" is refused.
         if (v != "text" && v != "json") {
           *error = "--log-format takes text or json, not " + v;
           return false;
         }
         // "text" stores false, the default, and so has the same effect as leaving the option out.
         a.json = v == "json";
         return true;
       }},
      {"--min-free",
       [](Args& a, const std::string& v, std::string* error) {
         // The text as typed is kept beside the parsed size. It is stored before the check, which
         // does no harm: when size fails, parseArgs returns no Args at all.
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
  // The length test comes first so that a[name.size()] is a real character. For "--keep=5" the
  // name has 6 characters, a[6] is '=' and the value starts at index 7: "5".
  if (a.size() > name.size() && a.compare(0, name.size(), name) == 0 && a[name.size()] == '=') {
    *value = trim(std::string_view(a).substr(name.size() + 1));
  } else if (i + 1 < argv.size() && argv[i + 1].rfind("--", 0) != 0) {
    *value = trim(argv[++i]);
  } else {
    // Either this was the last argument or the next one starts with "--" and counts as an option:
    // "--user --mac x" reports that --user needs a value. A value that itself starts with "--" has
    // to be written as "--file=--x".
    value->clear();
  }
  // One test for all the branches: it also catches "--user=" and a value of blanks only, which
  // trimming has emptied.
  if (value->empty()) *error = std::string(name) + " needs a value";
  return !value->empty();
}

// The host after --keyscan or --add-host-key, or kListedHosts when an option or nothing follows
// (the controllers of --targets).
bool hostOrList(const std::vector<std::string>& argv, size_t& i, std::string_view name,
                std::string* host, std::string* error) {
  if (!host->empty()) {
    *error = std::string(name) + " given twice";
    return false;
  }
  if (i + 1 == argv.size() || argv[i + 1].rfind("--", 0) == 0) {
    *host = kListedHosts;
    return true;
  }
  if (argv[i + 1].empty()) {
    *error = std::string(name) + " needs the controller's address";
    return false;
  }
  *host = argv[++i];
  return true;
}

// Whether `a` is the option itself or the option followed by '=': "--keep" and "--keep=5" match,
// "--keeps" does not. An argument shorter than the name already fails the compare, so the index
// after it stays in range.
bool named(const std::string& a, std::string_view name) {
  return a.compare(0, name.size(), name) == 0 && (a.size() == name.size() || a[name.size()] == '=');
}

}  // namespace

const std::vector<std::string_view>& optionNames() {
  static const auto* names = [] {
    auto* all = new std::vector<std::string_view>;
    for (const ValueOption& o : valueOptions()) all->push_back(o.name);
    for (std::string_view flag : {"--timestamps", "--compress", "--known-hosts", "--add-host-key",
                                  "--keyscan", "--forget", "--help", "-h", "--version", "-V"}) {
      all->push_back(flag);
    }
    return all;
  }();
  return *names;
}

// The optionals are tested for being set, not for their value, so a monitor time of 0 would count
// too. Options such as --iterations, --targets' companion --metrics or --log-format differ: of
// these only --targets makes a run unattended.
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
    } else if (a == "--help" || a == "-h") {
      args.help = true;
    } else if (a == "--version" || a == "-V") {
      args.version = true;
    } else if (a == "--known-hosts") {
      if (i + 1 == argv.size() || argv[i + 1].empty()) {
        *error = "--known-hosts needs a file name";
        return std::nullopt;
      }
      args.known_hosts = argv[++i];
    } else if (a == "--add-host-key") {
      if (!hostOrList(argv, i, "--add-host-key", &args.add_host_key, error)) return std::nullopt;
    } else if (a == "--forget") {
      if (i + 1 == argv.size() || argv[i + 1].empty()) {
        *error = "--forget needs the controller as the run names it";
        return std::nullopt;
      }
      args.forget = argv[++i];
    } else if (a == "--keyscan") {
      if (!hostOrList(argv, i, "--keyscan", &args.keyscan, error)) return std::nullopt;
    } else {
      *error = "unknown argument: " + a;
      return std::nullopt;
    }
  }
  for (const auto& [name, host] :
       {std::pair<const char*, const std::string*>{"--keyscan", &args.keyscan},
        {"--add-host-key", &args.add_host_key}}) {
    if (*host == kListedHosts && args.targets.empty()) {
      *error = std::string(name) + " needs the controller's address, or --targets FILE";
      return std::nullopt;
    }
    if (!host->empty() && *host != kListedHosts && !args.targets.empty()) {
      *error = std::string(name) + " takes one controller or --targets FILE, not both";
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
  out << "usage: wlctrace [OPTION...]\n"
         "       wlctrace [--known-hosts FILE] --add-host-key HOST|--targets FILE\n"
         "       wlctrace --keyscan HOST|--targets FILE\n"
         "       wlctrace --file NAME --forget CONTROLLER\n"
         "       wlctrace -h|--help|-V|--version\n"
         "\n"
         "Traces a wireless client on a WLC again and again until Ctrl+C: logs in over SSH,\n"
         "starts the debug trace, waits, downloads it, appends it to the local file, deletes it.\n"
         "Each answer not given as an option is asked.\n"
         "\n"
         "The questions and the login:\n"
         "  --wlc HOST[,HOST...]  the controllers      --user NAME            the login\n"
         "  --mac MAC[,MAC...]    the clients          --file NAME            the trace file\n"
         "  --monitor-time SECONDS                     each trace's length on the controller\n"
         "  --password-file FILE  the password: FILE's first line (owner-only) or a pipe\n"
         "  --credential NAME     the password from Windows' Credential Manager or systemd\n"
         "  --identity FILE       log in with this OpenSSH private key first\n"
         "  --known-hosts FILE    the list the host key must be in\n"
         "                        (default: "
      << defaultKnownHostsShown() << ")\n"
      << "The run:\n"
         "  --iterations N        stop after N iterations\n"
         "  --timestamps          start each line with the local time (ISO 8601)\n"
         "Several controllers:\n"
         "  --targets FILE        one controller a line, then its clients' MACs; read again\n"
         "                        on SIGHUP and when the file changes\n"
         "The disk:\n"
         "  --rotate-size SIZE    close the file as a segment at SIZE (K, M, G)\n"
         "  --rotate-interval DURATION  one segment per interval of the clock (15m, 1h, 1d)\n"
         "  --compress            gzip closed segments\n"
         "  --keep N              keep N closed segments per trace file at most\n"
         "  --max-total SIZE      keep the run's closed segments within SIZE\n"
         "  --min-free SIZE       keep SIZE free beside the writes under way; else the traces\n"
         "                        wait on the controller\n"
         "Monitoring:\n"
         "  --metrics FILE        keep FILE (*.prom) in Prometheus's text format\n"
         "  --log-format json     one JSON object a message (every answer as an option)\n"
         "Host keys and state:\n"
         "  --add-host-key HOST   show HOST's key fingerprints; add the keys once you type y\n"
         "  --keyscan HOST        print HOST's keys as known-hosts lines (fingerprints on\n"
         "                        standard error); with --targets FILE, every controller's\n"
         "  --forget CONTROLLER   drop a controller gone for good from --file's state file\n"
         "  -V, --version         the version, and libssh's and libcrypto's\n"
         "  -h, --help            this text\n"
         "\n"
         "Exit status: 0 every trace saved (--iterations), 1 one was not, 2 an option that cannot\n"
         "be used; ended by a signal, 128 + its number. See wlctrace(1).\n";
}

void printUsageError(std::ostream& out, const std::string& why) {
  out << "wlctrace: " << why << "\nTry 'wlctrace --help' for more information.\n";
}

}  // namespace wlctrace
