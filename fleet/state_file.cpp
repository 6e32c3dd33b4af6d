/*
 * Keeps on disk, one text line per trace, what was started on controllers, so that a later run can
 * pick it up. StateFile::open takes the lock and loads old entries; put and erase change the map
 * in memory, note what they replaced in undo_ and call commit, which writes the whole map and
 * rolls back on failure. mu_ guards the map, the undo records and the versions but is released
 * during disk work, while writing_ holds off other writers. The free functions convert the text,
 * reckon the recording time left and repair local files after an interrupted download.
 */
#include "fleet/state_file.h"

#include <charconv>
#include <limits>

#include "fleet/targets.h"
#include "platform/file.h"
#include "platform/folder.h"
#include "platform/local_time.h"
#include "tracefile/segments.h"

namespace wlctrace {

namespace {

constexpr std::string_view kHeader = "wlctrace-state 2";
constexpr std::string_view kHeaderV1 = "wlctrace-state 1";
constexpr uint64_t kMostBytes = 64u << 20;
// Indexed by TraceEntry::Stage when written and searched when read, so the order must match the
// enum.
const char* const kStages[] = {"sending", "recording", "downloading", "saved"};

// A text field as one word: '%', blanks, control bytes and DEL as %XX.
std::string word(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : s) {
    const auto u = static_cast<unsigned char>(ch);
    // Escaping blanks and line ends keeps an entry on one line that can be split at spaces: "a b"
    // becomes "a%20b". Bytes from 0x80 up pass unchanged.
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
    // Stops from_chars reading past the end: in "ab%4" the '%' is at 2, and 2 + 2 reaches the size
    // of 4.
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
  // from_chars accepts a numeric start, so only the end check refuses "12x".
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

// The newline keeps the two parts apart, so "ab" with "c" and "a" with "bc" give different keys.
std::string keyOf(const std::string& controller, const std::string& remote) {
  return controllerKey(controller) + '\n' + remote;
}

}  // namespace

std::string statePath(const std::string& file) { return file + ".wlctrace-state"; }

// entryOf reads these fields by position, so a change of their order or number needs a new version
// in the header.
std::string stateText(const std::vector<TraceEntry>& entries) {
  std::string text(kHeader);
  text += '\n';
  for (const TraceEntry& e : entries) {
    text += std::string(kStages[e.stage]) + ' ' + std::to_string(e.sent) + ' ' +
            std::to_string(e.monitor_time) + ' ' + std::to_string(e.device) + ' ' +
            std::to_string(e.id) + ' ' + std::to_string(e.length) + ' ' + word(e.boot) + ' ' +
            std::to_string(e.since_boot) + ' ' + word(e.controller) + ' ' + word(e.mac) + ' ' +
            word(e.remote) + ' ' + word(e.local) + ' ' + word(e.address) + '\n';
  }
  return text;
}

namespace {

// One entry's line of a file of `version`; a failure says why.
Result<TraceEntry> entryOf(std::string_view line, int version) {
  const auto w = words(line);
  const size_t fields = version == 1 ? 10 : 13;
  if (w.size() != fields) return Error{std::to_string(fields) + " fields expected"};
  TraceEntry e;
  int stage = -1;
  for (int s = 0; s < 4; ++s) {
    if (w[0] == kStages[s]) stage = s;
  }
  if (stage < 0) return Error{"unknown stage \"" + std::string(w[0]) + "\""};
  e.stage = static_cast<TraceEntry::Stage>(stage);
  if (!number(w[1], &e.sent) || !number(w[2], &e.monitor_time) || !number(w[3], &e.device) ||
      !number(w[4], &e.id) || !number(w[5], &e.length) ||
      (version > 1 && !number(w[7], &e.since_boot))) {
    return Error{"a number expected"};
  }
  // Version 2 puts boot and since_boot before the four names, which moves them from word 6 to word
  // 8, and the address after them as word 12.
  const size_t names = version == 1 ? 6 : 8;
  std::optional<std::string> f[4];
  for (size_t i = 0; i < 4; ++i) {
    f[i] = unword(w[names + i]);
    if (!f[i]) return Error{"a bad %-escape"};
  }
  if (version > 1) {
    auto boot = unword(w[6]);
    auto address = unword(w[12]);
    if (!boot || !address) return Error{"a bad %-escape"};
    e.boot = std::move(*boot);
    e.address = std::move(*address);
  }
  e.controller = *f[0];
  e.mac = *f[1];
  e.remote = *f[2];
  e.local = *f[3];
  // The controller and remote file form the map key and the local file is the one to repair, so
  // none may be empty; mac and address may.
  if (e.controller.empty() || e.remote.empty() || e.local.empty()) {
    return Error{"an empty name"};
  }
  return e;
}

}  // namespace

// A bad entry line costs only itself, but a bad header ends the reading, as the layout of the
// lines below is then unknown.
StateRead readState(std::string_view text) {
  StateRead read;
  if (text.empty()) {
    read.damage.push_back("line 1: the file is empty");
    return read;
  }
  int version = 0;
  size_t n = 0;
  size_t at = 0;
  while (at < text.size()) {
    ++n;
    const std::string where = "line " + std::to_string(n) + ": ";
    const size_t end = text.find('\n', at);
    // stateText ends each line with a newline, so a last line without one is dropped even if it
    // would parse: its final field may be shortened.
    if (end == std::string_view::npos) {
      read.damage.push_back(where + "it has no line end (the file is cut short)");
      break;
    }
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);  // an editor's CR LF
    if (n == 1) {
      version = line == kHeader ? 2 : line == kHeaderV1 ? 1 : 0;
      if (version == 0) {
        read.damage.push_back(where + "not a state file of this program");
        break;
      }
      continue;
    }
    auto e = entryOf(line, version);
    if (!e.ok()) {
      read.damage.push_back(where + e.error().text);
      continue;
    }
    read.entries.push_back(std::move(e).value());
  }
  return read;
}

Result<std::vector<TraceEntry>> parseState(std::string_view text) {
  StateRead read = readState(text);
  if (!read.damage.empty()) return Error{read.damage.front()};
  return std::move(read.entries);
}

int64_t recordingLeft(const TraceEntry& e, const BootInstant& now, int64_t unix_now) {
  if (e.stage != TraceEntry::kSending && e.stage != TraceEntry::kRecording) return 0;
  // Adds the 15 s only where the sum cannot overflow, as the value may come from a damaged file.
  const int64_t whole = e.monitor_time > std::numeric_limits<int64_t>::max() - 15
                            ? std::numeric_limits<int64_t>::max()
                            : e.monitor_time + 15;
  if (whole <= 0) return 0;
  int64_t passed = 0;
  if (!e.boot.empty() && e.boot == now.boot) {
    passed = now.seconds - e.since_boot;
  } else if (now.boot.empty()) {
    passed = unix_now - e.sent;  // no boot clock here: the wall clock, however it was set
  } else {
    return whole;  // another boot, or a file without one: the wall clock may not be right yet
  }
  // A negative span cannot be time that passed, so the whole time is assumed to be left.
  if (passed < 0) return whole;
  // Both ends were read in whole seconds: up to a second less may have passed.
  passed = passed > 0 ? passed - 1 : 0;
  // With a monitor time of 300, whole is 315; 100 s read as passed count as 99, which leaves 216.
  return passed >= whole ? 0 : whole - passed;
}

Result<std::unique_ptr<StateFile>> StateFile::open(const std::string& file, bool* busy,
                                                   std::string* damaged) {
  damaged->clear();
  *busy = false;
  std::unique_ptr<StateFile> state(new StateFile);
  state->path_ = statePath(file);
  auto lock = RunLock::take(state->path_ + ".lock", busy);
  if (!lock.ok() && *busy) {
    return Error{"another run traces into " + file + " (" + state->path_ + ".lock is held)"};
  }
  // After a failure other than busy, lock_ stays null: commit then tries to take the lock before
  // it writes, and the destructor leaves the file alone.
  if (lock.ok()) state->lock_ = std::move(lock).value();
  ReadProblem problem = ReadProblem::kNone;
  const auto text = readRegularFile(state->path_, kMostBytes, &problem);
  std::string why;
  if (!text.ok()) {
    if (problem == ReadProblem::kMissing) return state;
    why = state->path_ + ": " + text.error().text;
  } else {
    StateRead read = readState(text.value());
    state->left_ = std::move(read.entries);
    if (!read.damage.empty()) why = state->path_ + " " + read.damage.front();
    if (read.damage.size() > 1) why += " (and " + std::to_string(read.damage.size() - 1) + " more)";
  }
  // left_ keeps every entry as read, while in the map a later line replaces an earlier one with
  // the same key.
  for (const TraceEntry& e : state->left_) state->entries_[keyOf(e.controller, e.remote)] = e;
  if (why.empty()) return state;
  // Kept for whoever wants to see what went wrong; the next write would replace it.
  const std::string aside = state->path_ + ".bad-" + tracefile::utcStamp(unixNow());
  bool held = false;
  if (auto failure = renameHeld(state->path_, aside, &held)) {
    *damaged = why + " (it could not be set aside: " + failure->text + ")";
  } else {
    *damaged = why + " (set aside as " + aside + ")";
  }
  return state;
}

// The file goes only when no entry is left, no change waits for a write (on_disk_ equals version_)
// and no failure waits for its caller. A failed removal is ignored, as a destructor cannot return
// it.
StateFile::~StateFile() {
  const std::lock_guard<std::mutex> hold(mu_);
  // Only the run that holds the lock may take the file away.
  if (entries_.empty() && lock_ && on_disk_ == version_ && failed_.empty()) {
    (void)removeFile(path_);
  }
}

std::optional<Error> StateFile::put(const std::vector<TraceEntry>& entries) {
  if (entries.empty()) return std::nullopt;
  std::unique_lock<std::mutex> lock(mu_);
  // One version covers the whole batch, so a failed write undoes all of it together.
  ++version_;
  for (const TraceEntry& e : entries) {
    std::string key = keyOf(e.controller, e.remote);
    const auto at = entries_.find(key);
    // Recorded before the map changes, while the old entry is still there to copy.
    undo_.push_back({version_, key,
                     at == entries_.end() ? std::nullopt : std::optional<TraceEntry>(at->second),
                     e});
    entries_[key] = e;
  }
  return commit(lock);
}

std::optional<Error> StateFile::erase(const std::vector<TraceEntry>& entries) {
  std::unique_lock<std::mutex> lock(mu_);
  size_t gone = 0;
  for (const TraceEntry& e : entries) {
    std::string key = keyOf(e.controller, e.remote);
    const auto at = entries_.find(key);
    if (at == entries_.end()) continue;
    // The version rises once, at the first entry found; when none is found, nothing is written.
    if (gone++ == 0) ++version_;
    undo_.push_back({version_, key, at->second, std::nullopt});
    entries_.erase(at);
  }
  if (gone == 0) return std::nullopt;
  return commit(lock);
}

std::optional<std::string> StateFile::leftFor(const std::string& address, const std::string& remote,
                                              const std::string& controller) {
  const std::lock_guard<std::mutex> hold(mu_);
  const std::string mine = controllerKey(controller);
  for (const auto& [key, e] : entries_) {
    // Compares keys, not spellings, so an entry of the caller's own controller is passed over
    // however it was written.
    if (e.address == address && e.remote == remote && controllerKey(e.controller) != mine) {
      return e.controller;
    }
  }
  return std::nullopt;
}

std::vector<std::string> cutBackDownloads(const std::vector<TraceEntry>& entries,
                                          const std::function<bool(const std::string&)>& owned) {
  std::vector<std::string> lines;
  for (const TraceEntry& e : entries) {
    if (e.stage != TraceEntry::kDownloading) continue;
    if (!owned(e.local)) {
      lines.push_back("Not cutting back " + e.local +
                      " after the last run: this run does not own it");
      continue;
    }
    // Both 0 means there was no local file before the download. What is there now is removed only
    // if it is a regular file modified no earlier than `sent`; otherwise it stays and no line is
    // added.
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
// the lock never held while it writes. A write that fails undoes the changes it carried, and each
// change's caller hears of it.
std::optional<Error> StateFile::commit(std::unique_lock<std::mutex>& lock) {
  // The caller waits until a write has carried this version. If changes 4 and 5 come while 3 is
  // being written, the first thread to wake writes both as version 5, and the other finds its
  // change already covered.
  const uint64_t mine = version_;
  while (on_disk_ < mine) {
    if (writing_) {
      written_cv_.wait(lock);
      continue;
    }
    writing_ = true;
    // Taken in the same hold of the mutex as the copy below, so the copy is the map at exactly
    // this version; changes made during the write get higher numbers.
    const uint64_t version = version_;
    std::vector<TraceEntry> now;
    now.reserve(entries_.size());
    for (const auto& [key, e] : entries_) now.push_back(e);
    // A lock removed or replaced under the run is taken again, or this change waits.
    if (lock_ && !lock_->stillHeld()) lock_.reset();
    const bool locked = lock_ != nullptr;
    lock.unlock();
    std::unique_ptr<RunLock> taken;
    std::optional<Error> failure;
    if (!locked) {
      // Taken now, or this change waits: no other run may be writing beside this one.
      bool busy = false;
      auto again = RunLock::take(path_ + ".lock", &busy);
      if (!again.ok()) {
        failure = again.error();  // busy: "another run holds <path>.lock"
      } else {
        taken = std::move(again).value();
      }
    }
    if (!failure) failure = write(now);
    lock.lock();
    // A lock just taken is kept even if the write failed, so the next change need not take it
    // again.
    if (taken) lock_ = std::move(taken);
    writing_ = false;
    // Moves on after a failure too, or the waiting callers would loop and write again; failed_
    // tells them how it went.
    on_disk_ = version;
    // A failed write puts back what is on the disk for what it carried; later changes stay.
    if (failure) {
      // Newest first, so that several changes to one key unwind in turn: after A to B and B to C,
      // C goes back to B and then to A.
      for (size_t u = undo_.size(); u-- > 0;) {
        const Undo& undo = undo_[u];
        if (undo.version > version) continue;
        failed_.emplace(undo.version, *failure);
        const auto at = entries_.find(undo.key);
        const bool untouched =
            undo.after ? at != entries_.end() && at->second == *undo.after : at == entries_.end();
        if (!untouched) continue;  // changed again since: that change decides
        if (undo.before) {
          entries_[undo.key] = *undo.before;
        } else {
          entries_.erase(undo.key);
        }
      }
    }
    // Drops the records this write settled and moves later ones down in their order, which the
    // newest-first walk above relies on.
    size_t kept = 0;
    for (size_t u = 0; u < undo_.size(); ++u) {
      if (undo_[u].version <= version) continue;
      if (kept != u) undo_[kept] = std::move(undo_[u]);
      ++kept;
    }
    undo_.resize(kept);
    written_cv_.notify_all();
  }
  // Each version belongs to one call of put or erase, so its error is taken out once, by that
  // caller.
  if (const auto at = failed_.find(mine); at != failed_.end()) {
    Error error = std::move(at->second);
    failed_.erase(at);
    return error;
  }
  return std::nullopt;
}

// An error before publish returns with the file at path_ untouched. The fixed temporary name works
// because commit lets one thread write at a time.
std::optional<Error> StateFile::write(const std::vector<TraceEntry>& entries) {
  const std::string temporary = path_ + ".tmp";
  (void)removeFile(temporary);  // left by a run that was killed
  auto file = NewFile::create(temporary);
  if (!file.ok()) return file.error();
  if (auto written = file.value()->write(stateText(entries))) return written;
  return file.value()->publish(path_);
}

}  // namespace wlctrace
