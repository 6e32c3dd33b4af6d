/*
 * Text written to the stream gathers in a buffer, and each flush turns it into one JSON object on
 * a line. Buffer::emit() remembers the iteration number from a starting message for those that
 * follow, then jsonLine() works out the event from the wording and the client from the file or MAC
 * named. Both depend on the exact message texts, so rewording a message means changing its pattern
 * here too. No lock is taken: one stream must not be written by two threads at once.
 */
#include "report/json_lines.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "base/text.h"
#include "platform/local_time.h"

namespace wlctrace::report {

namespace {

void unicodeEscape(std::string& out, unsigned code) {
  char text[8];
  std::snprintf(text, sizeof text, "\\u%04x", code);
  out += text;
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }

// A file name ends where a name of the controller's flash does: at a blank, a colon, a closing
// parenthesis or the message's end.
bool namesFile(std::string_view message, const std::string& remote) {
  const std::string needle = "flash:/" + remote;
  for (size_t at = message.find(needle); at != std::string_view::npos;
       at = message.find(needle, at + 1)) {
    // With the remote name a.txt, "flash:/a.txt.old" is passed over because a period follows, and
    // the search goes on for a later whole name.
    const size_t end = at + needle.size();
    if (end == message.size() || message[end] == ' ' || message[end] == ':' ||
        message[end] == ')' || message[end] == '\n') {
      return true;
    }
  }
  return false;
}

// Events of one client's trace: with one client they concern it, with several the one they name.
bool clientEvent(std::string_view event) {
  for (const char* e :
       {"trace_command", "trace_command_failed", "download_started", "download_failed",
        "local_failed", "trace_saved", "trace_kept", "trace_skipped", "kept_given_up",
        "delete_started", "delete_failed", "delete_output"}) {
    if (event == e) return true;
  }
  return false;
}

}  // namespace

std::string jsonString(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  while (!s.empty()) {
    // A negative result is the length of an ill-formed part: -2 drops two bytes and writes one
    // U+FFFD.
    const int n = utf8Sequence(s);
    if (n < 0) {
      out += "\xEF\xBF\xBD";
      s.remove_prefix(static_cast<size_t>(-n));
      continue;
    }
    const auto c = static_cast<unsigned char>(s[0]);
    if (n == 1) {
      if (c == '"') {
        out += "\\\"";
      } else if (c == '\\') {
        out += "\\\\";
      } else if (c == '\n') {
        out += "\\n";
      } else if (c == '\r') {
        out += "\\r";
      } else if (c == '\t') {
        out += "\\t";
      } else if (c < 0x20 || c == 0x7F) {
        unicodeEscape(out, c);
      } else {
        out += static_cast<char>(c);
      }
    } else if (n == 2 && c == 0xC2 && static_cast<unsigned char>(s[1]) <= 0x9F) {
      unicodeEscape(out, static_cast<unsigned char>(s[1]));  // C1: U+0080 to U+009F
    } else {
      // JSON needs no escape for other characters beyond ASCII, so their bytes go out unchanged.
      out.append(s.substr(0, static_cast<size_t>(n)));
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
  return out;
}

std::string eventOf(std::string_view m) {
  struct Prefix {
    const char* text;
    const char* event;
  };
  // In order: the first that starts the message wins.
  static const Prefix kPrefixes[] = {
      {"Starting iteration ", "iteration_started"},
      {"Connected to WLC successfully", "connected"},
      {"Failed to connect to WLC: ", "connect_failed"},
      {"Failed to create session for download: ", "download_failed"},
      {"Failed to create session for delete: ", "delete_failed"},
      {"Failed to create session: ", "session_failed"},
      {"Running command: ", "trace_command"},
      {"Command execution failed: ", "trace_command_failed"},
      {"Waiting for ", "trace_wait"},
      {"Failed to reconnect to WLC for file operations: ", "reconnect_failed"},
      {"Skipping file operations for this iteration", "file_phase_skipped"},
      {"Downloading trace file", "download_started"},
      {"Failed to download file: ", "download_failed"},
      {"Failed to download trace file", "download_failed"},
      {"Failed to open local file for append: ", "local_failed"},
      {"Failed to append to local file: ", "local_failed"},
      {"Keeping trace file", "trace_kept"},
      {"Skipping the trace of ", "trace_skipped"},
      {"Giving up the trace ", "kept_given_up"},
      {"Deleting trace file", "delete_started"},
      {"Failed to delete file: ", "delete_failed"},
      {"Delete output", "delete_output"},
      {"Segment ", "segment_not_compressed"},
      {"Could not remove an old segment: ", "segment_not_removed"},
  };
  for (const Prefix& p : kPrefixes) {
    if (startsWith(m, p.text)) return p.event;
  }
  // From here the start alone does not decide. "Waiting 30 seconds before retry..." gets this far
  // because the table's entry asks for "Waiting for ".
  if (startsWith(m, "Waiting ") && m.ends_with(" seconds before retry...")) return "retry_pause";
  if (startsWith(m, "Iteration ") && m.find(" done.") != std::string_view::npos) {
    return "iteration_done";
  }
  if (startsWith(m, "Trace file ")) {
    if (m.find(" downloaded and appended") != std::string_view::npos) return "trace_saved";
    if (m.ends_with(" kept on WLC: not saved by the end of the run")) return "trace_kept";
    if (m.find(" stays whole until after the next trace:") != std::string_view::npos) {
      return "segment_not_closed";
    }
  }
  return "message";
}

// Fields that do not apply are left out, not written empty. With no controller and iteration 3,
// what follows the time is "iteration":3,"event":"connected","message":"Connected to WLC
// successfully".
std::string jsonLine(const std::string& time, const JsonSource& source, int64_t iteration,
                     std::string_view message) {
  const std::string event = eventOf(message);
  std::string line = "{\"time\":\"" + jsonString(time) + "\"";
  if (!source.controller.empty())
    line += ",\"controller\":\"" + jsonString(source.controller) + "\"";
  if (clientEvent(event)) {
    // A single client is taken without looking at the text. With several, the first one whose file
    // is named wins, or whose typed MAC opens a skip message; with no match the object has no
    // "mac".
    const JsonClient* client = source.clients.size() == 1 ? &source.clients[0] : nullptr;
    for (const JsonClient& c : source.clients) {
      if (client != nullptr) break;
      if (namesFile(message, c.remote) ||
          startsWith(message, "Skipping the trace of " + c.typed + ":")) {
        client = &c;
      }
    }
    if (client != nullptr) line += ",\"mac\":\"" + jsonString(client->label) + "\"";
  }
  if (iteration > 0) line += ",\"iteration\":" + std::to_string(iteration);
  // The event needs no escaping, as eventOf() returns only its own plain names.
  line += ",\"event\":\"" + event + "\",\"message\":\"" + jsonString(message) + "\"}";
  return line;
}

JsonLines::JsonLines(std::function<void(const std::string&)> write, JsonSource source,
                     std::function<std::string()> now)
    : std::ostream(nullptr), buffer_(std::move(write), std::move(source), std::move(now)) {
  // The base is built before buffer_ and so starts with none; rdbuf() attaches it and clears the
  // badbit that a null buffer sets.
  rdbuf(&buffer_);
}

// What was never flushed goes out now, so the write function must still be usable when the stream
// is destroyed.
JsonLines::~JsonLines() { buffer_.emit(); }

void JsonLines::Buffer::emit() {
  // A second flush in a row writes nothing. A lone line end is not empty, though, and gives an
  // object with an empty message.
  if (pending_.empty()) return;
  std::string_view message(pending_);
  if (message.ends_with('\n')) message.remove_suffix(1);
  constexpr std::string_view kStarting = "Starting iteration ";
  if (message.starts_with(kStarting)) {
    // strtoll stops at the first character that is no digit: "Starting iteration 7 of 9" sets 7,
    // and this message already carries it.
    iteration_ = std::strtoll(std::string(message.substr(kStarting.size())).c_str(), nullptr, 10);
  }
  const std::string time = now_ ? now_() : localTimeStamp(std::chrono::system_clock::now());
  write_(jsonLine(time, source_, iteration_, message) + "\n");
  pending_.clear();
}

// The buffer sets no put area, so single characters arrive here and longer pieces in xsputn();
// both only collect, and nothing is written before a flush.
int JsonLines::Buffer::overflow(int c) {
  if (c != traits_type::eof()) pending_.push_back(static_cast<char>(c));
  return traits_type::not_eof(c);
}

std::streamsize JsonLines::Buffer::xsputn(const char* s, std::streamsize n) {
  pending_.append(s, static_cast<size_t>(n));
  return n;
}

// std::flush and std::endl end up here, which makes them the end of a message; 0 reports success.
int JsonLines::Buffer::sync() {
  emit();
  return 0;
}

}  // namespace wlctrace::report
