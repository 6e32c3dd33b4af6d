#include "base/text.h"

#include <algorithm>

namespace wlctrace {

size_t spaceAtStart(std::string_view s) {
  if (s.empty()) return 0;
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (c == 0xC2 && s.size() >= 2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (s.size() >= 3) {
    if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
    if (c == 0xE2 && b(1) == 0x80 &&
        (b(2) <= 0x8A || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF)) {
      return b(2) >= 0x80 ? 3 : 0;  // U+2000..200A, U+2028, U+2029, U+202F
    }
    if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
    if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  }
  return 0;
}

namespace {

// Length of the White_Space character that ends `s`, or 0.
size_t spaceAtEnd(std::string_view s) {
  for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    if (spaceAtStart(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

}  // namespace

std::string trim(std::string_view text) {
  while (size_t n = spaceAtStart(text)) text.remove_prefix(n);
  while (size_t n = spaceAtEnd(text)) text.remove_suffix(n);
  return std::string(text);
}

std::optional<std::string> unfitForCommand(std::string_view name, bool path) {
  for (size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c == '\n' || c == '\r') return std::string("it holds a line break");
    // C1 controls: U+0080 to U+009F in UTF-8.
    const bool c1 = c == 0xC2 && i + 1 < name.size() &&
                    static_cast<unsigned char>(name[i + 1]) <= 0x9F &&
                    static_cast<unsigned char>(name[i + 1]) >= 0x80;
    if (c < 0x20 || c == 0x7F || c1) return std::string("it holds a control character");
    if (c == '|')
      return std::string("it holds '|', which the controller reads as an output filter");
  }
  if (path) {
    for (size_t start = 0; start <= name.size();) {
      const size_t end = std::min(name.find_first_of("/\\", start), name.size());
      if (name.substr(start, end - start) == "..") {
        return std::string("a \"..\" folder in it would leave flash:/");
      }
      start = end + 1;
    }
  }
  return std::nullopt;
}

}  // namespace wlctrace
