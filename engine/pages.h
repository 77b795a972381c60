// The kernel's means for one process's pages: which are resident, on which node and whether
// written since the last clear (pagemap: frame numbers and soft-dirty bits, the frame's node from
// the nodes' memory blocks), starting a new written-since period (clear_refs), and moving pages
// (move_pages). The page tables are read rather than asked through move_pages, which does not
// report pages that carry the kernel's NUMA-hinting protection. Every call names the process by
// PID and start time, and refuses when the PID has come to name another process or a zombie.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "error/error.h"
#include "policy.h"

namespace cord::engine {

struct Target {
  uint32_t pid = 0;
  uint64_t start = 0;  // start time in clock ticks after boot (/proc/PID/stat field 22)
};

// The process's start time, none when it is gone or has ended as a zombie.
std::optional<uint64_t> StartTime(uint32_t pid);
struct Looked {
  uint64_t start = 0;
  // Page faults of all its threads so far. After a clear every write to a resident page faults
  // once (clear_refs write-protects the page), so a count that has not moved since the page
  // tables were read means the process has written nothing and mapped nothing new since.
  uint64_t faults = 0;
};
// Start time and faults from one read of /proc/PID/stat; none as for StartTime.
std::optional<Looked> Look(uint32_t pid);
// Still the same, running process?
bool Same(const Target& t);

// Which node each physical frame belongs to, from the memory blocks each node lists in sysfs.
class FrameNodes {
 public:
  static FrameNodes Read(const std::string& sys = "/sys");
  int NodeOf(uint64_t pfn) const;
  bool empty() const { return nodeOfBlock_.empty(); }

 private:
  uint64_t blockPages_ = 0;
  std::vector<int16_t> nodeOfBlock_;  // -1: a block that no node lists
};

// The frames' nodes as the programs keep them between rounds: read again once older than 30 s
// (memory can be added or taken offline).
class RecentFrameNodes {
 public:
  const FrameNodes& At(uint64_t nowMs);

 private:
  FrameNodes frames_;
  uint64_t readMs_ = 0;
};

// A mapping as /proc/PID/maps lists it.
struct Range {
  uint64_t start = 0, end = 0;
  bool operator==(const Range&) const = default;
};

struct Sampled {
  std::vector<PageSample> pages;  // in address order: node, pages, written and unknown set
  std::vector<Range> ranges;      // to hand to the next sample
};

// The resident pages that this process alone maps. When clear is set, a new written-since period
// starts right after the page tables were read, so that no write falls between the two. Pages in
// mappings that are not in `before` (new, grown or merged since: the kernel then reports the whole
// mapping as written) are marked unknown. Without frame numbers (no CAP_SYS_ADMIN) the nodes come
// from a move_pages query, which misses pages under NUMA hinting.
Result<Sampled> Sample(const Target& t, const FrameNodes& frames, bool clear, const std::vector<Range>& before = {});
// Resident size and virtual size in bytes.
Result<std::pair<uint64_t, uint64_t>> Sizes(uint32_t pid);
// Starts a new written-since period for every page of the process.
Result<void> ClearWritten(const Target& t);

struct PageMoveRequest {
  uint64_t addr = 0;
  int node = -1;
  uint32_t pages = 1;
};
struct Moved {
  std::vector<uint64_t> toNode;  // base pages that arrived on each node
  uint64_t total = 0;            // base pages moved
  std::vector<uint64_t> held;    // addresses the kernel would not move, in request order
  bool gone = false;             // the process ended or changed under the move
  std::string error;             // the first failure of a batch, if any
};
// Moves the pages in batches, checking before each batch that the process is still the same one;
// stops without error when it is not. A page the kernel does not find because it carries a
// NUMA-hinting mark is read once from outside (which takes the hinting fault and restores its
// page table entry) and tried again.
Moved Move(const Target& t, const std::vector<PageMoveRequest>& moves, int nodes);

struct NodeTiers {
  std::vector<int> dram, cxl;
  int count = 0;  // nodes 0 .. count-1 as the counting of the control library sees them
};
// The nodes the kernel lists as having memory, split into DRAM and CXL: by the agent's topology
// discovery where it has written its CXL node list (file cxlNodes, a kernel node list), else
// those with CPUs are DRAM and those without are CXL (sysfs root for tests).
NodeTiers ReadTiers(const std::string& sys = "/sys", const std::string& cxlNodes = "");
// Where the agent writes its CXL node list in the configuration directory.
std::string CxlNodesFile(const std::string& configDir);

// Base pages each node can still take before its zones' free memory falls to the mark that the
// kernel's reclaim restores there: the high watermark, or with promoMark (the kernel's own
// tiering on) a zone's "promo" mark, its high watermark and the step from low to high once more.
// Counted, as the kernel's own checks do, only what a zone does not keep back for allocations
// that cannot use a higher zone. By node number, from /proc/zoneinfo (empty when it cannot be
// read). Moving pages onto a node past that leaves the kernel nothing for its own allocations
// there: with the slower node's memory all movable, as memory brought online through daxctl is,
// it then ends processes.
std::vector<size_t> NodeRoom(const std::string& zoneinfo = "/proc/zoneinfo", bool promoMark = false);

// This program's own memory from here on: preferably on `nodes` (the CXL nodes; elsewhere when
// those are full), so that the engine's page lists take no DRAM from the processes it tiers.
// Asks the kernel only when the nodes change. Returns whether the preference is in place.
bool PreferOwnMemoryOn(const std::vector<int>& nodes);

// Processes in the cgroup (a path below the cgroup2 root, or the last part of one) and in the
// cgroups below it: in cgroup v2 a parent with children holds no processes itself.
std::vector<uint32_t> CgroupProcesses(const std::string& name, const std::string& root = "/sys/fs/cgroup");

}  // namespace cord::engine
