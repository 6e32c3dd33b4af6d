/*
 * Works on UTF-8 text byte by byte, without decoding it to code points. trim strips white space by
 * asking spaceAtStart about each end, and wellFormedUtf8 walks the text in steps sized by
 * utf8Sequence. unfitForCommand checks a name and returns the reason to refuse it, or nullopt.
 */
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
    // The first range has no lower bound here, so a third byte below 0x80 gets in too; the return
    // below turns it into 0.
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
  // Only a match of exactly n bytes counts. For "a" followed by C2 A0, n = 1 sees a lone A0 and
  // fails, and n = 2 matches.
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
    // Tested before the control characters, which include both, so that a line break gets its own
    // message.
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
    // Compares whole folder names between slashes of either kind: "a/../b" is refused, "a..b"
    // passes. The <= lets an empty last part through, where substr is still valid.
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

// The length of the well-formed UTF-8 sequence at the start of `s`, or of its maximal ill-formed
// part as a negative number (at least 1 byte).
int utf8Sequence(std::string_view s) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  int need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    // The second byte's range narrows for some lead bytes: E0 and F0 raise the minimum to shut out
    // overlong forms, F4 lowers the maximum to stop at U+10FFFF.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return -1;
  }
  for (int i = 1; i <= need; ++i) {
    // The byte that breaks the sequence is not counted. E2 82 41 gives -2, so the 41 is read again
    // as the letter "A".
    if (static_cast<size_t>(i) >= s.size()) return -i;
    const unsigned char lower = i == 1 ? lo : 0x80, upper = i == 1 ? hi : 0xBF;
    if (b(static_cast<size_t>(i)) < lower || b(static_cast<size_t>(i)) > upper) return -i;
  }
  return need + 1;
}

std::string wellFormedUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const int n = utf8Sequence(s);
    if (n < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.substr(0, static_cast<size_t>(n)));
    }
    // n is never 0, so each pass shortens `s` and the loop ends.
    s.remove_prefix(static_cast<size_t>(n < 0 ? -n : n));
  }
  return out;
}

}  // namespace wlctrace
