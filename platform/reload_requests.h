// Requests to read a list again while the program runs. On POSIX: a SIGHUP sent by a process (kill
// -HUP, systemd's ExecReload=); a terminal's hang-up still ends the program through the interrupt
// hook, and a SIGHUP the program was started with ignored (nohup) stays ignored. Windows has no
// such request: its waits only time out or stop.
#pragma once

#include <chrono>
#include <memory>

namespace wlctrace {

// One at a time; made after installInterruptHook, whose SIGHUP it takes over and gives back.
class ReloadRequests {
 public:
  ReloadRequests();
  ~ReloadRequests();
  ReloadRequests(const ReloadRequests&) = delete;
  ReloadRequests& operator=(const ReloadRequests&) = delete;

  // Whether a signal can ask for a reload here.
  bool bySignal() const;
  // Waits up to `limit` for a request or stop(); true when one came (several since the last wait
  // count once).
  bool wait(std::chrono::milliseconds limit);
  // Every wait returns at once from now on.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace wlctrace
