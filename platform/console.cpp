#include "platform/console.h"

namespace wlctrace {

void eraseLastCharacter(std::string& bytes) {
  // Continuation bytes (10xxxxxx) go with the lead byte before them.
  while (!bytes.empty() && (static_cast<unsigned char>(bytes.back()) & 0xC0) == 0x80) {
    bytes.pop_back();
  }
  if (!bytes.empty()) bytes.pop_back();
}

}  // namespace wlctrace
