/*
 * Drives one append over the platform's AppendTarget and holds the helpers both platforms share.
 * The first append() opens the target and registers the interrupt hook; later calls only write,
 * until commit() keeps the bytes or abandon() cuts them back. The hook works on the same target as
 * these methods, so they hold or defer interrupts around the steps it must not see half done. The
 * set of trusted links is shared by the whole process under one mutex.
 */
#include "platform/file.h"

#include <mutex>
#include <set>

#include "base/wipe.h"
#include "platform/file_os.h"
#include "platform/interrupt.h"

namespace wlctrace {

namespace {
std::mutex trusted_mu;
// Returns a reference to the shared set, so a caller must hold trusted_mu for as long as it uses
// it.
std::set<std::string>& trustedLinks() {
  static std::set<std::string> links;
  return links;
}
}  // namespace

void trustLinkAt(const std::string& path) {
  const std::lock_guard<std::mutex> hold(trusted_mu);
  trustedLinks().insert(path);
}

// Paths are compared as text: a link trusted as "t.txt" does not match "./t.txt".
bool os::linkTrusted(const std::string& path) {
  const std::lock_guard<std::mutex> hold(trusted_mu);
  return trustedLinks().count(path) != 0;
}

struct AppendingFile::Impl {
  std::string path;
  std::unique_ptr<os::AppendTarget> target;
  bool failed = false;
  // Keeps a raw pointer to the target; declared after it, so that it is destroyed first.
  std::optional<OnInterrupt> on_interrupt;

  static void onInterrupt(void* target) noexcept {
    static_cast<os::AppendTarget*>(target)->cutBack();
  }
  // Holds the hook off: on Windows it would cut back on its own thread meanwhile.
  void cutBack() noexcept {
    const HoldInterrupts hold;
    target->cutBack();
  }
  void close() noexcept {
    // The hook goes first, or an interrupt could reach a target that is being closed.
    on_interrupt.reset();
    target->close();
  }
  AppendFailure fail(AppendFailure::Stage stage, Error error) {
    failed = true;
    // The cut-back works through the open handle, so it has to come before the close.
    cutBack();
    close();
    return AppendFailure{stage, std::move(error)};
  }
};

AppendingFile::AppendingFile(std::string path, ReaderWait reader_wait)
    : impl_(std::make_unique<Impl>()) {
  // Made before the next line moves `path` away.
  impl_->target = os::appendTarget(path, reader_wait);
  impl_->path = std::move(path);
}

AppendingFile::~AppendingFile() { abandon(); }

bool AppendingFile::opened() const { return impl_->target->isOpen(); }

std::optional<AppendFailure> AppendingFile::append(std::string_view bytes) {
  Impl& f = *impl_;
  // fail() has closed the target, so without this check another append() would open the file again
  // and write after a gap.
  if (f.failed) return AppendFailure{AppendFailure::kWrite, Error{"write " + f.path + ": failed"}};
  if (!f.target->isOpen()) {
    if (auto why = f.target->awaitReader()) {
      return f.fail(AppendFailure::kOpen, Error{"open " + f.path + ": " + *why});
    }
    // No moment when the file exists and the hook does not know it.
    const DeferInterrupts defer;
    if (auto why = f.target->open()) {
      return f.fail(AppendFailure::kOpen, Error{"open " + f.path + ": " + *why});
    }
    f.on_interrupt.emplace(Impl::onInterrupt, f.target.get());
    if (!f.on_interrupt->registered()) {
      // Ctrl+C could not cut this file back: nothing is written to it.
      return f.fail(AppendFailure::kOpen,
                    Error{"open " + f.path + ": too many local files are being written at once"});
    }
  }
  // Each write holds the hook off: Ctrl+C's handler cuts back between two writes, never during one.
  const HoldInterrupts hold;
  if (auto failure = f.target->write(bytes)) {
    return f.fail(AppendFailure::kWrite, std::move(*failure));
  }
  return std::nullopt;
}

std::optional<AppendFailure> AppendingFile::commit() {
  Impl& f = *impl_;
  // Also the case after a failed append(), which has already returned its failure.
  if (!f.target->isOpen()) return std::nullopt;
  if (auto why = f.target->flush()) {
    return f.fail(AppendFailure::kWrite, Error{"write " + f.path + ": " + *why});
  }
  // Released only once the flush has succeeded: until then Ctrl+C still cuts back, from here on it
  // leaves the file whole.
  f.on_interrupt.reset();
  if (auto why = f.target->closeKeeping()) {
    f.failed = true;
    return AppendFailure{AppendFailure::kWrite, Error{"write " + f.path + ": " + *why}};
  }
  return std::nullopt;
}

void AppendingFile::abandon() noexcept {
  if (!impl_) return;
  // After a commit() the target is closed, and both calls must then do nothing.
  impl_->cutBack();
  impl_->close();
}

std::string os::waitedFor(std::chrono::milliseconds length) {
  const auto count = length.count();
  const auto plural = [](long long n, const char* unit) {
    return std::to_string(n) + " " + unit + (n == 1 ? "" : "s");
  };
  // Takes the largest unit that divides the length evenly: 600000 gives "10 minutes", 90000 "90
  // seconds", 1500 "1500 ms". Zero divides evenly too, hence the check that sends it to "0 ms".
  if (count > 0 && count % 60000 == 0) return plural(count / 60000, "minute");
  if (count > 0 && count % 1000 == 0) return plural(count / 1000, "second");
  return std::to_string(count) + " ms";
}

Result<std::string> os::readSecret(const std::function<Result<size_t>(char*, size_t)>& read_some,
                                   uint64_t limit) {
  std::string bytes;
  bytes.reserve(limit + 4096);  // no copy of the secret is left behind by a regrowth
  char buf[4096];
  for (;;) {
    Result<size_t> n = read_some(buf, sizeof buf);
    // Failure, end and excess share one exit, so that the buffer is wiped on each. The size is
    // checked before appending: with a limit of 65536, exactly that many bytes pass, and one more
    // is refused without the string outgrowing its reservation.
    if (!n.ok() || n.value() == 0 || bytes.size() + n.value() > limit) {
      wipe(buf, sizeof buf);
      if (n.ok() && n.value() == 0) return bytes;
      wipe(bytes);
      if (!n.ok()) return n.error();
      return Error{"it is too large (over " + std::to_string(limit) + " bytes)"};
    }
    bytes.append(buf, n.value());
  }
}

std::string os::folderOf(const std::string& path) {
#ifdef _WIN32
  const size_t slash = path.find_last_of("\\/");
#else
  const size_t slash = path.rfind('/');
#endif
  if (slash == std::string::npos) return ".";
  // A slash at the front is kept, as the root has no shorter name: "/t.txt" gives "/", while
  // "logs/t.txt" gives "logs".
  return slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
}

std::string writableFolderNote(const std::string& path) {
  return "(" + path + " is replaced whole, through a new file beside it, so that a failure " +
         "never leaves it half written: its folder " + os::folderOf(path) + " must be writable)";
}

}  // namespace wlctrace
