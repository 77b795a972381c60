#include "engine/placement.h"

#include <algorithm>

#include "engine/kernel/pagemap.h"
#include "engine/kernel/process.h"

namespace cord::engine {

namespace {
// Regions up to this many base pages (512 MiB) are counted again after a move.
constexpr uint64_t kRecountPages = 131072;
}  // namespace

namespace {

bool In(const std::vector<int>& set, int node) { return std::find(set.begin(), set.end(), node) != set.end(); }

}  // namespace

Placed Place(Tracker& tracker, const std::vector<PlannedMove>& plan, const NodeTiers& tiers, const FrameNodes& frames,
             uint64_t round, uint64_t heldRounds) {
  Placed p;
  p.toNode.assign(static_cast<size_t>(std::max(tiers.count, 0)), 0);
  if (plan.empty()) return p;
  const Target& t = tracker.target();
  auto pm = Pagemap::Open(t.pid);
  if (!pm) {
    p.gone = !Same(t);
    if (!p.gone) p.error = pm.error().Short();
    return p;
  }
  const PageFlags& flags = tracker.flags();
  std::vector<PageEntry> scratch;
  std::vector<PageMoveRequest> requests;
  uint64_t tradedUp = 0;  // what the up half of the current trade brought
  for (const PlannedMove& planned : plan) {
    PlannedMove m = planned;
    if (m.region >= tracker.regions().size()) continue;
    Region& g = tracker.regions()[m.region];
    const bool toDram = In(tiers.dram, m.node);
    if (m.trade && toDram) tradedUp = 0;
    if (m.trade && !toDram) m.pages = std::min(m.pages, tradedUp);
    if (m.pages == 0) {
      p.planned += planned.pages;
      continue;
    }
    const std::vector<int>& from = toDram ? tiers.cxl : tiers.dram;
    requests.clear();
    uint64_t found = 0;
    WalkPages(t.pid, *pm, g.start, g.end, frames, flags, scratch, [&](uint64_t addr, int node, uint32_t pages, bool) {
      if (!In(from, node)) return true;
      // A huge page goes whole, once half of it is still wanted.
      if (found + pages > m.pages + pages / 2) return found < m.pages;
      requests.push_back({addr, m.node, pages});
      found += pages;
      return found < m.pages;
    });
    p.planned += planned.pages;
    if (requests.empty()) continue;
    const Moved moved = Move(t, requests, tiers.count);
    uint64_t arrived = 0;
    for (size_t n = 0; n < moved.toNode.size(); n++) {
      if (n >= p.toNode.size()) p.toNode.resize(n + 1, 0);
      p.toNode[n] += moved.toNode[n];
      if (In(toDram ? tiers.dram : tiers.cxl, int(n))) arrived += moved.toNode[n];
    }
    p.total += moved.total;
    if (m.trade && toDram) tradedUp = arrived;
    if (g.Pages() <= kRecountPages) {
      // The region is counted again as it now is: its counts may have been a share by size (a
      // split, a cut mapping), and a plan made from them again would move the same pages back.
      const Counts now = CountPages(t.pid, *pm, g.start, g.end, frames, tiers, flags, scratch);
      g.dram = now.dram;
      g.cxl = now.cxl;
      g.counted = true;
    } else {
      // Too large to read again here: its counts follow what moved, until the tracker reads it.
      uint64_t& gain = toDram ? g.dram : g.cxl;
      uint64_t& loss = toDram ? g.cxl : g.dram;
      gain += arrived;
      loss -= std::min(loss, arrived);
    }
    g.moved = true;
    g.promoted = toDram;
    g.moves++;
    // Most of what was asked stayed: the kernel would not move it (pages it holds, a full node).
    if (moved.total * 10 < found) g.heldUntil = round + heldRounds;
    if (moved.error.size() && p.error.empty()) p.error = moved.error;
    if (moved.gone) {
      p.gone = true;
      break;
    }
  }
  return p;
}

}  // namespace cord::engine
