#include "app/add_host_key.h"

#include <algorithm>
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

  std::vector<std::string> lines;
  bool missing = false;
  if (auto read = controller::readKnownHosts(known_hosts, name, &missing); read.ok()) {
    lines = std::move(read).value();
  } else if (!missing) {
    out << "wlctrace: " << read.error().text << '\n';  // a list that exists but is not usable
    return 1;
  }
  const std::vector<controller::HostKey> listed = controller::listedKeys(lines, name);
  std::string add;
  size_t count = 0;
  out << host << " offers these host keys:\n";
  for (const controller::HostKey& k : keys.value()) {
    const bool known = std::any_of(listed.begin(), listed.end(), [&](const auto& l) {
      return l.type == k.type && l.base64 == k.base64;
    });
    out << "  " << k.type << ' ' << k.fingerprint << (known ? "  (in the list already)" : "")
        << '\n';
    if (!known) {
      add += name + ' ' + k.type + ' ' + k.base64 + '\n';
      ++count;
    }
  }
  if (count == 0) {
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
  if (auto failure = appendPrivateFile(known_hosts, add)) {
    out << "wlctrace: " << failure->text << '\n';
    return 1;
  }
  out << "Added " << count << (count == 1 ? " key" : " keys") << " to " << known_hosts << ".\n";
  return 0;
}

}  // namespace wlctrace
