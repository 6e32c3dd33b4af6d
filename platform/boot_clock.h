// The clock that times a trace across restarts of the program: which boot of the system it is, and
// the seconds since that boot, suspend included (the controller keeps recording while the host
// sleeps). Unlike the wall clock, nobody sets it.
#pragma once

#include <cstdint>
#include <string>

namespace wlctrace {

struct BootInstant {
  std::string boot;     // the system's id of this boot; empty where the system has none (Windows)
  int64_t seconds = 0;  // since that boot; 0 with no boot id
};

BootInstant bootNow();

}  // namespace wlctrace
