// The file phase: fetch the trace, append it to the local file, delete it on the controller.
// Each operation prints its own lines to `out` and opens and closes its own session channel on the
// connection it is lent; none closes the connection.
#pragma once

#include <optional>
#include <ostream>
#include <string>

#include "controller/connection.h"
#include "controller/output_buffer.h"

namespace wlctrace::tracefile {

using controller::OutputBuffer;

// Runs "more flash:/<filename>". Absent when the run failed (after its failure line) or printed
// nothing. `progress`, when given, hears the count of bytes received while the run goes on.
std::optional<OutputBuffer> downloadFile(controller::Connection& client,
                                         const std::string& filename, std::ostream& out,
                                         const controller::Progress& progress = {});

// Appends `content` to the local file `filename` (created 0644, never truncated). Returns whether
// every byte was written; a failure prints its line first.
bool appendToFile(const std::string& filename, const OutputBuffer& content, std::ostream& out);

// Runs "delete flash:/<filename>" with "y\n" and then end of input on its standard input. Prints
// exactly one line: the reply or the failure.
void deleteFile(controller::Connection& client, const std::string& filename, std::ostream& out);

}  // namespace wlctrace::tracefile
