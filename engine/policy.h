// The placement policy: from what was sampled of one process (each resident page's node and how
// long ago it was last written) to which pages move where. A pure function, so that it is tested
// without a kernel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace cord::engine {

// One per resident page of a target, so kept to 16 bytes; the same list goes from the page-table
// read through aging to the plan, so that a round holds it once.
struct PageSample {
  uint64_t addr = 0;
  int16_t node = -1;
  uint16_t age = 0;    // scans since the page was last seen written (at most kMaxAge); 0: written in the last one
  uint16_t pages = 1;  // base pages behind the entry: 512 for a transparent huge page, moved whole
  bool held = false;   // the kernel refused to move it: counted where it is, never planned
  // As the page tables told it: written since the last clear (soft-dirty), and in a mapping that is
  // new or changed since the last read (written then tells nothing).
  bool written : 1 = false;
  bool unknown : 1 = false;
};

constexpr uint16_t kMaxAge = UINT16_MAX;
static_assert(sizeof(PageSample) == 16);

struct PageMove {
  uint64_t addr = 0;
  int node = -1;
  uint32_t pages = 1;
};

struct Tiers {
  std::vector<int> dram;  // nodes with CPUs
  std::vector<int> cxl;   // CPU-less nodes with memory
};

struct PlanOptions {
  double dramShare = 1.0;  // wanted share of the resident pages on DRAM nodes, within [0, 1]
  size_t budget = 0;       // at most this many base pages moved
  size_t tolerance = 0;    // pages the DRAM count may be off the wanted count before anything moves
  uint32_t swapMargin = 2;  // a hot CXL page trades places with a DRAM page at least this much colder
  // Base pages each DRAM node may still take, by node number (empty: no limit); trades add none.
  std::vector<size_t> dramRoom;
};

// Cold pages leave DRAM first and hot pages come back first: when the DRAM share is off by more
// than the tolerance, the coldest DRAM pages (or the hottest CXL pages) move; with the share held,
// hot CXL pages trade places with colder DRAM pages. Pages on nodes of neither tier are left alone.
// Shares and budget count base pages.
std::vector<PageMove> Plan(const std::vector<PageSample>& pages, const Tiers& tiers, const PlanOptions& o);

// The wanted DRAM share in latency mode: every page written within coldAge scans stays on DRAM.
double LatencyShare(const std::vector<PageSample>& pages, const Tiers& tiers, uint32_t coldAge);

}  // namespace cord::engine
