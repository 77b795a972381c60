// The resident pages of a part of a process, from one read of its page tables: the walk that the
// tracker, the placement and the working-set reader share.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "engine/kernel/nodes.h"
#include "engine/kernel/pagemap.h"

namespace cord::engine {

// Calls fn(addr, node, pages, written) for each resident page over [start, end) that this process
// alone maps, from one read of the page tables: a transparent huge page once, with its 512 pages,
// and a page whose frame this reader may not see with the node the kernel reports (-1 for a marked
// page); written is its soft-dirty bit. fn returns false to stop. scratch holds the entries
// between calls.
using PageFn = std::function<bool(uint64_t addr, int node, uint32_t pages, bool written)>;
void WalkPages(uint32_t pid, const Pagemap& pm, uint64_t start, uint64_t end, const FrameNodes& frames,
               const PageFlags& flags, std::vector<PageEntry>& scratch, const PageFn& fn);

// Resident pages by tier over [start, end), and whether transparent huge pages back them; byNode,
// when given, adds them up by node.
struct Counts {
  uint64_t dram = 0, cxl = 0;
  bool huge = false;
};
Counts CountPages(uint32_t pid, const Pagemap& pm, uint64_t start, uint64_t end, const FrameNodes& frames,
                  const NodeTiers& tiers, const PageFlags& flags, std::vector<PageEntry>& scratch,
                  std::vector<uint64_t>* byNode = nullptr);

}  // namespace cord::engine
