#include "tracefile/room.h"

#include <algorithm>

#include "platform/file_os.h"
#include "platform/folder.h"

namespace wlctrace::tracefile {

namespace {

constexpr uint64_t kMiB = 1024 * 1024;

// The device of the file system that holds `path`'s folder; 0 when it cannot be told.
uint64_t diskOf(const std::string& path) {
  const auto facts = fileFacts(os::folderOf(path));
  return facts.ok() ? facts.value().device : 0;
}

}  // namespace

DiskRoom::DiskRoom(uint64_t min_free, std::string min_free_text)
    : min_free_(min_free), min_free_text_(std::move(min_free_text)) {}

std::string DiskRoom::shortage() const {
  return "less than " + min_free_text_ + " free on the local disk";
}

uint64_t DiskRoom::expected(const std::string& local) const {
  const std::lock_guard<std::mutex> hold(mu_);
  const auto it = largest_.find(local);
  return std::max(kMiB, it == largest_.end() ? 0 : it->second);
}

uint64_t DiskRoom::stillToWrite(uint64_t device) const {
  uint64_t sum = 0;
  for (const auto& [key, r] : reserved_) {
    if (r.device == device && r.bytes > r.written) sum += r.bytes - r.written;
  }
  return sum;
}

bool DiskRoom::reserve(const Want& want) {
  const uint64_t device = diskOf(want.path);
  const auto available = availableBytes(want.path);
  const std::lock_guard<std::mutex> hold(mu_);
  if (available.ok() && available.value() < min_free_ + stillToWrite(device) + want.bytes) {
    return false;
  }
  reserved_[want.key] = Reservation{device, want.path, want.bytes};
  return true;
}

void DiskRoom::hold(const Want& want) {
  const uint64_t device = diskOf(want.path);
  const std::lock_guard<std::mutex> hold(mu_);
  reserved_[want.key] = Reservation{device, want.path, want.bytes};
}

bool DiskRoom::keepsFloor(const std::string& key, uint64_t written) {
  uint64_t device = 0;
  std::string path;
  {
    const std::lock_guard<std::mutex> hold(mu_);
    const auto it = reserved_.find(key);
    if (it == reserved_.end()) return true;
    it->second.written = written;
    if (written < it->second.checked_at + kMiB) return true;
    it->second.checked_at = written;
    device = it->second.device;
    path = it->second.path;
  }
  const auto available = availableBytes(path);
  if (!available.ok()) return true;
  const std::lock_guard<std::mutex> hold(mu_);
  return available.value() >= min_free_ + stillToWrite(device);
}

void DiskRoom::release(const std::string& key, uint64_t saved) {
  const std::lock_guard<std::mutex> hold(mu_);
  reserved_.erase(key);
  if (saved == 0) return;
  uint64_t& largest = largest_[key];
  largest = std::max(largest, saved);
}

}  // namespace wlctrace::tracefile
