#include "fleet/owners.h"

#include "platform/file.h"
#include "platform/folder.h"

namespace wlctrace {

std::optional<Error> LocalOwners::own(const std::string& file, bool* busy) {
  *busy = false;
  const std::lock_guard<std::mutex> hold(mu_);
  if (owned_.count(file) != 0) return std::nullopt;
  auto lock = OwnerLock::take(file, busy);
  if (!lock.ok()) return lock.error();
  // A link there now is the operator's; one that appears later is not written through.
  if (const auto facts = fileFacts(file); facts.ok() && facts.value().kind == FileKind::kLink) {
    trustLinkAt(file);
  }
  owned_[file] = std::move(lock).value();
  return std::nullopt;
}

bool LocalOwners::owns(const std::string& file) const {
  const std::lock_guard<std::mutex> hold(mu_);
  return owned_.count(file) != 0;
}

}  // namespace wlctrace
