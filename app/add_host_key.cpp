#include "app/add_host_key.h"

#include <vector>

#include "app/prompts.h"
#include "controller/connection.h"
#include "controller/known_hosts.h"
#include "platform/file.h"

namespace wlctrace {

int addHostKey(controller::EventLoop& loop, const std::string& host, const std::string& known_hosts,
               InputReader& in, bool console, std::ostream& out) {
  auto keys = controller::scanHostKeys(loop, host, {});
  if (!keys.ok()) {
    out << "wlctrace: " << host << ": " << keys.error().text << '\n';
    return 1;
  }
  const std::string name = controller::knownHostsName(host);

  controller::KnownHostsFile list;
  bool missing = false;
  if (auto read = controller::readKnownHosts(known_hosts, name, &missing); read.ok()) {
    list = std::move(read).value();
  } else if (!missing) {
    out << "wlctrace: " << read.error().text << '\n';  // a list that exists but is not usable
    return 1;
  }
  const controller::ListedKeys listed = controller::listedKeys(list, name);
  const char* line_end = list.crlf ? "\r\n" : "\n";
  std::string add;
  size_t count = 0, revoked = 0;
  out << host << " offers these host keys:\n";
  for (const controller::HostKey& k : keys.value()) {
    const bool is_revoked = controller::holdsKey(listed.revoked, k);
    const bool known = !is_revoked && controller::holdsKey(listed.trusted, k);
    out << "  " << k.type << ' ' << k.fingerprint
        << (is_revoked ? "  (marked @revoked in the list: never added)"
            : known    ? "  (in the list already)"
                       : "")
        << '\n';
    if (is_revoked) {
      ++revoked;
    } else if (!known) {
      add += name + ' ' + k.type + ' ' + k.base64 + line_end;
      ++count;
    }
  }
  if (count == 0) {
    if (revoked == keys.value().size()) {
      out << known_hosts << " marks every key of " << name << " @revoked: nothing was added.\n";
      return 1;
    }
    out << known_hosts << " holds all of them already.\n";
    return 0;
  }
  out << "Compare the fingerprints with the controller's own (on its console, or from its "
         "administrator) before you trust them.\n";
  if (!console) {
    out << "Standard input is not a console: nothing was added to " << known_hosts << ".\n";
    return 1;
  }
  out << "Add " << count << (count == 1 ? " key" : " keys") << " for " << name << " to "
      << known_hosts << "? [y/N] " << std::flush;
  const std::string answer = trim(in.readLine());
  if (answer != "y" && answer != "Y") {
    out << "Nothing was added.\n";
    return 1;
  }
  // The old lines stay byte for byte; a last line without its line end gets one first.
  std::string whole = std::move(list.bytes);
  if (!whole.empty() && whole.back() != '\n') whole += line_end;
  whole += add;
  if (auto failure = replaceFile(known_hosts, whole)) {
    out << "wlctrace: " << failure->text << '\n';
    return 1;
  }
  out << "Added " << count << (count == 1 ? " key" : " keys") << " to " << known_hosts << ".\n";
  return 0;
}

}  // namespace wlctrace
