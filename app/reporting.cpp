/*
 * Turns a controller's traces into report entries, one per trace and in the same order; macLabel
 * names the client in both, while JSON takes the remote file and metrics the local one.
 */
#include "app/reporting.h"

namespace wlctrace {

report::JsonSource jsonSource(const std::string& controller,
                              const std::vector<ClientTrace>& traces) {
  report::JsonSource source{controller, {}};
  for (const ClientTrace& t : traces) source.clients.push_back({t.mac, macLabel(t.mac), t.remote});
  return source;
}

std::vector<report::Client> metricsClients(const std::vector<ClientTrace>& traces) {
  std::vector<report::Client> clients;
  for (const ClientTrace& t : traces) clients.push_back({macLabel(t.mac), t.local});
  return clients;
}

}  // namespace wlctrace
