// A Windows handle's owner (move-only): closed when it goes.
#pragma once

#include "platform/windows_api.h"

namespace wlctrace::os {

class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
  }
  // INVALID_HANDLE_VALUE marks an empty owner, so the moved-from one closes nothing.
  Handle(Handle&& other) noexcept : h_(other.h_) { other.h_ = INVALID_HANDLE_VALUE; }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h_; }
  bool close() {
    const bool ok = CloseHandle(h_) != 0;
    // Cleared even when CloseHandle fails, so the destructor does not close the same handle value
    // again.
    h_ = INVALID_HANDLE_VALUE;
    return ok;
  }

 private:
  HANDLE h_;
};

}  // namespace wlctrace::os
