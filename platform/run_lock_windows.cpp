/*
 * The open handle is the lock: a share mode of 0 makes a second take() of the same path fail until
 * this handle closes.
 */
#include "platform/owned_handle.h"
#include "platform/run_lock.h"
#include "platform/system_error.h"
#include "platform/windows_api.h"

namespace wlctrace {

struct RunLock::Impl {
  os::Handle handle;
};

Result<std::unique_ptr<RunLock>> RunLock::take(const std::string& path, bool* busy) {
  *busy = false;
  // OPEN_ALWAYS takes over a file already there as well as making a new one.
  // FILE_FLAG_DELETE_ON_CLOSE, which needs the DELETE access, removes it with the handle, so the
  // destructor has no work of its own.
  os::Handle h(CreateFileW(os::wide(path).c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0,
                           nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE,
                           nullptr));
  if (h.get() == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    if (err == ERROR_SHARING_VIOLATION) {
      *busy = true;
      return Error{"another run holds " + path};
    }
    return Error{"open " + path + ": " + systemErrorText(err)};
  }
  std::unique_ptr<RunLock> lock(new RunLock);
  lock->impl_ = std::make_unique<Impl>(Impl{std::move(h)});
  return lock;
}

// Opened with no sharing: nobody can remove or replace it while it is held.
bool RunLock::stillHeld() const { return true; }

RunLock::~RunLock() = default;

}  // namespace wlctrace
