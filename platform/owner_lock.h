// Which run writes a local file: a lock that only the run's user can take, held for as long as the
// run lives (released by the system however it ends), kept outside the file's folder so that
// nothing there can be planted in its place or mistaken for a trace. On POSIX a lock file in a
// folder of the user's own ($RUNTIME_DIRECTORY, else $XDG_RUNTIME_DIR, else the file's own folder),
// named by the file's folder's device and inode and a hash of the file's name, so that every
// spelling of one file meets one lock; on Windows a Local\ named mutex from the folder's volume
// serial, its file ID and the name. Never a lock on the file itself, which any reader could hold.
#pragma once

#include <memory>
#include <string>

#include "base/result.h"

namespace wlctrace {

class OwnerLock {
 public:
  // Takes the lock of `file` (its folder must exist). Fails with `*busy` set when another run holds
  // it ("another run (process 1234) writes <file>"), else with why.
  static Result<std::unique_ptr<OwnerLock>> take(const std::string& file, bool* busy);
  // A claim of `what` (any text: a controller's address and one of its files), a lock of the same
  // kind named by a hash of it (without a runtime folder, in `fallback`); `label` is written there
  // for a refused claimant to name ("127.10"). Two claims of one text conflict within one process
  // too. Fails with `*busy` set and "<label of the holder> (process N)" (Windows: "another run"),
  // else with why.
  static Result<std::unique_ptr<OwnerLock>> claim(const std::string& what, const std::string& label,
                                                  const std::string& fallback, bool* busy);
  // Whether a run holds the lock of `file` now, this one included (false when it cannot be told).
  static bool heldElsewhere(const std::string& file);
  ~OwnerLock();
  OwnerLock(const OwnerLock&) = delete;
  OwnerLock& operator=(const OwnerLock&) = delete;

 private:
  OwnerLock() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace wlctrace
