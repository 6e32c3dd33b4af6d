/*
 * Does the folder and file work of the traces with POSIX and Linux calls: looking up files,
 * cutting them back, renaming, listing, and writing new ones. Failures carry the operation, the
 * path and the system's text. Renames are followed by a flush of the folder, because flushing a
 * file does not make its name durable. A new file is registered for removal on an interrupt from
 * its creation until it is published, and the steps that change this state run with interrupts
 * deferred.
 */
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "platform/file_os.h"
#include "platform/folder.h"
#include "platform/interrupt.h"
#include "platform/owned_fd.h"
#include "platform/system_error.h"

namespace wlctrace {

namespace {

using os::Fd;

Error failed(const std::string& operation, const std::string& path, int err) {
  return Error{operation + " " + path + ": " + systemErrorText(static_cast<unsigned long>(err))};
}

// Returns the bare system text, and the callers put their own "rename <from>: " before it.
std::optional<std::string> syncFolderOf(const std::string& path) {
  const Fd folder(::open(os::folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0 || ::fsync(folder.get()) != 0) return systemErrorText(errno);
  return std::nullopt;
}

}  // namespace

Result<FileFacts> fileFacts(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // Only ENOENT counts as missing. A path that runs through something other than a folder gives
    // ENOTDIR and is a failure.
    if (errno == ENOENT) return FileFacts{};
    return failed("stat", path, errno);
  }
  FileFacts facts;
  facts.size = static_cast<uint64_t>(st.st_size);
  facts.modified = static_cast<int64_t>(st.st_mtim.tv_sec);
  facts.device = static_cast<uint64_t>(st.st_dev);
  facts.id = static_cast<uint64_t>(st.st_ino);
  if (S_ISREG(st.st_mode)) {
    facts.kind = FileKind::kRegular;
  } else if (S_ISDIR(st.st_mode)) {
    facts.kind = FileKind::kFolder;
  } else if (S_ISLNK(st.st_mode)) {
    facts.kind = FileKind::kLink;
  } else if (S_ISFIFO(st.st_mode)) {
    facts.kind = FileKind::kFifo;
  } else if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
    facts.kind = FileKind::kDevice;
  } else {
    facts.kind = FileKind::kOther;
  }
  return facts;
}

Result<bool> cutBackTo(const std::string& path, const FileFacts& was, uint64_t length) {
  // O_NOFOLLOW refuses a link put in the file's place, and O_NONBLOCK keeps the opening from
  // waiting for a reader if the path is now a FIFO.
  const Fd fd(::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return false;
    return failed("open", path, errno);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return failed("stat", path, errno);
  // Checked on the descriptor, not on the path, so the file compared is the very one that is cut
  // even if the name is reused meanwhile. With a length of 500, a file of 620 bytes is cut and one
  // of 500 or less is left alone; ftruncate would otherwise lengthen a shorter file with zeros.
  if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_dev) != was.device ||
      static_cast<uint64_t>(st.st_ino) != was.id || static_cast<uint64_t>(st.st_size) <= length) {
    return false;
  }
  if (::ftruncate(fd.get(), static_cast<off_t>(length)) != 0)
    return failed("truncate", path, errno);
  if (::fsync(fd.get()) != 0) return failed("write", path, errno);
  return true;
}

std::optional<Error> createIfMissing(const std::string& path) {
  // O_EXCL makes the test and the creation one step, and EEXIST counts as success whatever kind of
  // thing has the name.
  const Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0644));
  if (fd.get() < 0 && errno != EEXIST) return failed("create", path, errno);
  return std::nullopt;
}

Result<std::vector<FolderEntry>> filesIn(const std::string& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return failed("open", folder, errno);
  std::vector<FolderEntry> entries;
  while (const dirent* e = ::readdir(dir)) {
    struct stat st {};
    // An entry that vanished since readdir is skipped and does not fail the whole listing. Links
    // are not followed, so they fall out below along with subfolders, "." and "..".
    if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode)) entries.push_back({e->d_name, static_cast<uint64_t>(st.st_size)});
  }
  ::closedir(dir);
  return entries;
}

Result<uint64_t> availableBytes(const std::string& path) {
  struct statvfs fs {};
  // The folder is asked rather than the file, so the file need not exist yet. The count is in
  // units of f_frsize: 1000 free blocks of 4096 bytes give 4096000.
  if (::statvfs(os::folderOf(path).c_str(), &fs) != 0) return failed("statvfs", path, errno);
  return static_cast<uint64_t>(fs.f_bavail) * static_cast<uint64_t>(fs.f_frsize);
}

std::optional<Error> renameHeld(const std::string& from, const std::string& to, bool* busy) {
  *busy = false;
  // No lock on the file: any reader could hold one, and keep it whole for as long as it likes.
  // The run's own downloads are kept apart from this by the run; other writers by OwnerLock.
  struct stat named {};
  if (::lstat(from.c_str(), &named) != 0) return failed("rename", from, errno);
  if (S_ISLNK(named.st_mode)) return failed("rename", from, ELOOP);
  // Never over a file of that name, not even one made since the name was chosen.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno != EINVAL && errno != ENOSYS) return failed("rename", from, errno);
    // A file system without the flag.
    struct stat st {};
    if (::lstat(to.c_str(), &st) == 0) return failed("rename", from, EEXIST);
    if (::rename(from.c_str(), to.c_str()) != 0) return failed("rename", from, errno);
  }
  // The rename has already happened here, so an error from the flush does not mean that `from`
  // still exists.
  if (auto why = syncFolderOf(to)) return Error{"rename " + from + ": " + *why};
  return std::nullopt;
}

std::optional<Error> removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return failed("remove", path, errno);
  return std::nullopt;
}

struct ReadingFile::Impl {
  std::string path;
  int fd = -1;
};

Result<std::unique_ptr<ReadingFile>> ReadingFile::open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return failed("open", path, errno);
  std::unique_ptr<ReadingFile> file(new ReadingFile);
  file->impl_ = std::make_unique<Impl>(Impl{path, fd});
  return file;
}

ReadingFile::~ReadingFile() {
  if (impl_ && impl_->fd >= 0) ::close(impl_->fd);
}

Result<size_t> ReadingFile::read(char* buffer, size_t size) {
  for (;;) {
    const ssize_t n = ::read(impl_->fd, buffer, size);
    // Fewer bytes than asked for is a normal result; only 0 means the end, so callers have to read
    // until then.
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return failed("read", impl_->path, errno);
  }
}

// `remove` gets the address of this object as its context, so the object must stay in place while
// registered. It lives behind a unique_ptr for that, and the NewFile handle can move between
// owners.
struct NewFile::Impl {
  static void remove(void* context) noexcept {
    ::unlink(static_cast<Impl*>(context)->path.c_str());
  }
  std::string path;
  int fd = -1;
  bool published = false;
  std::unique_ptr<OnInterrupt> on_interrupt;
};

Result<std::unique_ptr<NewFile>> NewFile::create(const std::string& path) {
  std::unique_ptr<NewFile> file(new NewFile);
  file->impl_ = std::make_unique<Impl>();
  Impl& impl = *file->impl_;
  impl.path = path;
  // Made and registered as one step: the operator's Ctrl+C finds it registered or not made.
  const DeferInterrupts defer;
  impl.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0644);
  if (impl.fd < 0) return failed("create", path, errno);
  ::fchmod(impl.fd, 0644);  // whatever the umask: an exporter or a colleague reads it
  impl.on_interrupt = std::make_unique<OnInterrupt>(&Impl::remove, &impl);
  return file;
}

NewFile::~NewFile() {
  if (!impl_) return;
  const DeferInterrupts defer;
  if (impl_->fd >= 0) ::close(impl_->fd);
  if (!impl_->published) ::unlink(impl_->path.c_str());
  // Has to be done in the destructor's body, while interrupts are still deferred: members are
  // destroyed after `defer` has gone, and an interrupt then could reach an Impl being torn down.
  impl_->on_interrupt.reset();
}

std::optional<Error> NewFile::write(std::string_view bytes) {
  // The system may take only part of the bytes, so the loop sends the rest; a call interrupted
  // before it wrote anything is repeated.
  while (!bytes.empty()) {
    const ssize_t n = ::write(impl_->fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed("write", impl_->path, errno);
    if (n == 0) return Error{"write " + impl_->path + ": short write"};
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return std::nullopt;
}

std::optional<Error> NewFile::publish(const std::string& name) {
  // The contents go to the disk before the rename, or a power cut could leave the final name on an
  // incomplete file.
  if (::fsync(impl_->fd) != 0) return failed("write", impl_->path, errno);
  const int rc = ::close(impl_->fd);
  // Cleared before the result is looked at: the descriptor must not be closed again by the
  // destructor, as its number may belong to another file by then. On Linux it is released even
  // when close reports EINTR, so that is no failure.
  impl_->fd = -1;
  if (rc != 0 && errno != EINTR) return failed("write", impl_->path, errno);
  {
    const DeferInterrupts defer;
    if (::rename(impl_->path.c_str(), name.c_str()) != 0)
      return failed("rename", impl_->path, errno);
    impl_->published = true;
    impl_->on_interrupt.reset();
  }
  // The file is already published here, so if just this flush fails, it stays under `name` despite
  // the error.
  if (auto why = syncFolderOf(name)) return Error{"rename " + impl_->path + ": " + *why};
  return std::nullopt;
}

// 19 is the weakest nice value, and an ordinary user normally cannot lower it again, so this suits
// only a thread that is to stay in the background.
void lowerThreadPriority() {
  // On Linux a nice value belongs to the thread whose id it is given.
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), 19);
}

}  // namespace wlctrace
