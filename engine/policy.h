// The placement policy: from what the tracker knows of one process (its regions, each with how
// many resident pages it has on DRAM and on CXL and how long ago a touch was seen in it) to how
// many pages of which region go where. A pure function, so that it is tested without a kernel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/tracker.h"

namespace cord::engine {

struct Tiers {
  std::vector<int> dram;  // nodes with CPUs
  std::vector<int> cxl;   // CPU-less nodes with memory
};

struct PlanOptions {
  double dramShare = 1.0;  // wanted share of the resident pages on DRAM, within [0, 1]
  size_t budget = 0;       // at most this many base pages moved
  size_t tolerance = 0;    // pages the DRAM count may be off the wanted count before anything moves
  uint32_t swapMargin = 2;  // hot CXL pages trade places with DRAM pages at least this much colder
  // Base pages each DRAM node may still take, by node number (empty: no limit); trades add none.
  std::vector<size_t> dramRoom;
  // The node of each tier that pages go to (the process's own, where most of its pages are).
  int dramHome = -1, cxlHome = -1;
  uint64_t round = 0;  // regions the kernel would not move from are left alone until their time
};

// So many base pages of one region to one node. A trade is two moves, the hot pages up first:
// the cold ones go down only as many as came up (a region's counts can be a share by size until
// it is read, and a trade that only went down would take the share off its mark).
struct PlannedMove {
  size_t region = 0;
  int node = -1;
  uint64_t pages = 0;
  bool trade = false;
  bool operator==(const PlannedMove&) const = default;
};

// Cold pages leave DRAM first and hot pages come back first: when the DRAM share is off by more
// than the tolerance, pages of the coldest regions on DRAM (or of the hottest on CXL) move; with
// the share held, hot pages on CXL trade places with pages of colder regions on DRAM. Regions
// backed by huge pages move 512 pages at a time. Counts are base pages.
std::vector<PlannedMove> Plan(const std::vector<Region>& regions, const Tiers& tiers, const PlanOptions& o);

// The wanted DRAM share in latency mode: the pages of every region touched within coldAge rounds.
double LatencyShare(const std::vector<Region>& regions, uint32_t coldAge);

// The node of the tier that holds most of the process's pages (the first when none does).
int Home(const std::vector<uint64_t>& pagesOn, const std::vector<int>& tier);

}  // namespace cord::engine
