// Runs the operator prompts alone and prints the six values, bytes outside printable ASCII as \xNN.
#include <cstdio>
#include <iostream>

#include "app/prompts.h"

namespace {
std::string shown(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out;
}
}  // namespace

int main() {
  wlctrace::InputReader in(0);
  const wlctrace::OperatorAnswers p =
      wlctrace::runPrompts(in, std::cout, wlctrace::readPassword).value();
  std::cout << "\n[host=" << shown(p.wlcHost) << "][user=" << shown(p.user)
            << "][password=" << shown(p.password) << "][mac=" << shown(p.mac)
            << "][file=" << shown(p.filename) << "][monitor=" << p.monitorTime << "]\n"
            << std::flush;
  return 0;
}
