// The host's hardware topology: machine identity, CPU packages, NUMA nodes, DIMMs, CXL memory
// and storage, discovered anew on every call (the CXL node set alone is kept while the host stays
// the same).
#pragma once

#include <cstdint>
#include <set>

#include "lib/agentapi/records.h"
#include "lib/error/error.h"
#include "cordhost/topology/options.h"

namespace cord::topology {

Result<api::Machine> ParseTopology(const Options& o = {});
// What GET /v1/core/topology answers.
inline Result<api::Machine> GetTopology(const Options& o = {}) { return ParseTopology(o); }

// The NUMA nodes that carry CXL memory. A full discovery, run again once the host's nodes, devices
// or CXL map change, and at least once a minute.
Result<std::set<uint32_t>> GetCXLNumaSet(const Options& o = {});

// Value of a "CXLRAMSize" info in bytes: a bare number of KiB, or a number with a KiB, MiB, GiB or
// TiB suffix.
Result<uint64_t> ParseCXLRAMSize(std::string_view value);

}  // namespace cord::topology
