#include "app/add_host_key.h"

#include <vector>

#include "app/prompts.h"
#include "controller/connection.h"
#include "controller/known_hosts.h"
#include "platform/file.h"

namespace wlctrace {

namespace {

// How long a run waits for another one's lock on the list.
constexpr int64_t kLockPatienceMs = 10000;
// How often the list is read again when another program changes it between a reading and the
// rename of the new list.
constexpr int kReadings = 3;

// What a list lacks of the keys the controller offers: the lines to add, in the list's line end.
struct Additions {
  std::string lines;
  size_t count = 0;
  size_t revoked = 0;
};

// A host reached, as the list names it, and the keys it offers.
struct Offer {
  std::string host, name;
  std::vector<controller::HostKey> keys;
};

Additions additions(const std::vector<Offer>& offers, const controller::KnownHostsFile& list,
                    const char* line_end) {
  Additions add;
  for (const Offer& o : offers) {
    const controller::ListedKeys listed = controller::listedKeys(list, o.name);
    for (const controller::HostKey& k : o.keys) {
      if (controller::holdsKey(listed.revoked, k)) {
        ++add.revoked;
      } else if (!controller::holdsKey(listed.trusted, k)) {
        add.lines += o.name + ' ' + k.type + ' ' + k.base64 + line_end;
        ++add.count;
      }
    }
  }
  return add;
}

const char* keys(size_t count) { return count == 1 ? " key" : " keys"; }

}  // namespace

int addHostKey(controller::EventLoop& loop, const std::vector<std::string>& hosts,
               const std::string& known_hosts, InputReader& in, bool console, std::ostream& out) {
  std::vector<Offer> offers;
  size_t offered = 0;
  int unreached = 0;
  for (const std::string& host : hosts) {
    auto keys_offered = controller::scanHostKeys(loop, host, {});
    if (!keys_offered.ok()) {
      out << "wlctrace: " << host << ": " << keys_offered.error().text << '\n';
      unreached = 1;
      continue;
    }
    offered += keys_offered.value().size();
    offers.push_back({host, controller::knownHostsName(host), std::move(keys_offered).value()});
  }
  if (offers.empty()) return 1;
  // Named in the list's advice and in the question: the one controller, or how many.
  const std::string whom =
      offers.size() == 1 ? offers.front().name : std::to_string(offers.size()) + " controllers";
  // The list as it is now; a missing one is empty.
  const auto read = [&]() -> Result<controller::KnownHostsFile> {
    bool missing = false;
    auto list = controller::readKnownHosts(known_hosts, offers.front().name, &missing);
    if (!list.ok() && missing) return controller::KnownHostsFile{};
    return list;
  };

  auto list = read();
  if (!list.ok()) {
    out << "wlctrace: " << list.error().text << '\n';  // a list that exists but is not usable
    return 1;
  }
  for (const Offer& o : offers) {
    const controller::ListedKeys listed = controller::listedKeys(list.value(), o.name);
    out << o.host << " offers these host keys:\n";
    for (const controller::HostKey& k : o.keys) {
      const bool is_revoked = controller::holdsKey(listed.revoked, k);
      const bool known = !is_revoked && controller::holdsKey(listed.trusted, k);
      out << "  " << k.type << ' ' << k.fingerprint
          << (is_revoked ? "  (marked @revoked in the list: never added)"
              : known    ? "  (in the list already)"
                         : "")
          << '\n';
    }
  }
  const auto nothing_to_add = [&](const Additions& add) {
    if (add.revoked == offered) {
      out << known_hosts << " marks every key of " << whom << " @revoked: nothing was added.\n";
      return 1;
    }
    out << known_hosts << " holds all of them already.\n";
    return unreached;
  };
  Additions add = additions(offers, list.value(), list.value().crlf ? "\r\n" : "\n");
  if (add.count == 0) return nothing_to_add(add);
  out << "Compare the fingerprints with the controller's own (on its console, or from its "
         "administrator) before you trust them.\n";
  if (!console) {
    out << "Standard input is not a console: nothing was added to " << known_hosts << ".\n";
    return 1;
  }
  out << "Add " << add.count << keys(add.count) << " for " << whom << " to " << known_hosts
      << "? [y/N] " << std::flush;
  const std::string answer = trim(in.readLine());
  if (answer != "y" && answer != "Y") {
    out << "Nothing was added.\n";
    return 1;
  }

  // Others may have changed the list while the question waited (OpenSSH's client, another run):
  // the new list is made from a reading taken now, under a lock that the program's own runs take
  // turns by, and put in place only if nothing changed the list since that reading.
  LockFile::Problem problem = LockFile::Problem::kNone;
  auto lock = LockFile::take(known_hosts + ".lock", kLockPatienceMs, &problem);
  if (!lock.ok()) {
    if (problem == LockFile::Problem::kBusy) {
      out << "wlctrace: another run is adding keys to " << known_hosts << " (it holds "
          << known_hosts << ".lock); nothing was added. If no run is, remove that file.\n";
    } else {
      out << "wlctrace: " << lock.error().text;
      if (problem == LockFile::Problem::kFolderNotWritable) {
        out << ' ' << writableFolderNote(known_hosts);
      }
      out << '\n';
    }
    return 1;
  }
  for (int reading = 0; reading < kReadings; ++reading) {
    list = read();
    if (!list.ok()) {
      out << "wlctrace: " << list.error().text << '\n';
      return 1;
    }
    controller::KnownHostsFile& now = list.value();
    const char* line_end = now.crlf ? "\r\n" : "\n";
    add = additions(offers, now, line_end);
    if (add.count == 0) return nothing_to_add(add);
    // The old lines stay byte for byte; a last line without its line end gets one first.
    std::string whole = std::move(now.bytes);
    if (!whole.empty() && whole.back() != '\n') whole += line_end;
    whole += add.lines;
    bool changed = false;
    // Public keys: a list made here is readable by all, as OpenSSH's is, so that a service's user
    // reads one that root made.
    if (auto failure = replaceFile(known_hosts, whole, &now.stamp, &changed, 0644)) {
      if (changed) continue;
      out << "wlctrace: " << failure->text << '\n';
      return 1;
    }
    out << "Added " << add.count << keys(add.count) << " to " << known_hosts << ".\n";
    return unreached;
  }
  out << "wlctrace: " << known_hosts << " kept changing while keys were added; nothing was added\n";
  return 1;
}

}  // namespace wlctrace
