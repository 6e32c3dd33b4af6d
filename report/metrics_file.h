// The metrics file (--metrics FILE): written whole under a temporary name in its folder (one that
// does not end in ".prom", which a collector would read), then renamed over FILE, 0644 whatever
// the umask, so that a reader never sees half of it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"
#include "report/metrics.h"

namespace wlctrace::report {

// The bytes on disk of each of `locals` (trace files), their closed segments included: each
// folder is listed once.
std::map<std::string, uint64_t> localBytes(const std::vector<std::string>& locals);

// Writes `text` to `path` as the file says; a failure is the system's text with the step.
std::optional<Error> writeMetrics(const std::string& path, const std::string& text);

// Writes the metrics on a thread of its own: at once, then after every change at most once a
// second, and at least once a minute; once more when it goes. A file that cannot be written is
// told through `complain`, once until it can be again (on Windows a rename refused while a reader
// holds the file only after a minute of refusals), and the run goes on.
class MetricsFile {
 public:
  MetricsFile(std::string path, const Metrics& metrics,
              std::function<void(const std::string&)> complain);
  ~MetricsFile();
  MetricsFile(const MetricsFile&) = delete;
  MetricsFile& operator=(const MetricsFile&) = delete;

 private:
  void writeNow();
  const std::string path_;
  const Metrics& metrics_;
  const std::function<void(const std::string&)> complain_;
  bool complained_ = false;
  int64_t failing_since_ms_ = 0;  // 0: the last write went well
  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread writer_;
};

}  // namespace wlctrace::report
