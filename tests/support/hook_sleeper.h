// The cycle's sleeper for tests that act between its steps: it waits nothing, and tells the test
// of each trace wait and each pause between iterations.
#pragma once

#include <cstdint>
#include <functional>

#include "app/cycle.h"

namespace wlctrace::testing {

class HookSleeper : public Sleeper {
 public:
  std::function<void(int n)> during_wait;  // the n-th trace wait, from 1
  std::function<void(int n)> between;      // the pause after the n-th iteration
  void sleepSeconds(int64_t) override {
    if (between) between(++pauses_);
  }
  void waitForTrace(int64_t, int64_t) override {
    if (during_wait) during_wait(++waits_);
  }

 private:
  int pauses_ = 0;
  int waits_ = 0;
};

}  // namespace wlctrace::testing
