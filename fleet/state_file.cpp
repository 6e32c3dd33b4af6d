#include "fleet/state_file.h"

#include <charconv>

#include "fleet/targets.h"
#include "platform/file.h"
#include "platform/folder.h"

namespace wlctrace {

namespace {

constexpr std::string_view kHeader = "wlctrace-state 1";
constexpr uint64_t kMostBytes = 64u << 20;
const char* const kStages[] = {"sending", "recording", "downloading", "saved"};

// A text field as one word: '%', blanks, control bytes and DEL as %XX.
std::string word(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : s) {
    const auto u = static_cast<unsigned char>(ch);
    if (u <= 0x20 || u == 0x7F || ch == '%') {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    } else {
      out += ch;
    }
  }
  return out.empty() ? "%" : out;  // a lone '%' stands for an empty field
}

std::optional<std::string> unword(std::string_view w) {
  if (w == "%") return std::string();
  std::string out;
  for (size_t i = 0; i < w.size(); ++i) {
    if (w[i] != '%') {
      out += w[i];
      continue;
    }
    if (i + 2 >= w.size()) return std::nullopt;
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(w.data() + i + 1, w.data() + i + 3, value, 16);
    if (ec != std::errc() || end != w.data() + i + 3) return std::nullopt;
    out += static_cast<char>(value);
    i += 2;
  }
  return out;
}

template <typename T>
bool number(std::string_view w, T* value) {
  const auto [end, ec] = std::from_chars(w.data(), w.data() + w.size(), *value);
  return ec == std::errc() && end == w.data() + w.size();
}

std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    const size_t end = std::min(line.find(' ', i), line.size());
    out.push_back(line.substr(i, end - i));
    i = end + 1;
  }
  return out;
}

std::string keyOf(const std::string& controller, const std::string& remote) {
  return controllerKey(controller) + '\n' + remote;
}

}  // namespace

std::string statePath(const std::string& file) { return file + ".wlctrace-state"; }

std::string stateText(const std::vector<TraceEntry>& entries) {
  std::string text(kHeader);
  text += '\n';
  for (const TraceEntry& e : entries) {
    text += std::string(kStages[e.stage]) + ' ' + std::to_string(e.sent) + ' ' +
            std::to_string(e.monitor_time) + ' ' + std::to_string(e.device) + ' ' +
            std::to_string(e.id) + ' ' + std::to_string(e.length) + ' ' + word(e.controller) + ' ' +
            word(e.mac) + ' ' + word(e.remote) + ' ' + word(e.local) + '\n';
  }
  return text;
}

Result<std::vector<TraceEntry>> parseState(std::string_view text) {
  std::vector<TraceEntry> entries;
  size_t n = 0;
  size_t at = 0;
  while (at < text.size()) {
    ++n;
    const size_t end = text.find('\n', at);
    if (end == std::string_view::npos) {
      return Error{"line " + std::to_string(n) + ": it has no line end (the file is cut short)"};
    }
    const std::string_view line = text.substr(at, end - at);
    at = end + 1;
    const std::string where = "line " + std::to_string(n) + ": ";
    if (n == 1) {
      if (line != kHeader) return Error{where + "not a state file of this program"};
      continue;
    }
    const auto w = words(line);
    if (w.size() != 10) return Error{where + "10 fields expected"};
    TraceEntry e;
    int stage = -1;
    for (int s = 0; s < 4; ++s) {
      if (w[0] == kStages[s]) stage = s;
    }
    if (stage < 0) return Error{where + "unknown stage \"" + std::string(w[0]) + "\""};
    e.stage = static_cast<TraceEntry::Stage>(stage);
    if (!number(w[1], &e.sent) || !number(w[2], &e.monitor_time) || !number(w[3], &e.device) ||
        !number(w[4], &e.id) || !number(w[5], &e.length)) {
      return Error{where + "a number expected"};
    }
    std::optional<std::string> f[4];
    for (int i = 0; i < 4; ++i) {
      f[i] = unword(w[6 + i]);
      if (!f[i]) return Error{where + "a bad %-escape"};
    }
    e.controller = *f[0];
    e.mac = *f[1];
    e.remote = *f[2];
    e.local = *f[3];
    if (e.controller.empty() || e.remote.empty() || e.local.empty()) {
      return Error{where + "an empty name"};
    }
    entries.push_back(std::move(e));
  }
  if (n == 0) return Error{"line 1: the file is empty"};
  return entries;
}

Result<std::unique_ptr<StateFile>> StateFile::open(const std::string& file, bool* busy,
                                                   std::string* ignored) {
  ignored->clear();
  std::unique_ptr<StateFile> state(new StateFile);
  state->path_ = statePath(file);
  auto lock = RunLock::take(state->path_ + ".lock", busy);
  if (!lock.ok()) return lock.error();
  state->lock_ = std::move(lock).value();
  ReadProblem problem = ReadProblem::kNone;
  const auto text = readRegularFile(state->path_, kMostBytes, &problem);
  if (!text.ok()) {
    if (problem != ReadProblem::kMissing) *ignored = state->path_ + ": " + text.error().text;
    return state;
  }
  auto entries = parseState(text.value());
  if (!entries.ok()) {
    *ignored = state->path_ + " " + entries.error().text;
    return state;
  }
  state->left_ = std::move(entries).value();
  for (const TraceEntry& e : state->left_) state->entries_[keyOf(e.controller, e.remote)] = e;
  return state;
}

StateFile::~StateFile() {
  const std::lock_guard<std::mutex> hold(mu_);
  if (entries_.empty()) (void)removeFile(path_);
}

std::optional<Error> StateFile::put(const std::vector<TraceEntry>& entries) {
  if (entries.empty()) return std::nullopt;
  std::unique_lock<std::mutex> lock(mu_);
  for (const TraceEntry& e : entries) entries_[keyOf(e.controller, e.remote)] = e;
  ++version_;
  return commit(lock);
}

std::optional<Error> StateFile::erase(const std::vector<TraceEntry>& entries) {
  std::unique_lock<std::mutex> lock(mu_);
  size_t gone = 0;
  for (const TraceEntry& e : entries) gone += entries_.erase(keyOf(e.controller, e.remote));
  if (gone == 0) return std::nullopt;
  ++version_;
  return commit(lock);
}

std::vector<std::string> cutBackDownloads(const std::vector<TraceEntry>& entries) {
  std::vector<std::string> lines;
  for (const TraceEntry& e : entries) {
    if (e.stage != TraceEntry::kDownloading) continue;
    if (e.device == 0 && e.id == 0) {
      const auto facts = fileFacts(e.local);
      if (!facts.ok() || facts.value().kind != FileKind::kRegular ||
          facts.value().modified < e.sent) {
        continue;
      }
      if (auto failure = removeFile(e.local)) {
        lines.push_back("Could not remove " + e.local + " after the last run: " + failure->text);
      } else {
        lines.push_back("Removed " + e.local +
                        ": the last run ended while it appended its first trace there");
      }
      continue;
    }
    FileFacts was;
    was.device = e.device;
    was.id = e.id;
    const auto cut = cutBackTo(e.local, was, e.length);
    if (!cut.ok()) {
      lines.push_back("Could not cut back " + e.local + " after the last run: " + cut.error().text);
    } else if (cut.value()) {
      lines.push_back("Cut " + e.local + " back to " + std::to_string(e.length) +
                      " bytes: the last run ended while it appended a trace there");
    }
  }
  return lines;
}

// The changes made while a write is under way go together in the next one: one writer at a time,
// the lock never held while it writes.
std::optional<Error> StateFile::commit(std::unique_lock<std::mutex>& lock) {
  const uint64_t mine = version_;
  while (on_disk_ < mine) {
    if (writing_) {
      written_cv_.wait(lock);
      continue;
    }
    writing_ = true;
    const uint64_t version = version_;
    std::vector<TraceEntry> now;
    now.reserve(entries_.size());
    for (const auto& [key, e] : entries_) now.push_back(e);
    lock.unlock();
    const std::string temporary = path_ + ".tmp";
    (void)removeFile(temporary);  // left by a run that was killed
    std::optional<Error> failure;
    auto file = NewFile::create(temporary);
    if (!file.ok()) {
      failure = file.error();
    } else if (auto written = file.value()->write(stateText(now))) {
      failure = written;
    } else {
      failure = file.value()->publish(path_);
    }
    file = Error{};  // the file made and not published goes now, before the next write
    lock.lock();
    writing_ = false;
    on_disk_ = version;
    last_failure_ = failure;
    written_cv_.notify_all();
    if (failure) return failure;
  }
  return last_failure_;
}

}  // namespace wlctrace
