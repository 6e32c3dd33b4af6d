// libFuzzer target: the six prompts' reading and parsing fed arbitrary bytes as standard input.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <sstream>

#include "app/prompts.h"

namespace {

bool hasSpaceAtAnEnd(const std::string& s) {
  // Trimming is idempotent: a trimmed value trims to itself.
  return wlctrace::trim(s) != s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int fd = memfd_create("stdin", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (size > 0 && write(fd, data, size) != static_cast<ssize_t>(size)) std::abort();
  lseek(fd, 0, SEEK_SET);

  wlctrace::InputReader in(fd);
  std::ostringstream out;
  const wlctrace::OperatorAnswers p =
      wlctrace::runPrompts(in, out, [] { return std::string(); }).value();
  close(fd);

  for (const std::string* v : {&p.wlcHost, &p.user, &p.password, &p.mac, &p.filename}) {
    if (hasSpaceAtAnEnd(*v) || v->find('\n') != std::string::npos) std::abort();
  }
  if (!p.password.empty()) std::abort();  // no terminal: the password read takes nothing
  // Four line answers can hold no more bytes than the input.
  if (p.wlcHost.size() + p.user.size() + p.mac.size() + p.filename.size() > size) std::abort();
  return 0;
}
