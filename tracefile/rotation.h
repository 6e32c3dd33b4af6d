// The life of the trace files once traces are saved in them: closed as segments by size or by the
// clock, compressed on a thread of the lowest priority, and kept within a count, a total size and
// the disk's free space. Without options none of this happens: one file per trace file, growing.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "tracefile/room.h"

namespace wlctrace::tracefile {

struct RotationOptions {
  std::optional<uint64_t> size;       // a live file of this size or more is closed after a trace
  std::optional<int64_t> interval;    // seconds, dividing a day: one interval of traces a segment
  bool compress = false;              // closed segments gzipped
  std::optional<int64_t> keep;        // closed segments a trace file keeps at most
  std::optional<uint64_t> max_total;  // bytes all closed segments of the run hold at most
  std::optional<uint64_t> min_free;   // bytes left free on the trace files' disk before a download
  std::string min_free_text;          // as the operator gave it, for the keeping line

  bool rotates() const { return size.has_value() || interval.has_value(); }
  bool any() const { return rotates() || min_free.has_value(); }
};

// Why the trace file `live` cannot be rotated (a FIFO, a device, a symbolic link, a folder), as
// "<option>: <live> is a FIFO" with the first rotation option given; nullopt when it can (or when
// nothing rotates).
std::optional<std::string> unfitForRotation(const RotationOptions& options,
                                            const std::string& live);

// The run's: the cycles of all its controllers call it, each for its own trace files (the `live`
// names given at the start), from their own threads; its lines go to the `out` of the call.
class Rotation {
 public:
  Rotation(RotationOptions options, std::vector<std::string> lives);
  ~Rotation();  // finish()
  Rotation(const Rotation&) = delete;
  Rotation& operator=(const Rotation&) = delete;

  // Before the first trace: removes the ".gz.part" files of an interrupted compression, queues the
  // plain segments left for compression, closes a live file that the options would have closed
  // (named by its modification time), and applies --keep and --max-total.
  void start(std::ostream& out);
  // Before downloads into `locals`: whether each has room reserved, in order (see DiskRoom: the
  // disk keeps --min-free beside it, the downloads in flight and the compressions under way), the
  // oldest segments removed while one lacks it. Each download gives its reservation back through
  // room()->release; room()->shortage() says why one without room stays on the controller.
  std::vector<char> reserveRoom(const std::vector<std::string>& locals, std::ostream& out);
  // The reservations of --min-free; null without it.
  DiskRoom* room() { return room_ ? &*room_ : nullptr; }
  // Before a trace recorded at `utc` is appended to `live`: closes the live file first when the
  // trace lies in a later interval than its first trace.
  void beforeTrace(const std::string& live, int64_t utc, std::ostream& out);
  // After a trace recorded at `utc` is saved in `live` (appended and flushed).
  void saved(const std::string& live, int64_t utc, std::ostream& out);
  // A trace file that a list read again adds: rotated from now on as those given at the start.
  void addLive(const std::string& live);
  // Hears of each segment file removed, with why ("keep", "max-total" or "min-free"); set before
  // start().
  void onRemoved(std::function<void(const char* reason)> removed) {
    on_removed_ = std::move(removed);
  }

  // Waits for every queued compression to end (a bounded run's end) and prints what is left to say.
  void finish(std::ostream* out = nullptr);

 private:
  struct Live {
    std::optional<int64_t> first;  // the time of the live file's first trace
  };
  // A closed segment on disk: its files (plain, compressed, or both for a moment).
  struct Segment;
  std::vector<Segment> segments();
  void closeLive(const std::string& live, int64_t first, std::ostream& out);
  std::vector<std::string> prune();
  // Whether every file of it went (each one that did is a line).
  bool removeSegment(const Segment& s, const char* reason, std::vector<std::string>& lines);
  std::function<void(const char* reason)> on_removed_;
  void compressAll();
  void say(std::vector<std::string> lines, std::ostream* out);

  const RotationOptions options_;
  std::optional<DiskRoom> room_;
  std::vector<std::string> lives() const;
  Live& liveOf(const std::string& live);  // a map's node: its place stays as others are added

  mutable std::mutex lives_mu_;  // lives_ and state_'s keys (each entry is its one cycle's)
  std::vector<std::string> lives_;
  std::map<std::string, Live> state_;

  std::mutex mu_;  // the queue, the lines from the compression thread, stopping
  std::condition_variable wake_;
  std::deque<std::string> queue_;  // plain segments to compress
  bool stopping_ = false;
  std::vector<std::string> told_;  // lines from the compression thread, for the next caller
  std::thread compressor_;
};

}  // namespace wlctrace::tracefile
