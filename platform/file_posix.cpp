#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "platform/file.h"
#include "platform/file_os.h"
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

// ---- The local file of an append ----------------------------------------------------------------

namespace {

class PosixAppendTarget final : public os::AppendTarget {
 public:
  explicit PosixAppendTarget(std::string path) : path_(std::move(path)) {}
  ~PosixAppendTarget() override { close(); }

  std::optional<std::string> open() override {
    // O_NONBLOCK: a FIFO without a reader fails instead of waiting for one.
    constexpr int kFlags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    fd_ = ::open(path_.c_str(), kFlags | O_CREAT | O_EXCL, 0644);
    created_ = fd_ >= 0;
    if (fd_ < 0 && errno == EEXIST) fd_ = ::open(path_.c_str(), kFlags);
    // A link to a file that does not exist yet: that file is created, and emptied on a cut-back.
    if (fd_ < 0 && errno == ENOENT) fd_ = ::open(path_.c_str(), kFlags | O_CREAT, 0644);
    if (fd_ < 0) return systemErrorText(errno);
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return systemErrorText(errno);
    if (!S_ISREG(st.st_mode)) {
      // A FIFO or a device, as the operator named it: written as it is, the writes waiting.
      ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
      return std::nullopt;
    }
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      const int err = errno;
      // Not removed even if created here: the holder may have opened it since.
      close();
      return err == EWOULDBLOCK ? "the file is in use by another program" : systemErrorText(err);
    }
    if (::fstat(fd_, &st) != 0) return systemErrorText(errno);
    length_ = st.st_size;
    cut_back_ = true;
    return std::nullopt;
  }

  bool isOpen() const override { return fd_ >= 0; }

  std::optional<Error> write(std::string_view bytes) override {
    return writeAll(fd_, bytes, path_);
  }

  // Safe in a signal handler.
  void cutBack() noexcept override {
    if (fd_ < 0 || !cut_back_) return;
    if (created_) {
      ::unlink(path_.c_str());
    } else {
      while (::ftruncate(fd_, length_) != 0 && errno == EINTR) {
      }
    }
  }

  void close() noexcept override {
    if (fd_ >= 0) ::close(fd_);  // and with it the lock
    fd_ = -1;
  }

  std::optional<std::string> closeKeeping() override {
    const int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0 && errno != EINTR) return systemErrorText(errno);
    return std::nullopt;
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool created_ = false;   // by this append: removed on a cut-back
  bool cut_back_ = false;  // a regular file, held by this append
  off_t length_ = 0;       // what it held before
};

}  // namespace

std::unique_ptr<os::AppendTarget> os::appendTarget(const std::string& path) {
  return std::make_unique<PosixAppendTarget>(path);
}

}  // namespace wlctrace
