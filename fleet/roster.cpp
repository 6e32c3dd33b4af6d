/*
 * Keeps the table of controllers and their current traces, and works out what each new list
 * changes. Roster::set merges a list into the table and returns the counts, which reloadedLine
 * words, and the numbers of the controllers whose cycles are to start. Entries are never erased,
 * only emptied, because a controller's number is its index. The running flag, set in set or
 * addUnlisted and cleared in end under the same mutex, keeps a controller to one cycle.
 */
#include "fleet/roster.h"

#include <algorithm>

namespace wlctrace {

namespace {

// Traces are matched by local file alone, so one whose other fields changed counts as neither
// added nor removed, though set still stores it.
bool hasTrace(const std::vector<ClientTrace>& traces, const ClientTrace& t) {
  return std::any_of(traces.begin(), traces.end(),
                     [&](const ClientTrace& u) { return u.local == t.local; });
}

std::string counted(size_t n, const char* one, const char* many, const char* what) {
  return std::to_string(n) + ' ' + (n == 1 ? one : many) + ' ' + what;
}

}  // namespace

std::vector<Listed> listedTargets(const std::vector<Target>& targets, const std::string& file) {
  std::vector<Listed> list;
  for (const Target& t : targets) list.push_back({t.controller, targetTraces(file, t)});
  return list;
}

Roster::Change Roster::set(const std::vector<Listed>& list) {
  const std::lock_guard<std::mutex> hold(mu_);
  Change change;
  std::vector<char> listed(entries_.size(), 0);
  for (const Listed& l : list) {
    const std::string key = controllerKey(l.controller);
    size_t c = 0;
    while (c < entries_.size() && entries_[c].key != key) ++c;
    if (c == entries_.size()) {
      entries_.push_back({key, l.controller, {}, false});
      // Grows with entries_, since both are indexed by c.
      listed.push_back(0);
    }
    Entry& e = entries_[c];
    listed[c] = 1;
    if (e.traces.empty() && !l.traces.empty()) ++change.controllers_added;
    // Both counts compare the old traces with the new ones, so they must come before the
    // assignment below.
    for (const ClientTrace& t : l.traces) change.clients_added += hasTrace(e.traces, t) ? 0 : 1;
    for (const ClientTrace& t : e.traces) change.clients_removed += hasTrace(l.traces, t) ? 0 : 1;
    e.traces = l.traces;
    if (!e.running && !e.traces.empty()) {
      e.running = true;
      change.start.push_back(c);
    }
  }
  // What the list did not name is emptied but keeps its place; entries already empty are not
  // counted again.
  for (size_t c = 0; c < entries_.size(); ++c) {
    if (listed[c] != 0 || entries_[c].traces.empty()) continue;
    ++change.controllers_removed;
    change.clients_removed += entries_[c].traces.size();
    entries_[c].traces.clear();
  }
  return change;
}

size_t Roster::addUnlisted(const std::string& controller) {
  const std::lock_guard<std::mutex> hold(mu_);
  const std::string key = controllerKey(controller);
  for (size_t c = 0; c < entries_.size(); ++c) {
    if (entries_[c].key == key) return c;
  }
  // Marked running at once, so a later set that lists this controller does not report it in
  // `start`.
  entries_.push_back({key, controller, {}, true});
  return entries_.size() - 1;
}

size_t Roster::count() const {
  const std::lock_guard<std::mutex> hold(mu_);
  return entries_.size();
}

std::string Roster::controller(size_t c) const {
  const std::lock_guard<std::mutex> hold(mu_);
  return entries_[c].controller;
}

std::vector<ClientTrace> Roster::traces(size_t c) const {
  const std::lock_guard<std::mutex> hold(mu_);
  return entries_[c].traces;
}

bool Roster::end(size_t c) {
  const std::lock_guard<std::mutex> hold(mu_);
  // Checked and cleared under one hold of the mutex: either set has added traces and the cycle
  // goes on, or the flag is down and the next set with traces starts a new cycle.
  if (!entries_[c].traces.empty()) return false;
  entries_[c].running = false;
  return true;
}

std::string reloadedLine(const std::string& name, const Roster::Change& change) {
  std::vector<std::string> parts;
  if (change.controllers_added > 0)
    parts.push_back(counted(change.controllers_added, "controller", "controllers", "added"));
  if (change.controllers_removed > 0)
    parts.push_back(counted(change.controllers_removed, "controller", "controllers", "removed"));
  if (change.clients_added > 0)
    parts.push_back(counted(change.clients_added, "client", "clients", "added"));
  if (change.clients_removed > 0)
    parts.push_back(counted(change.clients_removed, "client", "clients", "removed"));
  std::string line = "Targets reloaded from " + name + ": ";
  if (parts.empty()) return line + "no change";
  for (size_t i = 0; i < parts.size(); ++i) line += (i > 0 ? ", " : "") + parts[i];
  return line;
}

}  // namespace wlctrace
