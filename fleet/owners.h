// The local files a run writes, each owned (OwnerLock) from when the run takes it on (its start,
// or the reload that adds it) until the run ends, so that no other run writes, cuts back or
// removes it by any spelling; and the symbolic links found at their names then, the only ones the
// run writes through. Thread-safe.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/result.h"
#include "platform/owner_lock.h"

namespace wlctrace {

class LocalOwners {
 public:
  // Takes `file` on (nothing when this run has it already). A failure says why: with `*busy` set,
  // "another run (process 1234) writes <file>".
  std::optional<Error> own(const std::string& file, bool* busy);
  bool owns(const std::string& file) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::unique_ptr<OwnerLock>> owned_;
};

}  // namespace wlctrace
