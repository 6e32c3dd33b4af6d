#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/file_os.h"
#include "platform/owned_fd.h"
#include "platform/owner_lock.h"
#include "platform/system_error.h"

namespace wlctrace {

namespace {

// FNV-1a, 64 bits: names of any length and bytes make a short lock file name.
uint64_t hashOf(const std::string& text) {
  uint64_t h = 14695981039346656037ull;
  for (const unsigned char ch : text) {
    h ^= ch;
    h *= 1099511628211ull;
  }
  return h;
}

std::string runtimeFolder(const std::string& fallback) {
  for (const char* name : {"RUNTIME_DIRECTORY", "XDG_RUNTIME_DIR"}) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') continue;
    // systemd's RUNTIME_DIRECTORY may list several folders: the first.
    std::string folder(value);
    return folder.substr(0, folder.find(':'));
  }
  return fallback;
}

// The lock file of `file`, or why there is none.
Result<std::string> lockPath(const std::string& file) {
  struct stat folder {};
  const std::string where = os::folderOf(file);
  if (::stat(where.c_str(), &folder) != 0) {
    return Error{"stat " + where + ": " + systemErrorText(static_cast<unsigned long>(errno))};
  }
  const size_t slash = file.find_last_of('/');
  const std::string name = slash == std::string::npos ? file : file.substr(slash + 1);
  char leaf[96];
  std::snprintf(leaf, sizeof leaf, ".wlctrace-%llx-%llx-%016llx.lock",
                static_cast<unsigned long long>(folder.st_dev),
                static_cast<unsigned long long>(folder.st_ino),
                static_cast<unsigned long long>(hashOf(name)));
  return runtimeFolder(where) + "/" + leaf;
}

}  // namespace

struct OwnerLock::Impl {
  std::string path;
  os::Fd fd;
};

namespace {

// The lock file `path` (0600, no link followed: nobody else can take it or make it point
// elsewhere), locked, with `note` written in it for the next one to read; busy: what the holder
// wrote.
Result<os::Fd> lockAt(const std::string& path, const std::string& note, bool* busy,
                      std::string* holder) {
  const auto failed = [&](const char* operation) {
    return Error{operation + (" " + path) + ": " +
                 systemErrorText(static_cast<unsigned long>(errno))};
  };
  os::Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return failed("open");
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return failed("lock");
    *busy = true;
    char text[512] = {};
    const ssize_t n = ::pread(fd.get(), text, sizeof text - 1, 0);
    *holder = n > 0 ? std::string(text, static_cast<size_t>(n)) : std::string();
    if (const size_t end = holder->find('\n'); end != std::string::npos) holder->resize(end);
    return Error{"busy"};
  }
  const std::string line = note + "\n";
  if (::ftruncate(fd.get(), 0) != 0 || ::pwrite(fd.get(), line.data(), line.size(), 0) < 0) {
    return failed("write");
  }
  return fd;
}

}  // namespace

Result<std::unique_ptr<OwnerLock>> OwnerLock::take(const std::string& file, bool* busy) {
  *busy = false;
  const auto path = lockPath(file);
  if (!path.ok()) return path.error();
  std::string holder;
  auto fd = lockAt(path.value(), std::to_string(::getpid()), busy, &holder);
  if (!fd.ok() && *busy) {
    const long pid = std::strtol(holder.c_str(), nullptr, 10);
    return Error{"another run" + (pid > 0 ? " (process " + std::to_string(pid) + ")" : "") +
                 " writes " + file};
  }
  if (!fd.ok()) return fd.error();
  std::unique_ptr<OwnerLock> lock(new OwnerLock);
  lock->impl_ = std::make_unique<Impl>(Impl{path.value(), std::move(fd).value()});
  return lock;
}

Result<std::unique_ptr<OwnerLock>> OwnerLock::claim(const std::string& what,
                                                    const std::string& label,
                                                    const std::string& fallback, bool* busy) {
  *busy = false;
  char leaf[64];
  std::snprintf(leaf, sizeof leaf, ".wlctrace-claim-%016llx.lock",
                static_cast<unsigned long long>(hashOf(what)));
  const std::string path = runtimeFolder(fallback) + "/" + leaf;
  std::string holder;
  // The label last: it may hold blanks.
  auto fd = lockAt(path, std::to_string(::getpid()) + " " + label, busy, &holder);
  if (!fd.ok() && *busy) {
    const size_t blank = holder.find(' ');
    if (blank == std::string::npos) return Error{"another run"};
    return Error{holder.substr(blank + 1) + " (process " + holder.substr(0, blank) + ")"};
  }
  if (!fd.ok()) return fd.error();
  std::unique_ptr<OwnerLock> lock(new OwnerLock);
  lock->impl_ = std::make_unique<Impl>(Impl{path, std::move(fd).value()});
  return lock;
}

bool OwnerLock::heldElsewhere(const std::string& file) {
  const auto path = lockPath(file);
  if (!path.ok()) return false;
  const os::Fd fd(::open(path.value().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return false;  // no lock file: nobody has held it
  // A shared lock is refused while a run holds it; one of this process's own would be granted.
  while (::flock(fd.get(), LOCK_SH | LOCK_NB) != 0) {
    if (errno != EINTR) return errno == EWOULDBLOCK;
  }
  return false;
}

// The lock file stays: removing it while another run waits to open it would give two runs a lock
// each on two files of one name.
OwnerLock::~OwnerLock() = default;

}  // namespace wlctrace
