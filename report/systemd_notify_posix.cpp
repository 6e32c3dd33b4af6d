/*
 * Sends each message as one datagram to an address worked out once, in the constructor. An fd of
 * -1 marks the inert state, which the other methods test first. The interrupt hook reads the same
 * Impl, so it is registered last, when descriptor, address and length are final.
 */
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "platform/interrupt.h"
#include "report/systemd_notify.h"

namespace wlctrace::report {

struct SystemdNotify::Impl {
  static void stopping(void* context) noexcept {
    // The size less 1 leaves out the closing NUL: 10 bytes go out.
    static const char kStopping[] = "STOPPING=1";
    const auto* impl = static_cast<const Impl*>(context);
    ::sendto(impl->fd, kStopping, sizeof kStopping - 1, MSG_NOSIGNAL,
             reinterpret_cast<const sockaddr*>(&impl->address), impl->length);
  }
  int fd = -1;
  sockaddr_un address{};
  socklen_t length = 0;
  std::unique_ptr<OnInterrupt> on_interrupt;
};

SystemdNotify::SystemdNotify() : impl_(std::make_unique<Impl>()) {
  const char* path = std::getenv("NOTIFY_SOCKET");
  if (path == nullptr || (path[0] != '/' && path[0] != '@')) return;
  const size_t n = std::strlen(path);
  if (n >= sizeof impl_->address.sun_path) return;
  impl_->address.sun_family = AF_UNIX;
  std::memcpy(impl_->address.sun_path, path, n);
  if (path[0] == '@') impl_->address.sun_path[0] = '\0';  // an abstract name: no closing NUL
  // A path counts its closing NUL, an abstract name must not, as every byte is part of it: with
  // sun_path at offset 2, "/run/x" gives 9 and "@x" gives 4.
  impl_->length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + n + (path[0] == '/'));
  impl_->fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (impl_->fd >= 0)
    impl_->on_interrupt = std::make_unique<OnInterrupt>(&Impl::stopping, impl_.get());
}

SystemdNotify::~SystemdNotify() {
  // The hook goes before the descriptor it sends through is closed.
  impl_->on_interrupt.reset();
  if (impl_->fd >= 0) ::close(impl_->fd);
}

bool SystemdNotify::active() const { return impl_->fd >= 0; }

void SystemdNotify::send(const std::string& message) {
  if (impl_->fd < 0) return;
  ::sendto(impl_->fd, message.data(), message.size(), MSG_NOSIGNAL,
           reinterpret_cast<const sockaddr*>(&impl_->address), impl_->length);
}

std::chrono::microseconds SystemdNotify::watchdog() const {
  const char* usec = std::getenv("WATCHDOG_USEC");
  if (impl_->fd < 0 || usec == nullptr) return {};
  if (const char* pid = std::getenv("WATCHDOG_PID")) {
    if (std::strtoll(pid, nullptr, 10) != ::getpid()) return {};
  }
  const long long n = std::strtoll(usec, nullptr, 10);
  // Text that is not a number parses as 0, so it reads as no watchdog, as a negative value does.
  return std::chrono::microseconds(n > 0 ? n : 0);
}

}  // namespace wlctrace::report
