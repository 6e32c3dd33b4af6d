/*
 * Turns times and trace file names into segment names and back, lists the segments on disk, and
 * parses the operator's sizes and intervals. What a listing knows of a segment's time and number
 * comes from its name alone, so segmentName() and parseSegmentName() must agree on the form.
 * segmentFiles() has liveNameOf() propose a trace file for a name, looks that up among the run's
 * own, and lets parseSegmentName() confirm it. Stamps are in UTC, while interval slots follow
 * local time.
 */
#include "tracefile/segments.h"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <limits>
#include <map>

#include "platform/file_os.h"
#include "platform/folder.h"
#include "platform/local_time.h"

namespace wlctrace::tracefile {

namespace {

constexpr int64_t kDay = 86400;

// Days since 1970-01-01 of a Gregorian date, and back.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  using namespace std::chrono;
  return sys_days(year(static_cast<int>(y)) / month(m) / day(d)).time_since_epoch().count();
}

std::chrono::year_month_day civilFromDays(int64_t days) {
  return std::chrono::year_month_day(std::chrono::sys_days(std::chrono::days(days)));
}

// Rounds down, where plain division rounds toward zero: -1 over 86400 gives -1, the day before
// 1970, not 0.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

std::optional<uint64_t> wholeNumber(std::string_view digits) {
  if (!allDigits(digits)) return std::nullopt;
  uint64_t n = 0;
  for (const char c : digits) {
    const auto d = static_cast<uint64_t>(c - '0');
    // Tested before the multiplication, which would wrap around: 18446744073709551615 still
    // passes, and the same number ending in 6 is refused.
    if (n > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

// The number before a one-letter unit, and the unit's factor; nullopt on overflow or 0.
std::optional<uint64_t> scaled(std::string_view digits, uint64_t factor) {
  const auto n = wholeNumber(digits);
  // Dividing the maximum avoids the overflow it looks for: with a factor of 2^30, 17179869183 is
  // the greatest count that passes.
  if (!n || *n == 0 || *n > std::numeric_limits<uint64_t>::max() / factor) return std::nullopt;
  return *n * factor;
}

}  // namespace

std::string utcStamp(int64_t utc) {
  const std::chrono::year_month_day c = civilFromDays(floorDiv(utc, kDay));
  // Seconds into the day, never negative thanks to floorDiv(): for utc -1 the day is 1969-12-31
  // and this is 86399, so the stamp reads 19691231T235959Z.
  const int64_t s = utc - floorDiv(utc, kDay) * kDay;
  char text[64];
  std::snprintf(text, sizeof text, "%04d%02u%02uT%02lld%02lld%02lldZ", static_cast<int>(c.year()),
                static_cast<unsigned>(c.month()), static_cast<unsigned>(c.day()),
                static_cast<long long>(s / 3600), static_cast<long long>(s / 60 % 60),
                static_cast<long long>(s % 60));
  return text;
}

std::pair<std::string, std::string> stemAndExtension(std::string_view file) {
  const size_t slash = file.find_last_of("/\\");
  const size_t start = slash == std::string_view::npos ? 0 : slash + 1;
  const size_t dot = file.rfind('.');
  // A dot in a folder's name is no extension: in "a.d/trace" the dot is at 1 and the last
  // component starts at 4.
  if (dot == std::string_view::npos || dot <= start) return {std::string(file), ""};
  return {std::string(file.substr(0, dot)), std::string(file.substr(dot))};
}

std::string segmentName(std::string_view live, int64_t utc, int n, bool gz) {
  const auto [stem, ext] = stemAndExtension(live);
  std::string name = stem + "-" + utcStamp(utc);
  // The number goes before the extension, so a segment keeps its file type: n 2 for "trace.log" at
  // time 0 gives "trace-19700101T000000Z-2.log".
  if (n > 0) name += "-" + std::to_string(n);
  name += ext;
  if (gz) name += ".gz";
  return name;
}

std::optional<SegmentId> parseSegmentName(std::string_view live, std::string_view name) {
  auto [stem, ext] = stemAndExtension(live);
  const size_t slash = stem.find_last_of("/\\");
  if (slash != std::string::npos) stem.erase(0, slash + 1);
  SegmentId id;
  // Taken apart from the outside in: .gz, then the extension, then the stem, which leaves the
  // stamp and the number.
  if (name.size() > 3 && name.substr(name.size() - 3) == ".gz") {
    id.gz = true;
    name.remove_suffix(3);
  }
  if (name.size() < ext.size() || name.substr(name.size() - ext.size()) != ext) return std::nullopt;
  name.remove_suffix(ext.size());
  // 17 is the dash and the 16 characters of the stamp. The length test comes before the indexing,
  // which would otherwise read past the end.
  if (name.substr(0, stem.size()) != stem || name.size() < stem.size() + 17 ||
      name[stem.size()] != '-') {
    return std::nullopt;
  }
  name.remove_prefix(stem.size() + 1);
  // YYYYmmddTHHMMSSZ, then perhaps -<n>
  const std::string_view stamp = name.substr(0, 16);
  if (!allDigits(stamp.substr(0, 8)) || stamp[8] != 'T' || !allDigits(stamp.substr(9, 6)) ||
      stamp[15] != 'Z') {
    return std::nullopt;
  }
  const std::string_view rest = name.substr(16);
  if (!rest.empty()) {
    const auto n = rest[0] == '-' ? wholeNumber(rest.substr(1)) : std::nullopt;
    // No zero and no leading zero, so that each number has one spelling, the one segmentName()
    // writes.
    if (!n || *n == 0 || *n > 1000000 || rest[1] == '0') return std::nullopt;
    id.n = static_cast<int>(*n);
  }
  const auto field = [&](size_t at, size_t len) {
    // The dereference relies on the digit checks above; a field of at most four digits cannot
    // overflow.
    return static_cast<unsigned>(*wholeNumber(stamp.substr(at, len)));
  };
  const unsigned month = field(4, 2), day = field(6, 2), hour = field(9, 2), minute = field(11, 2),
                 second = field(13, 2);
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
    return std::nullopt;
  }
  // 19700102T010203Z gives day 1, so 86400 + 3600 + 120 + 3 = 90123.
  id.utc = daysFromCivil(field(0, 4), month, day) * kDay + hour * 3600 + minute * 60 + second;
  return id;
}

std::optional<std::string> liveNameOf(std::string_view name) {
  std::string_view rest = name;
  if (rest.ends_with(".gz")) rest.remove_suffix(3);
  // "-YYYYmmddTHHMMSSZ": 17 characters, the last such run in the name.
  for (size_t at = rest.size() < 17 ? std::string_view::npos : rest.size() - 17;
       at != std::string_view::npos; at = at == 0 ? std::string_view::npos : at - 1) {
    const std::string_view run = rest.substr(at, 17);
    // The search runs from the end, so a trace file whose own name holds a stamp is still found by
    // the later one.
    if (run[0] != '-' || !allDigits(run.substr(1, 8)) || run[9] != 'T' ||
        !allDigits(run.substr(10, 6)) || run[16] != 'Z') {
      continue;
    }
    std::string_view after = rest.substr(at + 17);
    if (after.starts_with('-')) {
      size_t digits = 1;
      while (digits < after.size() && std::isdigit(static_cast<unsigned char>(after[digits]))) {
        ++digits;
      }
      after.remove_prefix(digits);
    }
    // "trace-19700101T000000Z-2.log.gz" has lost .gz and -2 by now, and what stands around the
    // stamp joins to "trace.log".
    return std::string(rest.substr(0, at)) + std::string(after);
  }
  return std::nullopt;
}

std::vector<SegmentFile> segmentFiles(const std::vector<std::string>& lives) {
  // By folder, then by bare name: which trace file it is.
  std::map<std::string, std::map<std::string, size_t>> folders;
  for (size_t l = 0; l < lives.size(); ++l) {
    const std::string& live = lives[l];
    const size_t slash = live.find_last_of("/\\");
    folders[os::folderOf(live)][slash == std::string::npos ? live : live.substr(slash + 1)] = l;
  }
  std::vector<SegmentFile> found;
  for (const auto& [folder, names] : folders) {
    const auto files = filesIn(folder);
    if (!files.ok()) continue;
    // Files in "." get no prefix, so their paths are bare names.
    const std::string prefix =
        folder == "." ? std::string()
                      : folder + (folder.back() == '/' || folder.back() == '\\' ? "" : "/");
    for (const FolderEntry& e : files.value()) {
      if (names.count(e.name) != 0) continue;  // a trace file of the run is never a segment
      std::string_view name = e.name;
      const bool part = name.ends_with(".gz.part");
      // Drops ".part" but leaves ".gz", so the name parses as the compressed segment it was to
      // become.
      if (part) name.remove_suffix(5);
      const auto live = liveNameOf(name);
      if (!live) continue;
      const auto it = names.find(*live);
      if (it == names.end()) continue;
      const auto id = parseSegmentName(*live, name);
      if (!id || (part && !id->gz)) continue;
      found.push_back({it->second, *id, prefix + e.name, e.size, part});
    }
  }
  return found;
}

int64_t intervalIndex(int64_t utc, int64_t interval) {
  std::tm local{};
  long offset = 0;
  if (!os::localTime(static_cast<std::time_t>(utc), &local, &offset)) {
    return floorDiv(utc, interval);  // no zone known: UTC's intervals
  }
  const int64_t day = daysFromCivil(local.tm_year + 1900, static_cast<unsigned>(local.tm_mon + 1),
                                    static_cast<unsigned>(local.tm_mday));
  // A leap second counts as 59: 23:59:60 would otherwise be second 86400 and fall in the next
  // day's first slot.
  const int64_t second = local.tm_hour * 3600 + local.tm_min * 60 + std::min(local.tm_sec, 59);
  // The interval divides the day, so every day has the same number of slots. With 900 there are
  // 96, and 10:20 local time, second 37200, is slot 41.
  return day * (kDay / interval) + second / interval;
}

std::optional<uint64_t> parseSize(std::string_view text) {
  if (text.empty()) return std::nullopt;
  switch (std::tolower(static_cast<unsigned char>(text.back()))) {
    case 'k':
      return scaled(text.substr(0, text.size() - 1), uint64_t{1} << 10);
    case 'm':
      return scaled(text.substr(0, text.size() - 1), uint64_t{1} << 20);
    case 'g':
      return scaled(text.substr(0, text.size() - 1), uint64_t{1} << 30);
    default:
      // No unit means bytes; an unknown letter stays in the text and fails the digit check.
      return scaled(text, 1);
  }
}

std::optional<int64_t> parseInterval(std::string_view text) {
  if (text.size() < 2) return std::nullopt;
  uint64_t factor = 0;
  switch (text.back()) {
    case 's':
      factor = 1;
      break;
    case 'm':
      factor = 60;
      break;
    case 'h':
      factor = 3600;
      break;
    case 'd':
      factor = kDay;
      break;
    default:
      return std::nullopt;
  }
  const auto seconds = scaled(text.substr(0, text.size() - 1), factor);
  // 7m is 420 seconds, which leaves 300 over in a day, so it is refused; 90s fits 960 times.
  // intervalIndex() needs this exact fit.
  if (!seconds || *seconds > kDay || kDay % *seconds != 0) return std::nullopt;
  return static_cast<int64_t>(*seconds);
}

}  // namespace wlctrace::tracefile
