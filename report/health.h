// What the run tells systemd while it runs (Type=notify): READY=1 once every cycle has started,
// STATUS= the status summary (at most every 10 s, when it changed), WATCHDOG=1 every half of
// WATCHDOG_USEC while no cycle is hung, and STOPPING=1 on the way out. A cycle is live while its
// thread waits in its event loop (on the network, the clock, a slow reader: hours are fine) or has
// left that wait for less than the hung limit; away from it for longer (a deadlock, a write that
// never returns), it is hung, the watchdog goes quiet and systemd restarts the program.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "controller/event_loop.h"
#include "report/systemd_notify.h"

namespace wlctrace::report {

// The run's cycles' heartbeats. Thread-safe.
class Liveness {
 public:
  // A cycle's heartbeat, counted while this lives.
  class Member {
   public:
    Member(Liveness* liveness, const controller::Heartbeat& heartbeat);
    ~Member();
    Member(const Member&) = delete;
    Member& operator=(const Member&) = delete;

   private:
    Liveness* liveness_;
    const controller::Heartbeat* heartbeat_;
  };
  // Whether some cycle has stayed away from its wait for longer than `limit`.
  bool hung(std::chrono::milliseconds limit) const;

 private:
  mutable std::mutex mu_;
  std::multiset<const controller::Heartbeat*> beats_;
};

class Health {
 public:
  static constexpr std::chrono::minutes kHungAfter{10};
  // `summary`: the status line's longest form, or empty.
  Health(SystemdNotify& notify, const Liveness& liveness, std::function<std::string()> summary,
         std::chrono::milliseconds hung_after = kHungAfter);
  ~Health();  // STOPPING=1
  Health(const Health&) = delete;
  Health& operator=(const Health&) = delete;
  // READY=1; then, when `notify` is active, a thread of its own sends the status and the watchdog.
  void ready();

 private:
  void run();
  SystemdNotify& notify_;
  const Liveness& liveness_;
  const std::function<std::string()> summary_;
  const std::chrono::milliseconds hung_after_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace wlctrace::report
