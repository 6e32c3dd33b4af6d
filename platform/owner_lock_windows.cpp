/*
 * Ownership of a file, or of a claim by name, is the mere existence of a named mutex: whoever
 * creates the name holds it, and nobody here waits on the mutex or acquires it. The system drops
 * the name when its last handle closes, so a killed run leaves nothing to tidy up. take() and
 * heldElsewhere() get the name from mutexName(), claim() from a hash of its text, and the
 * OwnerLock they hand out keeps the handle open for as long as it lives.
 */
#include <cstdio>

#include "platform/file_os.h"
#include "platform/folder.h"
#include "platform/owned_handle.h"
#include "platform/owner_lock.h"
#include "platform/system_error.h"
#include "platform/windows_api.h"

namespace wlctrace {

namespace {

// FNV-1a, 64 bits, of the name with ASCII letters folded: Windows names ignore case.
uint64_t hashOf(const std::string& text) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char ch : text) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<unsigned char>(ch - 'A' + 'a');
    h ^= ch;
    h *= 1099511628211ull;
  }
  return h;
}

// The mutex's name for `file` (in the session's Local\ space), or why there is none.
Result<std::wstring> mutexName(const std::string& file) {
  // The folder counts by its device and id, not its spelling, so two paths to one folder give one
  // name. The folder must exist; the file need not.
  const std::string where = os::folderOf(file);
  const auto folder = fileFacts(where);
  if (!folder.ok()) return folder.error();
  if (folder.value().kind != FileKind::kFolder) return Error{"stat " + where + ": not a folder"};
  // Only the last part is hashed: logs/Trace.txt gives Trace.txt, which hashes like trace.txt.
  const size_t slash = file.find_last_of("/\\");
  char name[128];
  std::snprintf(name, sizeof name, "Local\\wlctrace-%llx-%llx-%016llx",
                static_cast<unsigned long long>(folder.value().device),
                static_cast<unsigned long long>(folder.value().id),
                static_cast<unsigned long long>(
                    hashOf(slash == std::string::npos ? file : file.substr(slash + 1))));
  return os::wide(name);
}

}  // namespace

struct OwnerLock::Impl {
  os::Handle mutex;
};

Result<std::unique_ptr<OwnerLock>> OwnerLock::take(const std::string& file, bool* busy) {
  *busy = false;
  const auto name = mutexName(file);
  if (!name.ok()) return name.error();
  const HANDLE raw = CreateMutexW(nullptr, FALSE, name.value().c_str());
  // Read at once: the last error also tells, after a success, whether the name existed, and a
  // later call could overwrite it.
  const DWORD err = GetLastError();
  if (raw == nullptr) return Error{"lock " + file + ": " + systemErrorText(err)};
  os::Handle mutex(raw);
  if (err == ERROR_ALREADY_EXISTS) {
    *busy = true;
    return Error{"another run writes " + file};
  }
  std::unique_ptr<OwnerLock> lock(new OwnerLock);
  lock->impl_ = std::make_unique<Impl>(Impl{std::move(mutex)});
  return lock;
}

Result<std::unique_ptr<OwnerLock>> OwnerLock::claim(const std::string& what, const std::string&,
                                                    const std::string&, bool* busy) {
  *busy = false;
  char name[64];
  // "claim" is not a hex number, so these names never meet those of mutexName().
  std::snprintf(name, sizeof name, "Local\\wlctrace-claim-%016llx",
                static_cast<unsigned long long>(hashOf(what)));
  const HANDLE raw = CreateMutexW(nullptr, FALSE, os::wide(name).c_str());
  const DWORD err = GetLastError();
  if (raw == nullptr) return Error{"claim: " + systemErrorText(err)};
  os::Handle mutex(raw);
  if (err == ERROR_ALREADY_EXISTS) {
    *busy = true;
    return Error{"another run or controller"};
  }
  std::unique_ptr<OwnerLock> lock(new OwnerLock);
  lock->impl_ = std::make_unique<Impl>(Impl{std::move(mutex)});
  return lock;
}

bool OwnerLock::heldElsewhere(const std::string& file) {
  const auto name = mutexName(file);
  if (!name.ok()) return false;
  // Opening, unlike creating, cannot make the name exist, so asking leaves no lock behind.
  const HANDLE raw = OpenMutexW(SYNCHRONIZE, FALSE, name.value().c_str());
  if (raw == nullptr) return false;
  CloseHandle(raw);
  return true;
}

OwnerLock::~OwnerLock() = default;

}  // namespace wlctrace
