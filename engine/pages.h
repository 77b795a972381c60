// The kernel's means for one process's pages: which are resident and where (pagemap and a
// query-only move_pages), which were written since the last clear (soft-dirty bits, cleared
// through clear_refs), and moving them (move_pages). Every call names the process by PID and
// start time, and refuses when the PID has come to name another process.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "error/error.h"

namespace cord::engine {

struct Target {
  uint32_t pid = 0;
  uint64_t start = 0;  // start time in clock ticks after boot (/proc/PID/stat field 22)
};

// The process's start time, none when it is gone.
std::optional<uint64_t> StartTime(uint32_t pid);
// Still the same process?
bool Same(const Target& t);

struct ResidentPage {
  uint64_t addr = 0;
  int node = -1;
  bool written = false;  // soft-dirty: written since the last clear (or new since then)
};

// The resident pages that this process alone maps, in address order, with their nodes.
Result<std::vector<ResidentPage>> Resident(const Target& t);
// Resident size and virtual size in bytes.
Result<std::pair<uint64_t, uint64_t>> Sizes(uint32_t pid);
// Starts a new written-since period for every page of the process.
Result<void> ClearWritten(const Target& t);

struct Moved {
  std::vector<uint64_t> toNode;  // pages that arrived on each node
  uint64_t total = 0;
  bool gone = false;  // the process ended or changed under the move
  std::string error;  // the first failure of a batch, if any
};
// Moves the pages (addr, node) in batches, checking before each batch that the process is
// still the same one; stops without error when it is not.
Moved Move(const Target& t, const std::vector<std::pair<uint64_t, int>>& moves, int nodes);

struct NodeTiers {
  std::vector<int> dram, cxl;
  int count = 0;  // nodes 0 .. count-1 as the counting of the control library sees them
};
// Nodes with CPUs are DRAM; nodes with memory and no CPUs are CXL (sysfs root for tests).
NodeTiers ReadTiers(const std::string& sys = "/sys");

// Processes in the cgroup (a path below the cgroup2 root, or the last part of one).
std::vector<uint32_t> CgroupProcesses(const std::string& name, const std::string& root = "/sys/fs/cgroup");

}  // namespace cord::engine
