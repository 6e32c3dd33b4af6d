// The cycle's only way to wait: whole seconds, real time in the program, recorded in tests.
#pragma once

#include <cstdint>

namespace wlctrace {

class Sleeper {
 public:
  virtual ~Sleeper() = default;
  // Returns after `seconds`; zero or less returns at once.
  virtual void sleepSeconds(int64_t seconds) = 0;
};

class RealSleeper : public Sleeper {
 public:
  void sleepSeconds(int64_t seconds) override;
};

}  // namespace wlctrace
