#include "platform/file.h"

#include "platform/file_os.h"
#include "platform/interrupt.h"

namespace wlctrace {

struct AppendingFile::Impl {
  std::string path;
  std::unique_ptr<os::AppendTarget> target;
  bool failed = false;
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
    on_interrupt.reset();
    target->close();
  }
  AppendFailure fail(AppendFailure::Stage stage, Error error) {
    failed = true;
    cutBack();
    close();
    return AppendFailure{stage, std::move(error)};
  }
};

AppendingFile::AppendingFile(std::string path) : impl_(std::make_unique<Impl>()) {
  impl_->target = os::appendTarget(path);
  impl_->path = std::move(path);
}

AppendingFile::~AppendingFile() { abandon(); }

bool AppendingFile::opened() const { return impl_->target->isOpen(); }

std::optional<AppendFailure> AppendingFile::append(std::string_view bytes) {
  Impl& f = *impl_;
  if (f.failed) return AppendFailure{AppendFailure::kWrite, Error{"write " + f.path + ": failed"}};
  if (!f.target->isOpen()) {
    if (auto why = f.target->open()) {
      return f.fail(AppendFailure::kOpen, Error{"open " + f.path + ": " + *why});
    }
    f.on_interrupt.emplace(Impl::onInterrupt, f.target.get());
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
  if (!f.target->isOpen()) return std::nullopt;
  f.on_interrupt.reset();
  if (auto why = f.target->closeKeeping()) {
    f.failed = true;
    return AppendFailure{AppendFailure::kWrite, Error{"write " + f.path + ": " + *why}};
  }
  return std::nullopt;
}

void AppendingFile::abandon() noexcept {
  if (!impl_) return;
  impl_->cutBack();
  impl_->close();
}

}  // namespace wlctrace
