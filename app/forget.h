// wlctrace --forget CONTROLLER --file NAME: drops from the state file of NAME the entries of a
// controller that is gone for good, so that no run waits to save its traces. Takes the run's lock
// (refused while a run holds it); one line per entry dropped.
#pragma once

#include <ostream>
#include <string>

namespace wlctrace {

// Returns the exit status: 0 (also when nothing was there), 1 when the state file could not be
// written, 2 when another run holds the lock.
int forgetController(const std::string& file, const std::string& controller, std::ostream& out,
                     std::ostream& err);

}  // namespace wlctrace
