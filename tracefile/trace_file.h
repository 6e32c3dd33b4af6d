// The file phase: fetch the trace, append it to the local file, delete it on the controller.
// Each operation prints its own lines to `out` and opens and closes its own session channel on the
// connection it is lent; none closes the connection.
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "controller/connection.h"
#include "tracefile/room.h"

namespace wlctrace::tracefile {

// How a download ended.
enum class Download {
  kAppended,       // every byte the display printed is in the local file
  kEmpty,          // the display printed nothing: no local file was touched
  kNoSession,      // after "Failed to create session for download: ...": the display never ran
  kDisplayFailed,  // after "Failed to download file: ..."
  kLocalFailure,   // after "Failed to open local file for append: ..." or "... append to ..."
  kNoFile,         // a recovery's display printed only the controller's answer for a missing file
  kNoRoom,         // the disk fell to --min-free during the download (nothing printed)
};

// Runs "more flash:/<filename>" and appends what it prints (standard output and standard error,
// in the order they arrive) to the local file `filename` as it arrives: opened at the first byte
// (created 0644 when missing, never truncated) and held for the download alone (see AppendingFile).
// Whatever fails, the display or the local file, the local file is cut back to what it held before
// (removed if the download created it); only commit's success reports kAppended. `progress`, when
// given, hears the count of bytes received while the run goes on.
Download downloadFile(controller::Connection& client, const std::string& filename,
                      std::ostream& out, const controller::Progress& progress = {});
// As downloadFile, into `local_path` rather than the local file of the trace's own name; `*bytes`,
// when given, is set to the count of bytes the display printed. A `recovery` (of a trace that may
// never have been recorded) holds back its first bytes: when all the display printed is the
// controller's answer for a missing file ("%Error opening flash:/<filename> (No such file or
// directory)" and a line end), nothing is appended and it reports kNoFile. With `room`, each write
// first asks it whether the disk keeps its floor (the download's reservation named by
// `local_path`); when it does not, the download ends, cut back, with kNoRoom.
Download downloadFileTo(controller::Connection& client, const std::string& filename,
                        const std::string& local_path, std::ostream& out,
                        const controller::Progress& progress = {}, uint64_t* bytes = nullptr,
                        bool recovery = false, DiskRoom* room = nullptr);

// A file to download: its name on the controller and the local file it is appended to.
struct FileToFetch {
  std::string remote;
  std::string local;
  bool recovery = false;  // as downloadFileTo's
};

// What downloadFiles tells of its downloads, and asks before it starts one (see TogetherHooks).
struct FetchHooks {
  std::function<bool(size_t i)> may_start;
  std::function<void(size_t i)> done_one;
  std::function<void(size_t i)> started;
  // After download i's failure line, if any, with the count of bytes its display printed.
  std::function<void(size_t i, Download outcome, uint64_t bytes)> ended;
  // The bytes received so far by all of them, between two rounds of the loop.
  std::function<void(uint64_t bytes)> progress;
  DiskRoom* room = nullptr;  // as downloadFileTo's
};

// The most downloads that run at once on one connection.
inline constexpr size_t kDownloadsPerConnection = 4;

// Downloads each file as downloadFileTo does, each on a channel of its own and straight into its
// own local file, up to kDownloadsPerConnection at once (see Connection::runStreamedTogether);
// returns when every one has ended. Prints each one's failure line as downloadFileTo does.
void downloadFiles(controller::Connection& client, const std::vector<FileToFetch>& files,
                   std::ostream& out, const FetchHooks& hooks);

// Runs "delete flash:/<filename>" with "y\n" and then end of input on its standard input. Prints
// exactly one line: the reply ("Delete output:", or with `name_file` "Delete output
// (flash:/<filename>):", then the reply) or the failure. Returns false after a failure.
bool deleteFile(controller::Connection& client, const std::string& filename, std::ostream& out,
                bool name_file = false);

}  // namespace wlctrace::tracefile
