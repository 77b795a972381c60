// The host's NUMA nodes as the engine places pages on them: which frames belong to which node,
// which nodes are DRAM and which CXL, which ones the kernel ranks as a slower memory tier, how
// much each can still take, and where the engine's own memory goes. Readers take the /sys root
// (or a file) so that tests can hand in trees of their own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace cord::engine {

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

struct NodeTiers {
  std::vector<int> dram, cxl;
  int count = 0;  // nodes 0 .. count-1 as the counting of the control library sees them
};
// The nodes the kernel lists as having memory, split into DRAM and CXL: by the agent's topology
// discovery where it has written its CXL node list (file cxlNodes, a kernel node list), else
// those with CPUs are DRAM and those without are CXL.
NodeTiers ReadTiers(const std::string& sys = "/sys", const std::string& cxlNodes = "");
// Where the agent writes its CXL node list in the configuration directory.
std::string CxlNodesFile(const std::string& configDir);

// The nodes the kernel ranks below the nodes with CPUs in its memory tiers (memory that came
// online through the dax driver, as CXL memory does): only their pages carry NUMA-hinting marks
// when the kernel's balancing runs in its memory-tiering mode alone.
std::vector<int> SlowerTierNodes(const std::string& sys = "/sys");

// A kernel node list such as "0-1,3".
std::vector<int> NodeList(const std::string& text);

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
// those are full), so that the engine's lists take no DRAM from the processes it tiers. Asks the
// kernel only when the nodes change. Returns whether the preference is in place.
bool PreferOwnMemoryOn(const std::vector<int>& nodes);

}  // namespace cord::engine
