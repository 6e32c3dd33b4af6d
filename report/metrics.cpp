/*
 * Counts what each controller's cycle reports and renders the totals as Prometheus text. Each
 * update takes the one mutex, finds its controller by the number add() returned and, where needed,
 * its client by trace file, then raises a shared change count when something shown has changed.
 * text() copies the state under that mutex and formats the copy afterwards, so cycles are not held
 * up by the rendering. resume() reads such a text back to recover last-saved times, so it depends
 * on the exact series names and labels that text() writes.
 */
#include "report/metrics.h"

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <map>
#include <sstream>

#include "base/text.h"

namespace wlctrace::report {

namespace {

// A reason's place here is its index in segments_removed_, so the two must keep the same length
// and order.
const char* const kRemovalReasons[] = {"keep", "max-total", "min-free"};
// Indexed by the numeric value of Stage: the order must follow the enum, and the length must match
// Controller::failures.
const char* const kStages[] = {"login", "session", "command", "download",
                               "local", "delete",  "state"};

}  // namespace

std::string runName(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  // The size test keeps a file called just ".prom" from giving an empty name: "/var/lab.prom"
  // gives "lab", ".prom" stays ".prom".
  if (base.size() > 5 && base.ends_with(".prom")) base.resize(base.size() - 5);
  return base;
}

// Valid UTF-8 whatever the name holds: one bad byte would make the whole file unreadable.
std::string labelValue(const std::string& value) {
  std::string out = "\"";
  // Going byte by byte is sound because the bytes of a multi-byte UTF-8 character are all 0x80 or
  // above and never equal one of the three escaped here. A name a"b comes out as "a\"b", outer
  // quotes included.
  for (const char ch : wellFormedUtf8(value)) {
    if (ch == '\\') {
      out += "\\\\";
    } else if (ch == '"') {
      out += "\\\"";
    } else if (ch == '\n') {
      out += "\\n";
    } else {
      out += ch;
    }
  }
  return out + '"';
}

size_t Metrics::add(const std::string& controller, std::vector<Client> clients) {
  const std::lock_guard<std::mutex> hold(mu_);
  Controller c;
  c.name = controller;
  for (Client& client : clients) {
    c.pairs.push_back(Pair{std::move(client)});
    // Starting from the run's start rather than 0 keeps an alert on the time since the last trace
    // from firing at once for a new client.
    c.pairs.back().last_saved = run_.start;
  }
  controllers_.push_back(std::move(c));
  ++changes_;
  // The number is an index into controllers_, which stays valid because entries are never erased,
  // only marked gone.
  return controllers_.size() - 1;
}

void Metrics::iterationStarted(size_t c) {
  const std::lock_guard<std::mutex> hold(mu_);
  ++controllers_[c].iterations;
  ++changes_;
}

void Metrics::failed(size_t c, Stage stage) {
  const std::lock_guard<std::mutex> hold(mu_);
  ++controllers_[c].failures[static_cast<int>(stage)];
  ++changes_;
}

void Metrics::refused(size_t c) {
  const std::lock_guard<std::mutex> hold(mu_);
  ++controllers_[c].refusals;
  ++changes_;
}

// The caller must hold mu_, and may use the pointer only until it lets go: adding or removing a
// client can move the pairs. Null when the controller has no client with that trace file.
Metrics::Pair* Metrics::pair(size_t c, const std::string& local) {
  for (Pair& p : controllers_[c].pairs) {
    if (p.client.local == local) return &p;
  }
  return nullptr;
}

void Metrics::addClient(size_t c, Client client) {
  const std::lock_guard<std::mutex> hold(mu_);
  // A client already there keeps its counters. One removed and added again starts from 0.
  if (pair(c, client.local) != nullptr) return;
  controllers_[c].pairs.push_back(Pair{std::move(client)});
  controllers_[c].pairs.back().last_saved = run_.start;
  ++changes_;
}

void Metrics::removeClient(size_t c, const std::string& local) {
  const std::lock_guard<std::mutex> hold(mu_);
  std::vector<Pair>& pairs = controllers_[c].pairs;
  const auto before = pairs.size();
  std::erase_if(pairs, [&](const Pair& p) { return p.client.local == local; });
  if (pairs.size() != before) ++changes_;
}

void Metrics::remove(size_t c) {
  const std::lock_guard<std::mutex> hold(mu_);
  // The slot stays so that the other controllers' numbers don't shift. With its pairs cleared,
  // later calls that name one of its clients find nothing and return.
  controllers_[c].gone = true;
  controllers_[c].pairs.clear();
  ++changes_;
}

void Metrics::saved(size_t c, const std::string& local, uint64_t bytes, int64_t unix_now) {
  const std::lock_guard<std::mutex> hold(mu_);
  Pair* p = pair(c, local);
  if (p == nullptr) return;
  ++p->traces;
  p->bytes += bytes;
  p->last_saved = unix_now;
  ++changes_;
}

void Metrics::kept(size_t c, const std::string& local, bool kept) {
  const std::lock_guard<std::mutex> hold(mu_);
  Pair* p = pair(c, local);
  // Telling the same state again is not a change, so changes() moves only when the gauge flips.
  if (p == nullptr || p->kept == kept) return;
  p->kept = kept;
  ++changes_;
}

void Metrics::heldForRoom(size_t c, const std::string& local) {
  const std::lock_guard<std::mutex> hold(mu_);
  Pair* p = pair(c, local);
  if (p == nullptr) return;
  ++p->space_holds;
  ++changes_;
}

void Metrics::resume(const std::string& before) {
  const std::string name = "wlctrace_last_saved_timestamp_seconds";
  std::map<std::string, int64_t> last;
  std::istringstream lines(before);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with(name + "{")) continue;
    // The last blank separates the value, since label values may hold blanks themselves. What
    // precedes it, name and labels, is the key looked up below.
    const size_t blank = line.rfind(' ');
    if (blank == std::string::npos) continue;
    char* end = nullptr;
    const long long value = std::strtoll(line.c_str() + blank + 1, &end, 10);
    // Taken only if there are digits and nothing follows them; a line cut short or altered is
    // passed over.
    if (end != line.c_str() + blank + 1 && *end == '\0') last[line.substr(0, blank)] = value;
  }
  const std::lock_guard<std::mutex> hold(mu_);
  for (Controller& c : controllers_) {
    for (Pair& p : c.pairs) {
      const auto it = last.find(name + labels(c, p));
      // Only an earlier time replaces the present one: with a start of 1000, a saved 900 is taken,
      // while 1200 or 0 leaves 1000. The labels include the run's name, so a file written under
      // another name matches nothing.
      if (it != last.end() && it->second > 0 && it->second < p.last_saved) {
        p.last_saved = it->second;
        ++changes_;
      }
    }
  }
}

void Metrics::iterationEnded(size_t c, bool saved_any) {
  const std::lock_guard<std::mutex> hold(mu_);
  uint64_t& row = controllers_[c].failed_in_a_row;
  const uint64_t before = row;
  // Iterations that save nothing count 1, 2, 3 and one that saves sets 0 again. A success after a
  // success leaves 0 at 0 and is no change.
  row = saved_any ? 0 : row + 1;
  if (row != before) ++changes_;
}

void Metrics::segmentRemoved(const std::string& reason) {
  const std::lock_guard<std::mutex> hold(mu_);
  for (size_t r = 0; r < std::size(kRemovalReasons); ++r) {
    // A reason not in the table is counted nowhere.
    if (reason != kRemovalReasons[r]) continue;
    ++segments_removed_[r];
    ++changes_;
  }
}

uint64_t Metrics::changes() const {
  const std::lock_guard<std::mutex> hold(mu_);
  return changes_;
}

std::string Metrics::labels(const Controller& c) const {
  // The brace is left open so that a caller can close it or first add a label, such as mac or
  // stage.
  return "{run=" + labelValue(run_.name) + ",controller=" + labelValue(c.name);
}

std::string Metrics::labels(const Controller& c, const Pair& p) const {
  return labels(c) + ",mac=" + labelValue(p.client.mac) + "}";
}

std::vector<std::string> Metrics::locals() const {
  const std::lock_guard<std::mutex> hold(mu_);
  std::vector<std::string> all;
  for (const Controller& c : controllers_) {
    for (const Pair& p : c.pairs) all.push_back(p.client.local);  // a gone one has none
  }
  return all;
}

std::string Metrics::text(
    const std::function<uint64_t(const std::string& local)>& local_bytes) const {
  // A copy, so that formatting and the local_bytes calls run without mu_: the callback may take
  // its time or call back into this object. run_ is const and needs no lock.
  std::vector<Controller> now;
  uint64_t removed[std::size(kRemovalReasons)];
  {
    const std::lock_guard<std::mutex> hold(mu_);
    for (const Controller& c : controllers_) {
      if (!c.gone) now.push_back(c);
    }
    std::copy(std::begin(segments_removed_), std::end(segments_removed_), removed);
  }
  std::ostringstream out;
  const std::string run = "run=" + labelValue(run_.name);
  // The text format wants a metric's samples together under its HELP and TYPE lines, hence a
  // separate pass over the controllers for each metric below.
  const auto head = [&](const char* name, const char* type, const char* help) {
    out << "# HELP " << name << ' ' << help << "\n# TYPE " << name << ' ' << type << '\n';
  };
  head("wlctrace_info", "gauge", "The program's version.");
  out << "wlctrace_info{" << run << ",version=" << labelValue(run_.version) << "} 1\n";
  head("wlctrace_start_time_seconds", "gauge", "Unix time the run began.");
  out << "wlctrace_start_time_seconds{" << run << "} " << run_.start << '\n';
  head("wlctrace_monitor_time_seconds", "gauge", "The monitor time of each trace.");
  out << "wlctrace_monitor_time_seconds{" << run << "} " << run_.monitor_time << '\n';
  head("wlctrace_segments_removed_total", "counter",
       "Segment files removed by retention, by the option that removed them.");
  for (size_t r = 0; r < std::size(kRemovalReasons); ++r) {
    out << "wlctrace_segments_removed_total{" << run << ",reason=\"" << kRemovalReasons[r] << "\"} "
        << removed[r] << '\n';
  }
  head("wlctrace_iterations_total", "counter", "Iterations begun.");
  for (const Controller& c : now)
    out << "wlctrace_iterations_total" << labels(c) << "} " << c.iterations << '\n';
  head("wlctrace_traces_saved_total", "counter", "Traces appended to the local file and flushed.");
  for (const Controller& c : now) {
    for (const Pair& p : c.pairs)
      out << "wlctrace_traces_saved_total" << labels(c, p) << ' ' << p.traces << '\n';
  }
  head("wlctrace_bytes_saved_total", "counter", "Bytes of the traces saved.");
  for (const Controller& c : now) {
    for (const Pair& p : c.pairs)
      out << "wlctrace_bytes_saved_total" << labels(c, p) << ' ' << p.bytes << '\n';
  }
  head("wlctrace_last_saved_timestamp_seconds", "gauge",
       "Unix time of the last trace saved (before the first: the one of the run before, else the "
       "run's start).");
  for (const Controller& c : now) {
    for (const Pair& p : c.pairs) {
      out << "wlctrace_last_saved_timestamp_seconds" << labels(c, p) << ' ' << p.last_saved << '\n';
    }
  }
  head("wlctrace_failures_total", "counter", "Failures, by the stage of the iteration.");
  for (const Controller& c : now) {
    // Stages that never failed are written too, as 0, so that each series exists before its first
    // failure and an increase from 0 can be seen.
    for (int s = 0; s < static_cast<int>(std::size(kStages)); ++s) {
      out << "wlctrace_failures_total" << labels(c) << ",stage=\"" << kStages[s] << "\"} "
          << c.failures[s] << '\n';
    }
  }
  head("wlctrace_login_refusals_total", "counter",
       "Logins refused by authentication or an untrusted host key.");
  for (const Controller& c : now)
    out << "wlctrace_login_refusals_total" << labels(c) << "} " << c.refusals << '\n';
  head("wlctrace_consecutive_failed_iterations", "gauge",
       "Iterations in a row that saved no trace.");
  for (const Controller& c : now) {
    out << "wlctrace_consecutive_failed_iterations" << labels(c) << "} " << c.failed_in_a_row
        << '\n';
  }
  head("wlctrace_traces_kept_on_controller", "gauge",
       "1 while a trace waits on the controller to be saved.");
  for (const Controller& c : now) {
    for (const Pair& p : c.pairs) {
      out << "wlctrace_traces_kept_on_controller" << labels(c, p) << ' ' << (p.kept ? 1 : 0)
          << '\n';
    }
  }
  head("wlctrace_space_holds_total", "counter",
       "Traces kept on the controller because the local disk had less than --min-free to spare.");
  for (const Controller& c : now) {
    for (const Pair& p : c.pairs)
      out << "wlctrace_space_holds_total" << labels(c, p) << ' ' << p.space_holds << '\n';
  }
  head("wlctrace_local_bytes", "gauge",
       "The trace file's bytes on disk, its closed segments included.");
  for (const Controller& c : now) {
    for (const Pair& p : c.pairs) {
      // Asked anew at each rendering, so this figure can differ between two texts with the same
      // changes().
      out << "wlctrace_local_bytes" << labels(c, p) << ' ' << local_bytes(p.client.local) << '\n';
    }
  }
  return out.str();
}

}  // namespace wlctrace::report
