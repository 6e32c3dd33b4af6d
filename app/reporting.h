// One controller's clients as the run's reports name them: JSON lines and metrics.
#pragma once

#include <string>
#include <vector>

#include "fleet/targets.h"
#include "report/json_lines.h"
#include "report/metrics.h"

namespace wlctrace {

report::JsonSource jsonSource(const std::string& controller,
                              const std::vector<ClientTrace>& traces);
std::vector<report::Client> metricsClients(const std::vector<ClientTrace>& traces);

}  // namespace wlctrace
