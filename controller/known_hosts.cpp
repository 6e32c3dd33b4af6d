#include "controller/known_hosts.h"

#include <libssh/libssh.h>

#include <memory>

#include "controller/connection_state.h"
#include "platform/file.h"
#include "platform/net.h"

namespace wlctrace::controller {

namespace {

struct EntryFree {
  void operator()(ssh_knownhosts_entry* e) const noexcept { ssh_knownhosts_entry_free(e); }
};

bool isUtf16(const std::string& bytes) {
  if (bytes.starts_with("\xff\xfe") || bytes.starts_with("\xfe\xff")) return true;
  // Without a byte-order mark: ASCII text in UTF-16 has a zero byte in every pair.
  return bytes.size() >= 2 && (bytes[0] == '\0' || bytes[1] == '\0');
}

}  // namespace

Result<std::vector<std::string>> readKnownHosts(const std::string& path, const std::string& host,
                                                bool* missing) {
  bool absent = false;
  auto bytes = readWholeFile(path, &absent);
  if (missing != nullptr) *missing = absent;
  if (!bytes.ok()) {
    if (absent) {
      return Error{path + " does not exist, so no controller's key is known; wlctrace " +
                   "--add-host-key " + host + " creates it with the controller's keys"};
    }
    return Error{"cannot read " + path + ": " + bytes.error().text};
  }
  std::string text = std::move(bytes).value();
  if (isUtf16(text)) {
    return Error{path + " is UTF-16 text (as Windows PowerShell 5.1 writes it with >>), which " +
                 "this program cannot read; save it as UTF-8 or ASCII, for example in " +
                 "PowerShell: (Get-Content '" + path + "') | Set-Content -Encoding ascii '" + path +
                 "'"};
  }
  if (text.starts_with("\xef\xbb\xbf")) text.erase(0, 3);
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

std::string knownHostsName(const std::string& wlcHost) {
  auto split = net::splitHostPort(wlcHost + ":22");
  return split.ok() ? split.value().host : wlcHost;
}

std::vector<HostKey> listedKeys(const std::vector<std::string>& lines, const std::string& host) {
  std::vector<HostKey> keys;
  for (const std::string& line : lines) {
    if (line.empty() || line.front() == '#') continue;
    ssh_knownhosts_entry* raw = nullptr;
    const int rc = ssh_known_hosts_parse_line(host.c_str(), line.c_str(), &raw);
    const std::unique_ptr<ssh_knownhosts_entry, EntryFree> entry(raw);
    if (rc != SSH_OK || !entry || entry->publickey == nullptr) continue;
    keys.push_back(detail::describeKey(entry->publickey));
  }
  return keys;
}

}  // namespace wlctrace::controller
