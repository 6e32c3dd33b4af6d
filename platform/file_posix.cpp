#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "platform/file.h"
#include "platform/system_error.h"

namespace wlctrace {

std::optional<AppendFailure> appendPieces(const std::string& path,
                                          const std::vector<std::string_view>& pieces) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0)
    return AppendFailure{AppendFailure::kOpen,
                         Error{"open " + path + ": " + systemErrorText(errno)}};

  std::vector<iovec> iov;
  iov.reserve(pieces.size());
  for (std::string_view p : pieces) {
    if (!p.empty()) iov.push_back(iovec{const_cast<char*>(p.data()), p.size()});
  }
  std::optional<AppendFailure> failure;
  size_t first = 0;
  while (first < iov.size()) {
    const int count = static_cast<int>(std::min<size_t>(iov.size() - first, IOV_MAX));
    const ssize_t n = ::writev(fd, iov.data() + first, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      failure = AppendFailure{AppendFailure::kWrite,
                              Error{"write " + path + ": " + systemErrorText(errno)}};
      break;
    }
    if (n == 0) {
      failure = AppendFailure{AppendFailure::kWrite, Error{"short write"}};
      break;
    }
    // Drop what was written; a partial write leaves the rest of one piece for the next call.
    auto left = static_cast<size_t>(n);
    while (left > 0 && left >= iov[first].iov_len) left -= iov[first++].iov_len;
    if (left > 0) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  ::close(fd);
  return failure;
}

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

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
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
  if (!writeAll(fd.get(), contents)) return fail("write", path);
  if (::fsync(fd.get()) != 0) return fail("write", path);
  if (fd.close() != 0) return fail("write", path);
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail("rename", temp);
  return std::nullopt;
}

}  // namespace wlctrace
