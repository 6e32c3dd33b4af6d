#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "platform/file.h"
#include "platform/interrupt.h"
#include "platform/system_error.h"

namespace wlctrace {

namespace {

// Why a file of this mode is not one to read as a list, or null for a regular file.
const char* notAFile(mode_t mode) {
  if (S_ISREG(mode)) return nullptr;
  if (S_ISDIR(mode)) return "is a directory";
  if (S_ISFIFO(mode)) return "it is a FIFO, not a file";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "it is a device, not a file";
  if (S_ISSOCK(mode)) return "it is a socket, not a file";
  return "it is not a regular file";
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes it now, for the close's own error.
  int close() {
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

// Writes all of `bytes`; a failure is "write <name>: <system text>", or "short write" for a write
// that stored nothing without a system error.
std::optional<Error> writeAll(int fd, std::string_view bytes, const std::string& name) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error{"write " + name + ": " + systemErrorText(errno)};
    if (n == 0) return Error{"short write"};
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return std::nullopt;
}

}  // namespace

Result<std::string> readRegularFile(const std::string& path, uint64_t limit, ReadProblem* problem) {
  *problem = ReadProblem::kOther;
  // O_NONBLOCK: opening a FIFO must not wait for a writer.
  const Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) {
    if (errno == ENOENT || errno == ENOTDIR) *problem = ReadProblem::kMissing;
    return Error{systemErrorText(errno)};
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Error{systemErrorText(errno)};
  if (const char* why = notAFile(st.st_mode)) {
    *problem = ReadProblem::kNotAFile;
    return Error{why};
  }
  const auto too_large = [&](uint64_t size) {
    *problem = ReadProblem::kTooLarge;
    return Error{std::to_string(size)};
  };
  if (static_cast<uint64_t>(st.st_size) > limit)
    return too_large(static_cast<uint64_t>(st.st_size));
  std::string bytes;
  bytes.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const uint64_t room = limit + 1 - bytes.size();
    const ssize_t n =
        ::read(fd.get(), buf, static_cast<size_t>(std::min<uint64_t>(sizeof buf, room)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error{systemErrorText(errno)};
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
    if (bytes.size() > limit) return too_large(bytes.size());  // it grew while read
  }
  *problem = ReadProblem::kNone;
  return bytes;
}

std::optional<Error> replaceFile(const std::string& path, std::string_view contents) {
  const size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    const std::string dir = path.substr(0, slash);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      return Error{"mkdir " + dir + ": " + systemErrorText(errno)};
    }
  }
  // A symbolic link stays: the file it points at is the one replaced.
  std::string target = path;
  if (char* real = ::realpath(path.c_str(), nullptr)) {
    target = real;
    std::free(real);
  }
  mode_t mode = 0600;
  struct stat st {};
  const bool exists = ::stat(target.c_str(), &st) == 0;
  if (exists) {
    // Only a list the user may write to is replaced (a rename needs only the folder's permission).
    const Fd probe(::open(target.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (probe.get() < 0) return Error{"open " + path + ": " + systemErrorText(errno)};
    mode = st.st_mode & 07777;
  }
  std::string temp = target + ".XXXXXX";
  const int raw = ::mkstemp(temp.data());
  if (raw < 0) return Error{"create " + temp + ": " + systemErrorText(errno)};
  Fd fd(raw);
  const auto fail = [&](const std::string& op, const std::string& name) {
    const int err = errno;
    ::unlink(temp.c_str());
    return Error{op + " " + name + ": " + systemErrorText(err)};
  };
  if (::fchmod(fd.get(), mode) != 0) return fail("chmod", temp);
  if (exists && (st.st_uid != ::geteuid() || st.st_gid != ::getegid())) {
    (void)!::fchown(fd.get(), st.st_uid, st.st_gid);  // as far as this user may
  }
  if (auto failure = writeAll(fd.get(), contents, path)) {
    ::unlink(temp.c_str());
    return failure;
  }
  if (::fsync(fd.get()) != 0) return fail("write", path);
  if (fd.close() != 0) return fail("write", path);
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail("rename", temp);
  return std::nullopt;
}

// ---- AppendingFile ------------------------------------------------------------------------------

struct AppendingFile::Impl {
  std::string path;
  int fd = -1;
  bool created = false;   // by this append: removed on a cut-back
  bool cut_back = false;  // a regular file, held by this append
  off_t length = 0;       // what it held before
  bool failed = false;
  std::optional<OnInterrupt> on_interrupt;

  // Safe in a signal handler.
  void cutBack() noexcept {
    if (fd < 0 || !cut_back) return;
    if (created) {
      ::unlink(path.c_str());
    } else {
      while (::ftruncate(fd, length) != 0 && errno == EINTR) {
      }
    }
  }
  static void onInterrupt(void* self) noexcept { static_cast<Impl*>(self)->cutBack(); }

  void close() noexcept {
    on_interrupt.reset();
    if (fd >= 0) ::close(fd);  // and with it the lock
    fd = -1;
  }
  AppendFailure fail(AppendFailure::Stage stage, Error error) {
    failed = true;
    cutBack();
    close();
    return AppendFailure{stage, std::move(error)};
  }
  AppendFailure failOpen(const std::string& why) {
    return fail(AppendFailure::kOpen, Error{"open " + path + ": " + why});
  }

  std::optional<AppendFailure> open() {
    // O_NONBLOCK: a FIFO without a reader fails instead of waiting for one.
    constexpr int kFlags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    fd = ::open(path.c_str(), kFlags | O_CREAT | O_EXCL, 0644);
    created = fd >= 0;
    if (fd < 0 && errno == EEXIST) fd = ::open(path.c_str(), kFlags);
    // A link to a file that does not exist yet: that file is created, and emptied on a cut-back.
    if (fd < 0 && errno == ENOENT) fd = ::open(path.c_str(), kFlags | O_CREAT, 0644);
    if (fd < 0) return failOpen(systemErrorText(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0) return failOpen(systemErrorText(errno));
    if (!S_ISREG(st.st_mode)) {
      // A FIFO or a device, as the operator named it: written as it is, the writes waiting.
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      return std::nullopt;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int err = errno;
      // Not removed even if created here: the holder may have opened it since.
      ::close(fd);
      fd = -1;
      failed = true;
      return AppendFailure{AppendFailure::kOpen,
                           Error{"open " + path + ": " +
                                 (err == EWOULDBLOCK ? std::string("the file is in use by another "
                                                                   "program")
                                                     : systemErrorText(err))}};
    }
    if (::fstat(fd, &st) != 0) return failOpen(systemErrorText(errno));
    length = st.st_size;
    cut_back = true;
    on_interrupt.emplace(onInterrupt, this);
    return std::nullopt;
  }
};

AppendingFile::AppendingFile(std::string path) : impl_(std::make_unique<Impl>()) {
  impl_->path = std::move(path);
}

AppendingFile::~AppendingFile() { abandon(); }

bool AppendingFile::opened() const { return impl_->fd >= 0; }

std::optional<AppendFailure> AppendingFile::append(std::string_view bytes) {
  Impl& f = *impl_;
  if (f.failed) return AppendFailure{AppendFailure::kWrite, Error{"write " + f.path + ": failed"}};
  if (f.fd < 0) {
    if (auto failure = f.open()) return failure;
  }
  if (auto failure = writeAll(f.fd, bytes, f.path)) {
    return f.fail(AppendFailure::kWrite, std::move(*failure));
  }
  return std::nullopt;
}

std::optional<AppendFailure> AppendingFile::commit() {
  Impl& f = *impl_;
  if (f.fd < 0) return std::nullopt;
  f.on_interrupt.reset();
  const int rc = ::close(f.fd);
  f.fd = -1;
  if (rc != 0 && errno != EINTR) {
    f.failed = true;
    return AppendFailure{AppendFailure::kWrite,
                         Error{"write " + f.path + ": " + systemErrorText(errno)}};
  }
  return std::nullopt;
}

void AppendingFile::abandon() noexcept {
  if (!impl_) return;
  impl_->cutBack();
  impl_->close();
}

}  // namespace wlctrace
