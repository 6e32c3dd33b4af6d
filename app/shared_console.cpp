/*
 * Collects each stream's text and sends it to the console in whole lines. Every PrefixedLines
 * fills a buffer of its own, so streams on different threads meet only in writeLine, which holds
 * the lock for one write and its flush.
 */
#include "app/shared_console.h"

namespace wlctrace {

void SharedConsole::writeLine(const std::string& lines) {
  const std::lock_guard<std::mutex> hold(lock_);
  out_.write(lines.data(), static_cast<std::streamsize>(lines.size()));
  out_.flush();
}

PrefixedLines::PrefixedLines(SharedConsole& console, std::string prefix)
    : std::ostream(nullptr), buffer_(console, std::move(prefix)) {
  // The base is built before buffer_, so it starts with no buffer; setting one here also clears
  // the bad state that left.
  rdbuf(&buffer_);
}

PrefixedLines::~PrefixedLines() { buffer_.flushPartial(); }

void PrefixedLines::Buffer::flushPartial() {
  if (line_.empty()) return;
  console_.writeLine(prefix_ + line_ + '\n');
  line_.clear();
}

int PrefixedLines::Buffer::overflow(int c) {
  if (c == traits_type::eof()) return traits_type::not_eof(c);
  const char ch = static_cast<char>(c);
  xsputn(&ch, 1);
  return c;
}

std::streamsize PrefixedLines::Buffer::xsputn(const char* s, std::streamsize n) {
  // The whole lines of one write go out together.
  std::string_view bytes(s, static_cast<size_t>(n));
  std::string whole;
  // With prefix "p: ", writing "ab\ncd" sends "p: ab\n" and keeps "cd" in line_ for the next
  // write.
  while (!bytes.empty()) {
    const size_t end = bytes.find('\n');
    if (end == std::string_view::npos) {
      line_.append(bytes);
      break;
    }
    whole.append(prefix_).append(line_).append(bytes.substr(0, end + 1));
    line_.clear();
    bytes.remove_prefix(end + 1);
  }
  if (!whole.empty()) console_.writeLine(whole);
  return n;
}

}  // namespace wlctrace
