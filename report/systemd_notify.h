// systemd's notify protocol (sd_notify(3)): datagrams of "KEY=VALUE" lines to the socket that
// NOTIFY_SOCKET names. Its few lines are written here rather than taken from libsystemd: the hook
// that ends the program must send STOPPING=1 from a signal handler, through a socket opened
// beforehand and with bytes prepared, which sd_notify (a socket opened for each call) cannot do.
// Windows has no systemd: there it does nothing.
#pragma once

#include <chrono>
#include <memory>
#include <string>

namespace wlctrace::report {

class SystemdNotify {
 public:
  // Opens the socket when NOTIFY_SOCKET is set (a path, or "@name" for an abstract one), and
  // registers STOPPING=1 with the interrupt hook; inert otherwise.
  SystemdNotify();
  ~SystemdNotify();
  SystemdNotify(const SystemdNotify&) = delete;
  SystemdNotify& operator=(const SystemdNotify&) = delete;

  bool active() const;
  // "READY=1", "STATUS=...", "WATCHDOG=1", "STOPPING=1"; a failure is not told (systemd may have
  // gone away).
  void send(const std::string& message);
  // WATCHDOG_USEC, when it is set for this process (WATCHDOG_PID, when set, is its id); 0 when not.
  std::chrono::microseconds watchdog() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace wlctrace::report
