#include "report/metrics_file.h"

#include <chrono>

#include "platform/file_os.h"
#include "platform/folder.h"
#include "tracefile/segments.h"

namespace wlctrace::report {

namespace {

int64_t steadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string bareName(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::map<std::string, uint64_t> localBytes(const std::vector<std::string>& locals) {
  // By folder, then by bare name: each trace file's bytes.
  std::map<std::string, std::map<std::string, std::string>> folders;
  std::map<std::string, uint64_t> bytes;
  for (const std::string& local : locals) {
    folders[os::folderOf(local)][bareName(local)] = local;
    const auto facts = fileFacts(local);
    bytes[local] = facts.ok() && facts.value().kind == FileKind::kRegular ? facts.value().size : 0;
  }
  for (const auto& [folder, names] : folders) {
    const auto files = filesIn(folder);
    if (!files.ok()) continue;
    for (const FolderEntry& e : files.value()) {
      const auto live = tracefile::liveNameOf(e.name);
      if (!live) continue;
      const auto it = names.find(*live);
      if (it != names.end() && tracefile::parseSegmentName(*live, e.name))
        bytes[it->second] += e.size;
    }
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
      const uint64_t changes = metrics_.changes();
      if (changes != written || steadyMs() - last >= 60000 || last == 0) {
        lock.unlock();
        writeNow();
        lock.lock();
        written = changes;
        last = steadyMs();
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
    const auto it = bytes.find(local);
    return it == bytes.end() ? uint64_t{0} : it->second;
  }));
  if (!failure) {
    failing_since_ms_ = 0;
    complained_ = false;
    return;
  }
  if (failing_since_ms_ == 0) failing_since_ms_ = steadyMs();
#ifdef _WIN32
  // An exporter reading the file holds it for a moment: the next write is likely to go through.
  const bool patient = failure->text.rfind("rename ", 0) == 0;
#else
  const bool patient = false;
#endif
  if (complained_ || (patient && steadyMs() - failing_since_ms_ < 60000)) return;
  complained_ = true;
  complain_(failure->text);
}

}  // namespace wlctrace::report
