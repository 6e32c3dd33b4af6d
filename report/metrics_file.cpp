/*
 * Keeps a metrics file current from a writer thread. The thread polls the change counter and, when
 * a write is due, lists the trace files, measures them, renders the text and replaces the file.
 * mu_ guards only stopping_ and is released during a write; the failure fields belong to the
 * thread, then to the destructor once it has joined it.
 */
#include "report/metrics_file.h"

#include <chrono>

#include "platform/file_os.h"
#include "platform/folder.h"
#include "platform/local_time.h"
#include "tracefile/segments.h"

namespace wlctrace::report {

std::map<std::string, uint64_t> localBytes(const std::vector<std::string>& locals) {
  std::map<std::string, uint64_t> bytes;
  for (const std::string& local : locals) {
    const auto facts = fileFacts(local);
    bytes[local] = facts.ok() && facts.value().kind == FileKind::kRegular ? facts.value().size : 0;
  }
  // Runs after the loop above, which assigns rather than adds: a live file of 100 bytes with
  // closed segments of 300 and 50 gives 450.
  for (const tracefile::SegmentFile& f : tracefile::segmentFiles(locals)) {
    if (!f.part) bytes[locals[f.live]] += f.size;
  }
  return bytes;
}

std::optional<Error> writeMetrics(const std::string& path, const std::string& text) {
  const std::string temporary = path + ".tmp";
  (void)removeFile(temporary);  // left by a run that was killed
  auto file = NewFile::create(temporary);
  if (!file.ok()) return file.error();
  if (auto failure = file.value()->write(text)) return failure;
  return file.value()->publish(path);
}

MetricsFile::MetricsFile(std::string path, const Metrics& metrics,
                         std::function<void(const std::string&)> complain)
    : path_(std::move(path)), metrics_(metrics), complain_(std::move(complain)) {
  writer_ = std::thread([this] {
    uint64_t written = 0;
    int64_t last = 0;
    std::unique_lock<std::mutex> lock(mu_);
    while (!stopping_) {
      // Taken before the write: a change that lands during it leaves the counter ahead of written,
      // so the next pass writes again.
      const uint64_t changes = metrics_.changes();
      if (changes != written || steadyNowMs() - last >= 60000 || last == 0) {
        lock.unlock();
        writeNow();
        lock.lock();
        written = changes;
        last = steadyNowMs();
      }
      wake_.wait_for(lock, std::chrono::seconds(1));
    }
  });
}

MetricsFile::~MetricsFile() {
  {
    const std::lock_guard<std::mutex> hold(mu_);
    stopping_ = true;
  }
  wake_.notify_one();
  writer_.join();
  writeNow();
}

void MetricsFile::writeNow() {
  const std::map<std::string, uint64_t> bytes = localBytes(metrics_.locals());
  const auto failure = writeMetrics(path_, metrics_.text([&](const std::string& local) {
    // A client that joined after locals() was called is not in the map and shows 0 until the next
    // write.
    const auto it = bytes.find(local);
    return it == bytes.end() ? uint64_t{0} : it->second;
  }));
  if (!failure) {
    failing_since_ms_ = 0;
    complained_ = false;
    return;
  }
  if (failing_since_ms_ == 0) failing_since_ms_ = steadyNowMs();
#ifdef _WIN32
  // An exporter reading the file holds it for a moment: the next write is likely to go through.
  const bool patient = failure->text.rfind("rename ", 0) == 0;
#else
  const bool patient = false;
#endif
  // Timed from the first failure in a row: a patient one is silent at 59999 ms, told at 60000.
  if (complained_ || (patient && steadyNowMs() - failing_since_ms_ < 60000)) return;
  complained_ = true;
  complain_(failure->text);
}

}  // namespace wlctrace::report
