// The room --min-free keeps on the trace files' disks: what is free there less what the downloads
// in flight and the compressions under way may still write, shared by every cycle that writes to
// one file system. Thread-safe; no lock is held while a disk is asked.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace wlctrace::tracefile {

class DiskRoom {
 public:
  DiskRoom(uint64_t min_free, std::string min_free_text);

  // Why a trace stays on the controller: "less than 700K free on the local disk".
  std::string shortage() const;
  // What a download into `local` may write: the largest trace it has saved so far, 1 MiB at least.
  uint64_t expected(const std::string& local) const;

  // A writer to come: `key` names it (a download's local file, a compression's output), `path`
  // its disk.
  struct Want {
    std::string key;
    std::string path;
    uint64_t bytes = 0;
  };
  // Reserves room for `want` if its disk keeps --min-free beside it and the reservations already
  // there; else false. A disk whose free space cannot be read is left to the writes to find full.
  bool reserve(const Want& want);
  // Reserves whether or not there is room (a compression, which frees more than it takes).
  void hold(const Want& want);
  // Writer `key` has written `written` bytes so far: whether its disk still keeps --min-free
  // beside what the reservations may still write (asked of the disk once a MiB at most).
  bool keepsFloor(const std::string& key, uint64_t written);
  // Writer `key` is done; a download that saved a trace of `saved` bytes is expected to write as
  // much next time.
  void release(const std::string& key, uint64_t saved = 0);

 private:
  struct Reservation {
    uint64_t device = 0;
    std::string path;
    uint64_t bytes = 0;
    uint64_t written = 0;
    uint64_t checked_at = 0;  // `written` at the last look at the disk
  };
  // What the reservations on `device` may still write.
  uint64_t stillToWrite(uint64_t device) const;

  const uint64_t min_free_;
  const std::string min_free_text_;
  mutable std::mutex mu_;
  std::map<std::string, Reservation> reserved_;
  std::map<std::string, uint64_t> largest_;
};

}  // namespace wlctrace::tracefile
