// A lock that one run holds on a name for as long as it lives, released by the system however the
// run ends (a kill included): on POSIX an advisory lock on the file (0600), on Windows the file
// opened with no sharing. The file goes with the lock when this goes, if the name still holds it;
// one left by a run that was killed is taken over.
#pragma once

#include <memory>
#include <string>

#include "base/result.h"

namespace wlctrace {

class RunLock {
 public:
  // Fails with `*busy` set when another run holds it; else "open <path>: <system text>".
  static Result<std::unique_ptr<RunLock>> take(const std::string& path, bool* busy);
  ~RunLock();
  // Whether the name still holds the file locked (not removed or replaced since).
  bool stillHeld() const;
  RunLock(const RunLock&) = delete;
  RunLock& operator=(const RunLock&) = delete;

 private:
  RunLock() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace wlctrace
