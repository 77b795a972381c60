#include "policy.h"

#include <algorithm>
#include <cmath>
#include <map>

namespace cord::engine {

namespace {

bool In(const std::vector<int>& set, int node) { return std::find(set.begin(), set.end(), node) != set.end(); }

// The node of the tier that already holds most of the process's pages there (the first on a tie),
// so that a process's memory stays together.
int Home(const std::vector<const PageSample*>& onTier, const std::vector<int>& tier) {
  std::map<int, size_t> count;
  for (const auto* p : onTier) count[p->node]++;
  int best = tier.front();
  size_t most = 0;
  for (int n : tier) {
    if (count[n] > most) {
      best = n;
      most = count[n];
    }
  }
  return best;
}

}  // namespace

std::vector<PageMove> Plan(const std::vector<PageSample>& pages, const Tiers& tiers, const PlanOptions& o) {
  std::vector<PageMove> moves;
  if (tiers.dram.empty() || tiers.cxl.empty() || o.budget == 0) return moves;
  std::vector<const PageSample*> dram, cxl;
  for (const auto& p : pages) {
    if (In(tiers.dram, p.node)) dram.push_back(&p);
    else if (In(tiers.cxl, p.node)) cxl.push_back(&p);
  }
  const size_t resident = dram.size() + cxl.size();
  if (resident == 0) return moves;
  const size_t want = static_cast<size_t>(std::llround(std::clamp(o.dramShare, 0.0, 1.0) * double(resident)));
  const int dramHome = Home(dram, tiers.dram), cxlHome = Home(cxl, tiers.cxl);

  // Coldest first on DRAM, hottest first on CXL; the address breaks ties so plans are stable.
  auto colder = [](const PageSample* a, const PageSample* b) { return a->age != b->age ? a->age > b->age : a->addr < b->addr; };
  auto hotter = [](const PageSample* a, const PageSample* b) { return a->age != b->age ? a->age < b->age : a->addr < b->addr; };
  size_t budget = o.budget;
  size_t d = 0, c = 0;  // pages of dram and cxl already planned
  if (dram.size() > want + o.tolerance) {
    const size_t n = std::min(dram.size() - want, budget);
    std::partial_sort(dram.begin(), dram.begin() + n, dram.end(), colder);
    for (; d < n; d++) moves.push_back({dram[d]->addr, cxlHome});
    budget -= n;
  } else if (dram.size() + o.tolerance < want) {
    const size_t n = std::min(want - dram.size(), budget);
    std::partial_sort(cxl.begin(), cxl.begin() + n, cxl.end(), hotter);
    for (; c < n; c++) moves.push_back({cxl[c]->addr, dramHome});
    budget -= n;
  }

  // Trades keep the share and bring the hottest pages to DRAM.
  const size_t pairs = std::min({budget / 2, dram.size() - d, cxl.size() - c});
  if (pairs == 0) return moves;
  std::partial_sort(dram.begin() + d, dram.begin() + d + pairs, dram.end(), colder);
  std::partial_sort(cxl.begin() + c, cxl.begin() + c + pairs, cxl.end(), hotter);
  for (size_t i = 0; i < pairs; i++) {
    const PageSample* cold = dram[d + i];
    const PageSample* hot = cxl[c + i];
    if (cold->age < hot->age + o.swapMargin) break;
    moves.push_back({cold->addr, cxlHome});
    moves.push_back({hot->addr, dramHome});
  }
  return moves;
}

double LatencyShare(const std::vector<PageSample>& pages, const Tiers& tiers, uint32_t coldAge) {
  size_t resident = 0, warm = 0;
  for (const auto& p : pages) {
    if (!In(tiers.dram, p.node) && !In(tiers.cxl, p.node)) continue;
    resident++;
    if (p.age < coldAge) warm++;
  }
  return resident == 0 ? 1.0 : double(warm) / double(resident);
}

}  // namespace cord::engine
