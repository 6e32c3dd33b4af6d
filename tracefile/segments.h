// The closed pieces of a trace file ("segments") as names on disk, the interval a trace's time
// falls in, and the sizes and durations the operator gives them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wlctrace::tracefile {

// The stem and the extension of a file name: split at the last dot of its last component, unless
// that dot starts the component ("trace.log": "trace", ".log"; ".hidden": ".hidden", "").
std::pair<std::string, std::string> stemAndExtension(std::string_view file);

// "<stem>-YYYYmmddTHHMMSSZ[-<n>]<ext>[.gz]": the segment of the trace file `live` whose first trace
// was at `utc` (Unix seconds, shown in UTC), made distinct by `n` when n > 0. Same folder as
// `live`.
std::string segmentName(std::string_view live, int64_t utc, int n = 0, bool gz = false);

// "YYYYmmddTHHMMSSZ": `utc` (Unix seconds) in UTC, as segment names carry it.
std::string utcStamp(int64_t utc);

// What a file name in the folder of `live` tells as one of its segments.
struct SegmentId {
  int64_t utc = 0;  // the time in its name
  int n = 0;        // the "-<n>" that made it distinct, 0 without
  bool gz = false;
  bool operator<(const SegmentId& o) const { return utc != o.utc ? utc < o.utc : n < o.n; }
};
// The segment that `name` (a bare file name) is of the trace file `live`; nullopt when it is none.
std::optional<SegmentId> parseSegmentName(std::string_view live, std::string_view name);

// The bare name of the trace file whose segment `name` (a bare file name) would be, by the last
// time stamp in it; nullopt when it holds none. (parseSegmentName then tells whether it is one.)
std::optional<std::string> liveNameOf(std::string_view name);

// A file of a segment of one of a run's trace files, as found in its folder.
struct SegmentFile {
  size_t live = 0;  // which of the trace files
  SegmentId id;
  std::string path;  // in the trace file's folder
  uint64_t size = 0;
  bool part = false;  // a compression's unfinished "<segment>.gz.part"
};
// The segment files of the trace files `lives` (paths), every folder listed once and each file
// matched by its name alone, never one of `lives` itself; a folder that cannot be listed has none.
std::vector<SegmentFile> segmentFiles(const std::vector<std::string>& lives);

// The interval of length `interval` seconds (one that divides a day) that the local time of `utc`
// falls in, counted so that a later local day or a later slot of the day is a greater number
// (intervals start at local midnight: "1h" on the hour, "15m" at :00, :15, ...).
int64_t intervalIndex(int64_t utc, int64_t interval);

// "100", "512K", "20m", "1G": bytes (K, M and G are powers of 1024, in either case); nullopt for
// anything else, 0, or more than fits.
std::optional<uint64_t> parseSize(std::string_view text);
// "90s", "15m", "1h", "1d": seconds; nullopt for anything else, 0, or a length that does not
// divide a day.
std::optional<int64_t> parseInterval(std::string_view text);

}  // namespace wlctrace::tracefile
