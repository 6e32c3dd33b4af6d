#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/owned_fd.h"
#include "platform/run_lock.h"
#include "platform/system_error.h"

namespace wlctrace {

struct RunLock::Impl {
  std::string path;
  os::Fd fd;
};

Result<std::unique_ptr<RunLock>> RunLock::take(const std::string& path, bool* busy) {
  *busy = false;
  const auto failed = [&](const char* operation) {
    return Error{operation + (" " + path) + ": " +
                 systemErrorText(static_cast<unsigned long>(errno))};
  };
  // The lock is on the file the name holds: one whose holder removed it as we opened it is no
  // lock, and is tried again.
  for (int attempt = 0; attempt < 100; ++attempt) {
    os::Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) return failed("open");
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      if (errno == EWOULDBLOCK) {
        *busy = true;
        return Error{"another run holds " + path};
      }
      return failed("lock");
    }
    struct stat held {
    }, named{};
    if (::fstat(fd.get(), &held) != 0) return failed("stat");
    if (::stat(path.c_str(), &named) != 0 && errno != ENOENT) return failed("stat");
    if (held.st_dev != named.st_dev || held.st_ino != named.st_ino) continue;
    std::unique_ptr<RunLock> lock(new RunLock);
    lock->impl_ = std::make_unique<Impl>(Impl{path, std::move(fd)});
    return lock;
  }
  return Error{"lock " + path + ": it keeps being replaced"};
}

bool RunLock::stillHeld() const {
  struct stat held {
  }, named{};
  return ::fstat(impl_->fd.get(), &held) == 0 && ::lstat(impl_->path.c_str(), &named) == 0 &&
         held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

RunLock::~RunLock() {
  // Removed while still held (the next holder never locks a file that has no name), and only
  // while the name is still this lock's: another run may hold the one made since.
  if (stillHeld()) ::unlink(impl_->path.c_str());
}

}  // namespace wlctrace
