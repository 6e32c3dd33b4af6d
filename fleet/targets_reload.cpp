/*
 * Decides when the targets file's contents are taken, by comparing each read with the one before
 * and with what was last settled. Failed reads go through the same comparison, so a failure that
 * stays the same is reported once unless a request comes.
 */
#include "fleet/targets_reload.h"

namespace wlctrace {

namespace {

// A failed read as what a check saw: never the bytes of a file, which a text file cannot start
// with.
std::string failedRead(const std::string& why) { return std::string(1, '\0') + why; }

}  // namespace

TargetsReload::TargetsReload(std::string path, std::string in_force,
                             std::function<std::string(const std::vector<Target>&)> apply,
                             std::function<void(const std::string&)> line)
    : path_(std::move(path)),
      apply_(std::move(apply)),
      line_(std::move(line)),
      last_seen_(in_force),
      settled_(std::move(in_force)) {}

void TargetsReload::check(bool requested) {
  auto bytes = readTargetsBytes(path_);
  const std::string seen = bytes.ok() ? std::move(bytes).value() : failedRead(bytes.error().text);
  const bool steady = seen == last_seen_;
  last_seen_ = seen;
  // With A settled, a first read of B only sets last_seen_; a second B is steady and is taken. A
  // request skips both tests.
  if (requested || (steady && seen != settled_)) take(seen);
}

void TargetsReload::take(const std::string& seen) {
  // Set before the outcome is known, so that refused content is not tried again at each check.
  settled_ = seen;
  const std::string kept = " (the list in force stays)";
  if (!seen.empty() && seen[0] == '\0') {
    line_("Targets not reloaded: " + seen.substr(1) + kept);
    return;
  }
  auto targets = parseTargets(seen, path_);
  if (!targets.ok()) {
    line_("Targets not reloaded: " + targets.error().text + kept);
    return;
  }
  line_(apply_(targets.value()));
}

}  // namespace wlctrace
