// The host's user-space processes with their CPU usage over a one-second window and the split of
// their memory between DRAM and CXL NUMA nodes.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "lib/agentapi/records.h"
#include "lib/error/error.h"
#include "cordhost/tiering/memusage.h"
#include "cordhost/topology/options.h"

namespace cord::core {

struct ProcessOptions {
  std::string proc_root = "/proc";
  topology::Options topology;          // the discovery that names the CXL NUMA nodes
  tiering::MemUsageOptions memusage;   // numastat's location and time-out
  std::function<void()> pause;         // the sampling window; empty: one second
};

Result<std::vector<api::Process>> GetAllProcesses(const ProcessOptions& o = {});
// What GET /v1/core/processes answers.
inline Result<std::vector<api::Process>> GetProcesses(const ProcessOptions& o = {}) { return GetAllProcesses(o); }

}  // namespace cord::core
