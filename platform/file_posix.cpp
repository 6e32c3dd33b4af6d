#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "platform/file.h"
#include "platform/file_os.h"
#include "platform/interrupt.h"
#include "platform/owned_fd.h"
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

using os::Fd;

// Writes all of `bytes`, telling `landed` the size of each piece the system took, and asking
// `blocked` (when a write of a descriptor without blocking would block) whether to go on: its
// failure ends the write. A failure is "write <name>: <system text>", or "short write" for a write
// that stored nothing without a system error.
template <typename Landed, typename Blocked>
std::optional<Error> writeAll(int fd, std::string_view bytes, const std::string& name,
                              Landed landed, Blocked blocked) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (auto failure = blocked()) return failure;
      continue;
    }
    if (n < 0) return Error{"write " + name + ": " + systemErrorText(errno)};
    if (n == 0) return Error{"short write"};
    bytes.remove_prefix(static_cast<size_t>(n));
    landed(n);
  }
  return std::nullopt;
}

// Where a symbolic link finally points, when that is a name with no file: the file an append
// through the link creates. Empty when `path` is no such link.
std::string danglingLinkTarget(const std::string& path) {
  std::string at = path;
  for (int hops = 0; hops < 40; ++hops) {  // the system's own limit of links followed
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) return errno == ENOENT && hops > 0 ? at : "";
    if (!S_ISLNK(st.st_mode)) return "";
    std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 4096) + 1, '\0');
    const ssize_t n = ::readlink(at.c_str(), target.data(), target.size());
    if (n < 0 || static_cast<size_t>(n) >= target.size()) return "";
    target.resize(static_cast<size_t>(n));
    const size_t slash = at.rfind('/');
    at = target.starts_with('/') || slash == std::string::npos ? target
                                                               : at.substr(0, slash + 1) + target;
  }
  return "";
}

FileStamp stampOf(const struct stat& st) {
  return FileStamp{true, static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                   static_cast<uint64_t>(st.st_size),
                   static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

}  // namespace

Result<std::string> readRegularFile(const std::string& path, uint64_t limit, ReadProblem* problem,
                                    FileStamp* stamp) {
  *problem = ReadProblem::kOther;
  if (stamp != nullptr) *stamp = FileStamp{};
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
  if (stamp != nullptr) *stamp = stampOf(st);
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

Result<std::string> readSecretFile(const std::string& path, uint64_t limit, SecretAccess access) {
  // O_NONBLOCK: a device or a FIFO is looked at before anything waits on it.
  const Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) return Error{systemErrorText(errno)};
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Error{systemErrorText(errno)};
  int from = fd.get();
  std::optional<Fd> pipe;
  if (S_ISFIFO(st.st_mode)) {
    // A pipe (bash's <(command) among them) is read as it comes, to the writer's end; opened again
    // to wait for a writer, as a named one may have none yet (Ctrl+C ends the wait).
    // A signal that is no ending (a reload's SIGHUP) interrupts the wait without ending it.
    do {
      pipe.emplace(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    } while (pipe->get() < 0 && errno == EINTR);
    if (pipe->get() < 0) return Error{systemErrorText(errno)};
    from = pipe->get();
  } else if (const char* why = notAFile(st.st_mode)) {
    return Error{why};
  } else {
    const mode_t refused = access == SecretAccess::kOwnerOnly    ? 077
                           : access == SecretAccess::kOwnerReads ? 044
                                                                 : 0;
    if ((st.st_mode & refused) != 0) {
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
      return Error{std::string("its permissions ") + mode +
                   (access == SecretAccess::kOwnerOnly
                        ? " let others than its owner in (chmod 600 makes it private)"
                        : " let others than its owner read it (chmod 600 makes it private)")};
    }
  }
  return os::readSecret(
      [&](char* buf, size_t len) -> Result<size_t> {
        for (;;) {
          const ssize_t n = ::read(from, buf, len);
          if (n >= 0) return static_cast<size_t>(n);
          if (errno != EINTR) return Error{systemErrorText(errno)};
        }
      },
      limit);
}

std::optional<Error> replaceFile(const std::string& path, std::string_view contents,
                                 const FileStamp* unless_changed, bool* changed,
                                 unsigned new_mode) {
  // A symbolic link stays: the file it points at is the one replaced, or made.
  std::string target = path;
  if (char* real = ::realpath(path.c_str(), nullptr)) {
    target = real;
    std::free(real);
  } else if (std::string dangling = danglingLinkTarget(path); !dangling.empty()) {
    target = dangling;
  }
  if (const std::string dir = os::folderOf(target);
      ::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Error{"mkdir " + dir + ": " + systemErrorText(errno)};
  }
  mode_t mode = static_cast<mode_t>(new_mode);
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
  if (raw < 0) {
    const int err = errno;
    std::string text = "create " + temp + ": " + systemErrorText(err);
    if (err == EACCES || err == EPERM || err == EROFS)
      text.append(1, ' ').append(writableFolderNote(target));
    return Error{text};
  }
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
  if (auto failure = writeAll(
          fd.get(), contents, path, [](ssize_t) {},
          [] { return std::optional<Error>(Error{"short write"}); })) {
    ::unlink(temp.c_str());
    return failure;
  }
  if (::fsync(fd.get()) != 0) return fail("write", path);
  if (fd.close() != 0) return fail("write", path);
  if (unless_changed != nullptr) {
    struct stat now {};
    const FileStamp current = ::stat(target.c_str(), &now) == 0 ? stampOf(now) : FileStamp{};
    if (current != *unless_changed) {
      ::unlink(temp.c_str());
      if (changed != nullptr) *changed = true;
      return Error{path + " changed"};
    }
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail("rename", temp);
  return std::nullopt;
}

// ---- A lock file --------------------------------------------------------------------------------

struct LockFile::Impl {
  std::string path;
  std::optional<OnInterrupt> on_interrupt;
  static void remove(void* path) noexcept { ::unlink(static_cast<const char*>(path)); }
};

Result<std::unique_ptr<LockFile>> LockFile::take(const std::string& path, int64_t patience_ms,
                                                 Problem* problem) {
  *problem = Problem::kOther;
  std::unique_ptr<LockFile> lock(new LockFile);
  lock->impl_ = std::make_unique<Impl>();
  lock->impl_->path = path;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(patience_ms);
  for (;;) {
    int err = 0;
    {
      // Made and known to the hook at once.
      const DeferInterrupts defer;
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600);
      err = errno;
      if (fd >= 0) {
        ::close(fd);
        lock->impl_->on_interrupt.emplace(Impl::remove, lock->impl_->path.data());
        *problem = Problem::kNone;
        return lock;
      }
    }
    if (err == ENOENT && ::mkdir(os::folderOf(path).c_str(), 0700) == 0) continue;  // as the list's
    if (err == EACCES || err == EPERM || err == EROFS) *problem = Problem::kFolderNotWritable;
    if (err != EEXIST) return Error{"create " + path + ": " + systemErrorText(err)};
    if (std::chrono::steady_clock::now() >= deadline) {
      *problem = Problem::kBusy;
      return Error{path + " exists"};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

LockFile::~LockFile() {
  if (!impl_) return;
  impl_->on_interrupt.reset();
  ::unlink(impl_->path.c_str());
}

// ---- The local file of an append ----------------------------------------------------------------

namespace {

class PosixAppendTarget final : public os::AppendTarget {
  // O_NONBLOCK: a FIFO without a reader fails instead of waiting for one.
  static constexpr int kFlags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

 public:
  PosixAppendTarget(std::string path, const ReaderWait& reader_wait)
      : path_(std::move(path)), reader_wait_(reader_wait) {}
  ~PosixAppendTarget() override { close(); }

  std::optional<std::string> awaitReader() override {
    struct stat st {};
    if (reader_wait_.waiter == nullptr || ::stat(path_.c_str(), &st) != 0 || !S_ISFIFO(st.st_mode))
      return std::nullopt;
    // A FIFO that no program has opened to read yet: tried again while the loop runs. The end
    // opened is kept for open(): closing it would show the reader an end of input.
    const auto deadline = std::chrono::steady_clock::now() + reader_wait_.limit;
    for (;;) {
      fd_ = ::open(path_.c_str(), kFlags | noFollow());
      if (fd_ < 0 && errno == ELOOP) return std::nullopt;   // open() says why
      if (fd_ >= 0 || errno != ENXIO) return std::nullopt;  // open() goes on from here
      if (std::chrono::steady_clock::now() >= deadline) {
        return "no program reads the FIFO (waited " + os::waitedFor(reader_wait_.limit) +
               " for one)";
      }
      reader_wait_.waiter->wait({}, std::min(100, net::remainingMs(deadline)));
    }
  }

  std::optional<std::string> open() override {
    created_path_ = path_;
    if (fd_ < 0) {
      fd_ = ::open(path_.c_str(), kFlags | O_CREAT | O_EXCL, 0644);
      created_ = fd_ >= 0;
      if (fd_ < 0 && errno == EEXIST) fd_ = ::open(path_.c_str(), kFlags | noFollow());
      if (fd_ < 0 && errno == ELOOP) return std::string(os::kUntrustedLink);
    }
    if (fd_ < 0 && errno == ENOENT && noFollow() == 0) {
      // A link to a file that does not exist yet: that file is created, as any other.
      const std::string target = danglingLinkTarget(path_);
      if (!target.empty()) {
        created_path_ = target;
        fd_ = ::open(target.c_str(), kFlags | O_CREAT | O_EXCL, 0644);
        created_ = fd_ >= 0;
      }
    }
    if (fd_ < 0) return systemErrorText(errno);
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return systemErrorText(errno);
    if (!S_ISREG(st.st_mode)) {
      // A FIFO or a device, as the operator named it: written as it is. A FIFO's writes wait for
      // its reader in the loop when there is one to wait in; others wait in the system.
      fifo_ = S_ISFIFO(st.st_mode) && reader_wait_.waiter != nullptr;
      if (!fifo_) ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
      return std::nullopt;
    }
    // No lock on the file itself, which any reader could hold: the run owns the name (OwnerLock).
    device_ = st.st_dev;
    inode_ = st.st_ino;
    start_ = end_ = st.st_size;
    cut_back_ = true;
    return std::nullopt;
  }

  bool isOpen() const override { return fd_ >= 0; }

  std::optional<Error> write(std::string_view bytes) override {
    auto failure = writeAll(
        fd_, bytes, path_,
        [&](ssize_t n) {
          if (cut_back_) noteWrite(n);
        },
        [&]() -> std::optional<Error> {
          // A FIFO whose reader is behind: until it has taken some, in the loop.
          if (!fifo_) return Error{"short write"};
          net::SocketWait writable{fd_, false, true, false};
          const auto deadline = std::chrono::steady_clock::now() + reader_wait_.limit;
          while (!writable.ready && std::chrono::steady_clock::now() < deadline) {
            reader_wait_.waiter->wait({&writable, 1}, net::remainingMs(deadline));
          }
          if (writable.ready) return std::nullopt;
          return Error{"write " + path_ + ": no program reads the FIFO (waited " +
                       os::waitedFor(reader_wait_.limit) + " for its reader)"};
        });
    if (!failure && cut_short_) failure = Error{"write " + path_ + ": " + kCutShort};
    return failure;
  }

  std::optional<std::string> flush() override {
    if (!cut_back_) return std::nullopt;  // a FIFO or a device keeps nothing to flush
    if (::fdatasync(fd_) != 0) return systemErrorText(errno);
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return systemErrorText(errno);
    if (st.st_size < end_) return std::string(kCutShort);
    if (created_) {
      // The new name, too, must outlive a power cut.
      const Fd folder(
          ::open(os::folderOf(created_path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (folder.get() < 0 || ::fsync(folder.get()) != 0) return systemErrorText(errno);
    }
    return std::nullopt;
  }

  // Safe in a signal handler.
  void cutBack() noexcept override {
    if (fd_ < 0 || !cut_back_) return;
    struct stat st {};
    if (created_ && ::stat(created_path_.c_str(), &st) == 0 && st.st_dev == device_ &&
        st.st_ino == inode_) {
      ::unlink(created_path_.c_str());
      return;
    }
    // Through the descriptor, wherever the file now lies (renamed, or cut short by another
    // program): back to where this download's bytes begin in it, and never longer than it is.
    if (::fstat(fd_, &st) != 0 || st.st_size <= start_) return;
    while (::ftruncate(fd_, start_) != 0 && errno == EINTR) {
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
  // A write of `n` bytes has just landed at the file's end. When that end lies before where the
  // last one ended, another program cut the file short (logrotate's copytruncate) in between:
  // this download's bytes now begin no later than where this write began.
  void noteWrite(ssize_t n) {
    const off_t end = ::lseek(fd_, 0, SEEK_CUR);
    if (end < 0) return;
    const off_t began = end - n;
    if (began < end_) {
      start_ = std::min(start_, began);
      cut_short_ = true;
    }
    end_ = end;
  }
  // O_NOFOLLOW unless a link at the name is trusted.
  int noFollow() const { return os::linkTrusted(path_) ? 0 : O_NOFOLLOW; }

  // What part of the trace went before the other program cut the file is in its copy, not here:
  // the download fails, and the trace is saved whole from the controller later.
  static constexpr const char* kCutShort =
      "another program cut the file short during the download (the trace stays on WLC)";

  std::string path_;
  ReaderWait reader_wait_;
  bool fifo_ = false;         // a FIFO written without blocking, its waits in the loop
  std::string created_path_;  // the name a created file has: path_, or a dangling link's target
  int fd_ = -1;
  bool created_ = false;   // by this append: removed on a cut-back, while its name is its own
  bool cut_back_ = false;  // a regular file, held by this append
  dev_t device_ = 0;       // of the file held
  ino_t inode_ = 0;
  off_t start_ = 0;         // where this append's bytes begin in the file: what it held before
  off_t end_ = 0;           // where the last write ended
  bool cut_short_ = false;  // another program cut the file short under this append
};

}  // namespace

std::unique_ptr<os::AppendTarget> os::appendTarget(const std::string& path,
                                                   const ReaderWait& reader_wait) {
  return std::make_unique<PosixAppendTarget>(path, reader_wait);
}

void ignoreFileSizeLimitSignal() { ::signal(SIGXFSZ, SIG_IGN); }

void raiseDescriptorLimit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace wlctrace
