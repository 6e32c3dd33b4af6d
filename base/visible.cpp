#include "base/visible.h"

#include <cstdio>

#include "base/text.h"

namespace wlctrace {

namespace {

void appendEscape(std::string& out, const char* format, unsigned value) {
  char buf[8];
  std::snprintf(buf, sizeof buf, format, value);
  out += buf;
}

// The code point of a well-formed sequence of 2 or 3 bytes.
unsigned codePoint(std::string_view s) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]) & 0x3Fu; };
  if (s.size() == 2) return (static_cast<unsigned char>(s[0]) & 0x1Fu) << 6 | b(1);
  return (static_cast<unsigned char>(s[0]) & 0x0Fu) << 12 | b(1) << 6 | b(2);
}

// C1 controls, and the bidirectional embeddings, overrides (U+202A to U+202E) and isolates
// (U+2066 to U+2069).
bool actsOnTheLine(unsigned cp) {
  return (cp >= 0x80 && cp <= 0x9F) || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

}  // namespace

std::string visible(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const auto c = static_cast<unsigned char>(bytes[0]);
    const int n = utf8Sequence(bytes);
    if (n < 0) {
      for (int i = 0; i < -n; ++i) {
        appendEscape(out, "\\x%02x", static_cast<unsigned char>(bytes[static_cast<size_t>(i)]));
      }
      bytes.remove_prefix(static_cast<size_t>(-n));
      continue;
    }
    const std::string_view seq = bytes.substr(0, static_cast<size_t>(n));
    bytes.remove_prefix(seq.size());
    if (c == '\r') {
      if (!bytes.empty() && bytes[0] == '\n') {
        out += "\r\n";
        bytes.remove_prefix(1);
      } else {
        out += "\\r";
      }
    } else if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7F) {
      appendEscape(out, "\\x%02x", c);
    } else if (seq.size() > 1 && seq.size() < 4 && actsOnTheLine(codePoint(seq))) {
      appendEscape(out, "\\u%04x", codePoint(seq));
    } else {
      out.append(seq);
    }
  }
  return out;
}

}  // namespace wlctrace
