/*
 * Collects from the opened state file the entries whose controller has the same key as the one
 * given, erases them in one call and then prints a line for each. When nothing matches, it returns
 * before any erase.
 */
#include "app/forget.h"

#include "base/print.h"
#include "fleet/state_file.h"
#include "fleet/targets.h"

namespace wlctrace {

int forgetController(const std::string& file, const std::string& controller, std::ostream& out,
                     std::ostream& err) {
  bool busy = false;
  std::string damaged;
  auto state = StateFile::open(file, &busy, &damaged);
  if (!state.ok()) {
    err << "wlctrace: " << state.error().text << '\n';
    return 2;
  }
  if (!damaged.empty()) printWithCause(out, "The state file is damaged:", damaged);
  // Both sides go through controllerKey, so spellings that give the same key count as one
  // controller.
  const std::string key = controllerKey(controller);
  std::vector<TraceEntry> gone;
  for (const TraceEntry& e : state.value()->left()) {
    if (controllerKey(e.controller) == key) gone.push_back(e);
  }
  if (gone.empty()) {
    printLine(out, "No trace of " + controller + " in " + statePath(file));
    return 0;
  }
  // Erased before the lines below are printed, so a failed write announces no entry as forgotten.
  if (auto failure = state.value()->erase(gone)) {
    printWithCause(out, "Failed to write the state file:", failure->text);
    return 1;
  }
  for (const TraceEntry& e : gone) {
    printLine(out, "Forgot flash:/" + e.remote + " of " + e.mac + " on " + e.controller +
                       " (local file " + e.local + "): no run will save it");
  }
  return 0;
}

}  // namespace wlctrace
