// show-meminfo: memory use per NUMA node and per memory type from the agent's metrics.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "lib/error/error.h"
#include "lib/metrics/parse.h"
#include "cordhost-client/responses.h"

namespace cord::ctl {

// A boxed text table: "+", "-" and "|" rules above and below the header and below the last
// row; headers in upper case; cells padded by one blank and aligned left.
std::string RenderTable(const std::vector<std::string>& header, const std::vector<std::vector<std::string>>& rows);

// The table of one family: the first label of each sample and its value in KiB with two decimals.
std::string FamilyTable(const metrics::ParsedFamily& family, const std::string& labelHeader);

// The command: each table is printed as soon as it is ready; log takes the tool's log lines.
Result<void> ShowMeminfo(client::ClientWithResponses& client,
                         const std::function<Result<void>(const std::string&)>& print,
                         const std::function<void(const std::string&)>& log);

}  // namespace cord::ctl
