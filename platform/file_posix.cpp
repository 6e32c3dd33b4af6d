#include <fcntl.h>
#include <limits.h>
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
  if (fd < 0) return AppendFailure{AppendFailure::kOpen, Error{"open " + path + ": " + systemErrorText(errno)}};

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
      failure = AppendFailure{AppendFailure::kWrite, Error{"write " + path + ": " + systemErrorText(errno)}};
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

}  // namespace wlctrace
