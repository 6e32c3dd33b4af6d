// The targets file read again while the run goes on: at once on a request (a signal), and when it
// changes, checked every 5 s; a change is taken once two checks in a row read the same bytes, so
// that an editor's half-saved file is never taken. What it reads is tried once: a file that cannot
// be read, holds a bad line or lists nothing gets one line saying so, and the list in force stays
// until the next change.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "fleet/targets_file.h"

namespace wlctrace {

class TargetsReload {
 public:
  static constexpr std::chrono::seconds kCheckEvery{5};

  // `in_force`: the bytes of the list the run began with. `apply` makes a list the run's and
  // returns the line that tells what changed; `line` prints a line.
  TargetsReload(std::string path, std::string in_force,
                std::function<std::string(const std::vector<Target>&)> apply,
                std::function<void(const std::string&)> line);

  // One check of the file; `requested`: a request came, which takes what the file holds now.
  void check(bool requested);

 private:
  void take(const std::string& seen);

  std::string path_;
  std::function<std::string(const std::vector<Target>&)> apply_;
  std::function<void(const std::string&)> line_;
  std::string last_seen_;  // what the check before read: the bytes, or "\0" and why it failed
  std::string settled_;    // what was last taken or refused
};

}  // namespace wlctrace
