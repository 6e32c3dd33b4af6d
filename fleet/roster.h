// The run's controllers and what each of them traces now: set at the start, set again by each
// reload, and read by each controller's cycle before each of its iterations. A controller keeps
// its number for the whole run, removed or listed again. Thread-safe.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "fleet/targets.h"
#include "fleet/targets_file.h"

namespace wlctrace {

// One controller of a list and its clients' traces.
struct Listed {
  std::string controller;
  std::vector<ClientTrace> traces;
};

// A targets file's list, with the operator's file name (targetTraces).
std::vector<Listed> listedTargets(const std::vector<Target>& targets, const std::string& file);

class Roster {
 public:
  struct Change {
    size_t controllers_added = 0, controllers_removed = 0;
    size_t clients_added = 0, clients_removed = 0;  // those of the controllers added or removed too
    // The controllers whose cycle is to start now (none runs for them): listed, or holding traces
    // a run before this one left.
    std::vector<size_t> start;
    bool any() const {
      return controllers_added + controllers_removed + clients_added + clients_removed > 0;
    }
  };

  // Makes `list` the list in force.
  Change set(const std::vector<Listed>& list);
  // A controller that only a run before this one named (its traces left on it): listed with no
  // client, so that its cycle saves them and ends. Its number; a listed one's number as it is.
  size_t addUnlisted(const std::string& controller);

  size_t count() const;
  std::string controller(size_t c) const;  // as first spelt
  // What controller `c` traces now; nothing once removed.
  std::vector<ClientTrace> traces(size_t c) const;
  // A cycle with nothing left to do asks to end: false when its controller is listed again
  // meanwhile (the cycle goes on, so that no second one works on its files).
  bool end(size_t c);

 private:
  struct Entry {
    std::string key;  // controllerKey
    std::string controller;
    std::vector<ClientTrace> traces;
    bool running = false;
  };
  mutable std::mutex mu_;
  std::vector<Entry> entries_;
};

// "Targets reloaded from <name>: 1 controller added, 2 clients added, 1 client removed", or "...:
// no change".
std::string reloadedLine(const std::string& name, const Roster::Change& change);

}  // namespace wlctrace
