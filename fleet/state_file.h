// What the run has started on the controllers and not finished yet, kept beside the trace files in
// `<file>.wlctrace-state`, so that the next run saves the traces this one leaves, however it ends.
// Each change is on the disk before the step it guards (written to "<state>.tmp", flushed, renamed
// over the file), and a change that cannot be written is undone: the step it guards is not taken.
// One run holds "<state>.lock" for as long as it lives. A run that ends with nothing left on the
// controllers leaves neither file. Nothing secret goes there. Thread-safe: the cycles' changes that
// come together are written together.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/boot_clock.h"
#include "platform/run_lock.h"

namespace wlctrace {

// One trace the run started on a controller.
struct TraceEntry {
  enum Stage {
    kSending,      // its trace command is being sent: the controller may not have it
    kRecording,    // the controller accepted the command
    kDownloading,  // its display is appended to the local file
    kSaved,        // appended and flushed: only its delete on the controller is left
  };
  Stage stage = kSending;
  std::string controller;  // as the list spells it
  std::string mac;         // as typed
  std::string remote;      // the controller's file, under flash:/
  std::string local;       // the local trace file
  int64_t sent = 0;        // Unix seconds: when its trace command was sent
  // The boot of the system it was sent in and the seconds since that boot then (BootInstant):
  // none where the system has no boot id, and in a version 1 file.
  std::string boot;
  int64_t since_boot = 0;
  std::string address;  // the controller's numeric address its trace command reached, if known
  int64_t monitor_time = 0;
  // Once downloading: the local file (device and id, as fileFacts gives them; both 0: there was
  // none) and its length before the download.
  uint64_t device = 0;
  uint64_t id = 0;
  uint64_t length = 0;
  bool operator==(const TraceEntry&) const = default;
};

// What a state file's text holds (version 2, or 1 as earlier releases wrote it; LF or CR LF line
// ends): the entries of the lines that could be read, and for each that could not, "line N: why".
struct StateRead {
  std::vector<TraceEntry> entries;
  std::vector<std::string> damage;
};
StateRead readState(std::string_view text);
// As readState, but a failure at the first damage.
Result<std::vector<TraceEntry>> parseState(std::string_view text);
std::string stateText(const std::vector<TraceEntry>& entries);

// How long a trace that `e` left recording may still go on from now, in seconds: its monitor time
// plus 15 s, less what has passed since its command on the boot clock when `now` is the same boot,
// else on the wall clock (`unix_now`) when neither has a boot id; after a reboot, all of it. Never
// more than the monitor time plus 15 s, never less than 0; 0 once its download has begun.
int64_t recordingLeft(const TraceEntry& e, const BootInstant& now, int64_t unix_now);

// "<file>.wlctrace-state"
std::string statePath(const std::string& file);

// Cuts back each local file that a download of `entries` was appending to when its run ended, to
// its length before (when it is still that file and longer), so that no trace appears twice; a
// file that the download made is removed (a regular file last written after the trace command).
// Only files that `owned` says this run owns are touched. Returns a line for each file cut or
// removed, or that could not be.
std::vector<std::string> cutBackDownloads(const std::vector<TraceEntry>& entries,
                                          const std::function<bool(const std::string&)>& owned);

class StateFile {
 public:
  // Takes the run's lock and reads what a run before left. Fails only with `*busy` set, when
  // another run holds the lock: "another run traces into <file> (<path>.lock is held)". A lock that cannot be made for another reason is tried again at
  // each change, which fails until it is taken. A file that cannot be read or parsed whole is set
  // aside as "<path>.bad-YYYYmmddTHHMMSSZ" (UTC), the entries of the lines that could be read kept:
  // `*damaged` says so ("<path> line 3: ... (set aside as <name>)").
  static Result<std::unique_ptr<StateFile>> open(const std::string& file, bool* busy,
                                                 std::string* damaged);
  ~StateFile();  // removes the state file when it holds nothing
  StateFile(const StateFile&) = delete;
  StateFile& operator=(const StateFile&) = delete;

  const std::string& path() const { return path_; }
  // The entries the run before this one left, as it left them.
  const std::vector<TraceEntry>& left() const { return left_; }
  // Records `entries`, each in place of the one of its controller and controller file; on the disk
  // when it returns. A failure ("write <path>: ...", "open <path>.lock: ...") leaves the state as
  // it was, in memory too.
  std::optional<Error> put(const std::vector<TraceEntry>& entries);
  // Takes out the entries of the controllers and controller files of `entries`, if there; as put.
  std::optional<Error> erase(const std::vector<TraceEntry>& entries);
  // The controller, written otherwise than `controller`, of an entry for the controller file
  // `remote` reached at `address`: a trace there is another spelling's to save.
  std::optional<std::string> leftFor(const std::string& address, const std::string& remote,
                                     const std::string& controller);

 private:
  StateFile() = default;
  // What a change replaced, to be put back if it cannot be written.
  struct Undo {
    uint64_t version;
    std::string key;
    std::optional<TraceEntry> before;  // none: there was no entry
    std::optional<TraceEntry> after;   // none: taken out
  };
  std::optional<Error> commit(std::unique_lock<std::mutex>& lock);
  std::optional<Error> write(const std::vector<TraceEntry>& entries);

  std::string path_;
  std::unique_ptr<RunLock> lock_;
  std::vector<TraceEntry> left_;
  std::mutex mu_;
  std::condition_variable written_cv_;
  std::map<std::string, TraceEntry> entries_;  // by controllerKey, a newline, the remote file
  std::vector<Undo> undo_;                     // of the changes not yet on the disk
  uint64_t version_ = 0;                       // of entries_
  uint64_t on_disk_ = 0;                       // the version last written
  bool writing_ = false;                       // a thread is writing (without the lock)
  std::map<uint64_t, Error> failed_;           // the changes undone, until their callers hear it
};

}  // namespace wlctrace
