#include "tracefile/rotation.h"

#include <algorithm>
#include <chrono>

#include "base/print.h"
#include "platform/file_os.h"
#include "platform/folder.h"
#include "platform/local_time.h"
#include "platform/owner_lock.h"
#include "tracefile/compress.h"
#include "tracefile/segments.h"

namespace wlctrace::tracefile {

namespace {

// The option that makes a trace file rotate, for a refusal's line.
const char* rotationOption(const RotationOptions& o) {
  // With both options given, the size one is named; the caller has checked that one of them is
  // set.
  return o.size ? "--rotate-size" : "--rotate-interval";
}

}  // namespace

struct Rotation::Segment {
  size_t live = 0;  // of lives_
  SegmentId id;
  std::vector<std::string> files;  // paths: the plain one, the compressed one, or both
  uint64_t bytes = 0;
  // Oldest first: by time, then by the number in the name, then by trace file, so that segments of
  // the same second still have a fixed order.
  bool operator<(const Segment& o) const { return id < o.id || (!(o.id < id) && live < o.live); }
};

std::optional<std::string> unfitForRotation(const RotationOptions& options,
                                            const std::string& live) {
  if (!options.rotates()) return std::nullopt;
  const auto facts = fileFacts(live);
  if (!facts.ok()) return std::string(rotationOption(options)) + ": " + facts.error().text;
  const char* why = nullptr;
  switch (facts.value().kind) {
    // A missing file is fit: closeLive() finds nothing to close in it.
    case FileKind::kMissing:
    case FileKind::kRegular:
      return std::nullopt;
    case FileKind::kFifo:
      why = "is a FIFO";
      break;
    case FileKind::kDevice:
      why = "is a device";
      break;
    case FileKind::kLink:
      why = "is a symbolic link";
      break;
    case FileKind::kFolder:
      why = "is a directory";
      break;
    case FileKind::kOther:
      why = "is not a regular file";
      break;
  }
  return std::string(rotationOption(options)) + ": " + live + " " + why +
         ", and only a regular file is cut into segments";
}

Rotation::Rotation(RotationOptions options, std::vector<std::string> lives)
    : options_(std::move(options)), lives_(std::move(lives)) {
  for (const std::string& l : lives_) state_[l];
  if (options_.min_free) room_.emplace(*options_.min_free, options_.min_free_text);
  if (options_.compress) {
    compressor_ = std::thread([this] {
      lowerThreadPriority();
      compressAll();
    });
  }
}

// Destroying a joinable std::thread would end the process, so the thread is joined here. No stream
// is given, so lines still in told_ go unprinted.
Rotation::~Rotation() { finish(); }

std::vector<std::string> Rotation::lives() const {
  const std::lock_guard<std::mutex> hold(lives_mu_);
  return lives_;
}

Rotation::Live& Rotation::liveOf(const std::string& live) {
  const std::lock_guard<std::mutex> hold(lives_mu_);
  // The reference is used after the lock is released, which holds because no entry is ever erased.
  return state_[live];
}

void Rotation::addLive(const std::string& live) {
  const std::lock_guard<std::mutex> hold(lives_mu_);
  // A name must not enter lives_ twice: its index there is what tells the trace files apart in a
  // listing.
  if (state_.count(live) != 0) return;
  lives_.push_back(live);
  state_[live];
}

std::vector<Rotation::Segment> Rotation::segments() {
  // By trace file and time: the plain file and its compressed copy are one segment.
  std::map<std::pair<size_t, SegmentId>, Segment> by;
  for (SegmentFile& f : segmentFiles(lives())) {
    if (f.part) continue;
    SegmentId key = f.id;
    // SegmentId's order ignores gz, so both files meet in one entry either way; clearing it keeps
    // the id from describing just one of them.
    key.gz = false;
    Segment& s = by[{f.live, key}];
    s.live = f.live;
    s.id = key;
    s.files.push_back(std::move(f.path));
    s.bytes += f.size;
  }
  std::vector<Segment> found;
  for (auto& [key, s] : by) found.push_back(std::move(s));
  // The map is ordered by trace file first, but max-total and min-free take the oldest segment of
  // all trace files.
  std::sort(found.begin(), found.end());
  return found;
}

bool Rotation::removeSegment(const Segment& s, const char* reason,
                             std::vector<std::string>& lines) {
  bool all = true;
  for (const std::string& f : s.files) {
    // A name that another run writes is no segment of this run's, whatever it looks like.
    if (OwnerLock::heldElsewhere(f)) {
      all = false;
      continue;
    }
    if (auto failure = removeFile(f)) {
      lines.push_back("Could not remove an old segment: " + failure->text);
      all = false;
      continue;
    }
    lines.push_back("Removed segment " + f + " (" + reason + ")");
    // Called once per file, so twice for a segment that had both, and on the thread that prunes,
    // which may be the compression thread.
    if (on_removed_) on_removed_(reason);
  }
  return all;
}

std::vector<std::string> Rotation::prune() {
  std::vector<std::string> lines;
  if (!options_.keep && !options_.max_total) return lines;
  std::vector<Segment> all = segments();  // oldest first
  enum : char { kStays, kKeep, kMaxTotal };
  std::vector<char> gone(all.size(), kStays);
  if (options_.keep) {
    std::map<size_t, int64_t> count;
    // Counted from the newest back, for each trace file apart: with keep 2 and three segments, the
    // oldest is counted third and goes.
    for (size_t i = all.size(); i-- > 0;) {
      if (++count[all[i].live] > *options_.keep) gone[i] = kKeep;
    }
  }
  if (options_.max_total) {
    uint64_t total = 0;
    for (size_t i = 0; i < all.size(); ++i) {
      if (!gone[i]) total += all[i].bytes;
    }
    // Only what keep leaves is in the total. With sizes 40, 30, 50 (oldest first) and a limit of
    // 90, the total of 120 is too much; the first goes, 80 fits and the loop ends.
    for (size_t i = 0; i < all.size() && total > *options_.max_total; ++i) {
      if (gone[i]) continue;
      gone[i] = kMaxTotal;
      total -= all[i].bytes;
    }
  }
  for (size_t i = 0; i < all.size(); ++i) {
    if (gone[i]) removeSegment(all[i], gone[i] == kKeep ? "keep" : "max-total", lines);
  }
  return lines;
}

void Rotation::say(std::vector<std::string> lines, std::ostream* out) {
  {
    const std::lock_guard<std::mutex> hold(mu_);
    if (out == nullptr) {
      told_.insert(told_.end(), lines.begin(), lines.end());
      return;
    }
    // The waiting lines come before the caller's own. Printing follows after mu_ is released, so a
    // slow stream does not hold up the queue.
    lines.insert(lines.begin(), told_.begin(), told_.end());
    told_.clear();
  }
  for (const std::string& l : lines) printLine(*out, l);
}

void Rotation::closeLive(const std::string& live, int64_t first, std::ostream& out) {
  const auto facts = fileFacts(live);
  if (facts.ok() && (facts.value().kind == FileKind::kMissing || facts.value().size == 0)) {
    liveOf(live).first.reset();  // nothing in it to close
    return;
  }
  // A name that no segment, plain or compressed, has yet.
  std::string name;
  for (int n = 0;; ++n) {
    name = segmentName(live, first, n);
    const auto plain = fileFacts(name);
    const auto gz = fileFacts(name + ".gz");
    // A name is free only when both lookups worked and found nothing: a plain segment beside a
    // foreign .gz of its name would later be compressed onto that file. The first try has no
    // number, the next ones end in -1, -2 and so on.
    if (plain.ok() && gz.ok() && plain.value().kind == FileKind::kMissing &&
        gz.value().kind == FileKind::kMissing) {
      break;
    }
    if (n >= 1000) {
      printWithCause(out, "Trace file " + live + " stays whole until after the next trace:",
                     "every segment name of its time is taken");
      return;
    }
  }
  bool busy = false;
  // On failure `first` stays set, so a later trace tries again under the same time.
  if (auto failure = renameHeld(live, name, &busy)) {
    printWithCause(
        out, "Trace file " + live + " stays whole until after the next trace:", failure->text);
    return;
  }
  // The next saved() sets it anew, to the time of the trace that begins the next file.
  liveOf(live).first.reset();
  if (options_.compress) {
    {
      const std::lock_guard<std::mutex> hold(mu_);
      queue_.push_back(name);
    }
    wake_.notify_one();
  }
  say(prune(), &out);
}

void Rotation::start(std::ostream& out) {
  std::vector<std::string> lines;
  // What an interrupted compression left goes before any compression starts: it would meet it.
  for (const SegmentFile& f : segmentFiles(lives())) {
    if (!f.part) continue;
    if (auto failure = removeFile(f.path)) {
      lines.push_back("Could not remove an old segment: " + failure->text);
    }
  }
  for (const Segment& s : segments()) {
    // A compression that ended before its plain file went: the compressed one is whole.
    const bool compressed = std::any_of(s.files.begin(), s.files.end(), [](const std::string& f) {
      return f.size() > 3 && f.ends_with(".gz");
    });
    for (const std::string& f : s.files) {
      const bool plain = !f.ends_with(".gz");
      if (plain && compressed) {
        if (auto failure = removeFile(f)) {
          lines.push_back("Could not remove an old segment: " + failure->text);
        }
      } else if (plain && options_.compress) {
        const std::lock_guard<std::mutex> hold(mu_);
        queue_.push_back(f);
      }
    }
  }
  wake_.notify_one();
  say(std::move(lines), &out);
  const int64_t now = unixNow();
  for (const std::string& live : lives()) {
    const auto facts = fileFacts(live);
    if (!facts.ok() || facts.value().kind != FileKind::kRegular || facts.value().size == 0)
      continue;
    // A live file from an earlier run: its first trace's time is not known; its last one's is.
    const int64_t modified = facts.value().modified;
    const bool full = options_.size && facts.value().size >= *options_.size;
    // With an interval of 1h, a file last written at 09:50 local time is old at 10:05: its slot is
    // 9, the present one 10.
    const bool old = options_.interval && intervalIndex(now, *options_.interval) >
                                              intervalIndex(modified, *options_.interval);
    if (!options_.rotates()) continue;
    liveOf(live).first = modified;  // the name it gets, even when it cannot be closed now
    if (full || old) closeLive(live, modified, out);
  }
  say(prune(), &out);
}

std::vector<char> Rotation::reserveRoom(const std::vector<std::string>& locals, std::ostream& out) {
  say({}, &out);
  std::vector<char> room(locals.size(), 1);
  if (!room_) return room;
  std::vector<std::string> lines;
  // The oldest go first, until there is room; a segment that cannot be removed ends the removals.
  std::optional<std::vector<Segment>> all;
  size_t next = 0;
  bool removing = true;
  for (size_t i = 0; i < locals.size(); ++i) {
    const DiskRoom::Want want{locals[i], locals[i], room_->expected(locals[i])};
    while (!room_->reserve(want)) {
      if (!all) all = segments();
      if (!removing || next >= all->size() || !removeSegment((*all)[next++], "min-free", lines)) {
        removing = false;
        room[i] = 0;
        break;
      }
    }
  }
  say(std::move(lines), &out);
  return room;
}

void Rotation::beforeTrace(const std::string& live, int64_t utc, std::ostream& out) {
  say({}, &out);
  std::unique_lock<std::mutex> lock(lives_mu_);
  auto it = state_.find(live);
  const bool known = it != state_.end();
  // Released before closeLive(), which takes lives_mu_ again through liveOf() and would deadlock
  // on this non-recursive mutex. The iterator stays valid, since inserting into a std::map moves
  // no entry.
  lock.unlock();
  if (!known || !options_.interval || !it->second.first) return;
  // Only a later interval closes the file; a clock set back leaves it open. With 1h, a first trace
  // at 10:59:50 and this one at 11:00:05 fall in slots 10 and 11, so the file is closed before the
  // append.
  if (intervalIndex(utc, *options_.interval) >
      intervalIndex(*it->second.first, *options_.interval)) {
    closeLive(live, *it->second.first, out);
  }
}

void Rotation::saved(const std::string& live, int64_t utc, std::ostream& out) {
  std::unique_lock<std::mutex> lock(lives_mu_);
  auto it = state_.find(live);
  const bool known = it != state_.end();
  lock.unlock();
  if (!known || !options_.rotates()) return;
  // Set by the first trace only, as the segment is named by it and its interval is counted from
  // it.
  if (!it->second.first) it->second.first = utc;
  if (!options_.size) return;
  const auto facts = fileFacts(live);
  // Checked after the whole trace is in, so a trace is not split and a segment may exceed the
  // limit: at a size of 1000, a file of 990 stays open, and 30 more bytes close it at 1020.
  if (facts.ok() && facts.value().kind == FileKind::kRegular &&
      facts.value().size >= *options_.size) {
    closeLive(live, *it->second.first, out);
  }
}

void Rotation::compressAll() {
  for (;;) {
    std::string plain;
    {
      std::unique_lock<std::mutex> lock(mu_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping, and nothing left
      plain = std::move(queue_.front());
      queue_.pop_front();
    }
    std::vector<std::string> lines;
    const std::string gz = plain + ".gz";
    // What the compressed copy may take until the plain one goes.
    if (room_) {
      const auto facts = fileFacts(plain);
      room_->hold({gz, gz, facts.ok() ? facts.value().size : 0});
    }
    if (auto failure = gzipFile(plain, gz)) {
      const auto facts = fileFacts(plain);
      // A segment that retention removed meanwhile needs no word.
      if (facts.ok() && facts.value().kind != FileKind::kMissing) {
        lines.push_back("Segment " + plain + " left uncompressed: " + failure->text);
      }
    } else {
      const auto facts = fileFacts(plain);
      // Removed by retention while it was compressed: its compressed copy goes too.
      const std::string& drop = facts.ok() && facts.value().kind == FileKind::kMissing ? gz : plain;
      if (auto failure = removeFile(drop)) {
        lines.push_back("Could not remove an old segment: " + failure->text);
      }
      const auto pruned = prune();
      lines.insert(lines.end(), pruned.begin(), pruned.end());
    }
    if (room_) room_->release(gz);
    say(std::move(lines), nullptr);
  }
}

void Rotation::finish(std::ostream* out) {
  if (compressor_.joinable()) {
    {
      const std::lock_guard<std::mutex> hold(mu_);
      // Set under mu_: otherwise the thread could find the predicate false, miss the notice and
      // sleep on while join() waits.
      stopping_ = true;
    }
    wake_.notify_one();
    compressor_.join();
  }
  if (out != nullptr) say({}, out);
}

}  // namespace wlctrace::tracefile
