// The file phase: fetch the trace, append it to the local file, delete it on the controller.
// Each operation prints its own lines to `out` and opens and closes its own session channel on the
// connection it is lent; none closes the connection.
#pragma once

#include <ostream>
#include <string>

#include "controller/connection.h"

namespace wlctrace::tracefile {

// How a download ended.
enum class Download {
  kAppended,       // every byte the display printed is in the local file
  kEmpty,          // the display printed nothing: no local file was touched
  kDisplayFailed,  // after "Failed to create session ..." or "Failed to download file: ..."
  kLocalFailure,   // after "Failed to open local file for append: ..." or "... append to ..."
};

// Runs "more flash:/<filename>" and appends what it prints (standard output and standard error,
// in the order they arrive) to the local file `filename` as it arrives: opened at the first byte
// (created 0644 when missing, never truncated) and held for the download alone (see AppendingFile).
// Whatever fails, the display or the local file, the local file is cut back to what it held before
// (removed if the download created it); only commit's success reports kAppended. `progress`, when
// given, hears the count of bytes received while the run goes on.
Download downloadFile(controller::Connection& client, const std::string& filename,
                      std::ostream& out, const controller::Progress& progress = {});
// As downloadFile, into `local_path` rather than the local file of the trace's own name.
Download downloadFileTo(controller::Connection& client, const std::string& filename,
                        const std::string& local_path, std::ostream& out,
                        const controller::Progress& progress = {});

// Runs "delete flash:/<filename>" with "y\n" and then end of input on its standard input. Prints
// exactly one line: the reply or the failure.
void deleteFile(controller::Connection& client, const std::string& filename, std::ostream& out);

}  // namespace wlctrace::tracefile
