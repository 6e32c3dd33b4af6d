#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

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

Result<std::string> readWholeFile(const std::string& path, bool* missing) {
  *missing = false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *missing = errno == ENOENT || errno == ENOTDIR;
    return Error{systemErrorText(errno)};
  }
  std::string bytes;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return Error{systemErrorText(err)};
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return bytes;
}

std::optional<Error> appendPrivateFile(const std::string& path, std::string_view lines) {
  const size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    const std::string dir = path.substr(0, slash);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      return Error{"mkdir " + dir + ": " + systemErrorText(errno)};
    }
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return Error{"open " + path + ": " + systemErrorText(errno)};
  std::optional<Error> failure;
  while (!lines.empty()) {
    const ssize_t n = ::write(fd, lines.data(), lines.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      failure = Error{"write " + path + ": " + (n < 0 ? systemErrorText(errno) : "short write")};
      break;
    }
    lines.remove_prefix(static_cast<size_t>(n));
  }
  ::close(fd);
  return failure;
}

}  // namespace wlctrace
