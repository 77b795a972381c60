// A process's memory split into DRAM and CXL bytes, from numastat's per-node table.
#pragma once

#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "error/error.h"

namespace cord::tiering {

struct MemUsage {
  uint64_t dram = 0;
  uint64_t cxl = 0;
};

struct MemUsageOptions {
  std::string tools_dir;  // where numastat is; empty: the directory of the running executable
  std::chrono::milliseconds timeout{5000};
};

// Bytes on nodes outside cxlNodes (DRAM) and inside it (CXL), from "numastat -p PID".
Result<MemUsage> GetProcessMemUsage(uint32_t pid, const std::set<uint32_t>& cxlNodes,
                                    const MemUsageOptions& o = {});

// The split from numastat's output text.
Result<MemUsage> ParseNumastat(std::string_view out, const std::set<uint32_t>& cxlNodes);

}  // namespace cord::tiering
