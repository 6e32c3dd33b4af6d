// gzip of a closed segment, as gzip -dc reads it back.
#pragma once

#include <optional>
#include <string>

#include "base/result.h"

namespace wlctrace::tracefile {

// Compresses the file `plain` into `gz` (zlib's gzip format), written first to `gz` + ".part"
// (removed on any failure and on the operator's Ctrl+C), put on the disk, then renamed to `gz`.
// `plain` is left as it is. A failure is "open/read <plain>: ..." or "create/write/rename <part>:
// ...".
std::optional<Error> gzipFile(const std::string& plain, const std::string& gz);

}  // namespace wlctrace::tracefile
