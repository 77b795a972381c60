#include "engine/policy.h"

#include <algorithm>
#include <climits>
#include <cmath>

namespace cord::engine {

namespace {

uint64_t Unit(const Region& g) { return g.huge ? kHugePages : 1; }

// n rounded to whole units; a unit is taken whole once half of it is still wanted.
uint64_t Whole(uint64_t n, uint64_t avail, uint64_t unit) {
  const uint64_t whole = n / unit * unit;
  if (whole == 0 && unit > 1 && n >= unit / 2 && avail >= unit) return unit;
  return std::min(whole, avail / unit * unit);
}

}  // namespace

int Home(const std::vector<uint64_t>& pagesOn, const std::vector<int>& tier) {
  if (tier.empty()) return -1;
  int best = tier.front();
  uint64_t most = 0;
  for (int n : tier) {
    const uint64_t here = n >= 0 && size_t(n) < pagesOn.size() ? pagesOn[size_t(n)] : 0;
    if (here > most) {
      best = n;
      most = here;
    }
  }
  return best;
}

std::vector<PlannedMove> Plan(const std::vector<Region>& regions, const Tiers& tiers, const PlanOptions& o) {
  std::vector<PlannedMove> moves;
  if (tiers.dram.empty() || tiers.cxl.empty() || o.budget == 0) return moves;
  const int dramHome = o.dramHome >= 0 ? o.dramHome : tiers.dram.front();
  const int cxlHome = o.cxlHome >= 0 ? o.cxlHome : tiers.cxl.front();
  uint64_t dramPages = 0, resident = 0;
  std::vector<size_t> dram, cxl;  // candidate regions
  for (size_t i = 0; i < regions.size(); i++) {
    const Region& g = regions[i];
    dramPages += g.dram;
    resident += g.Resident();
    if (g.heldUntil > o.round) continue;
    if (g.dram > 0) dram.push_back(i);
    if (g.cxl > 0) cxl.push_back(i);
  }
  if (resident == 0) return moves;
  const uint64_t want = static_cast<uint64_t>(std::llround(std::clamp(o.dramShare, 0.0, 1.0) * double(resident)));
  // What is left of each region's pages on each side once planned moves are counted.
  std::vector<uint64_t> dramLeft(regions.size()), cxlLeft(regions.size());
  for (size_t i = 0; i < regions.size(); i++) {
    dramLeft[i] = regions[i].dram;
    cxlLeft[i] = regions[i].cxl;
  }
  // Coldest first on DRAM, hottest first on CXL; the address breaks ties so plans are stable.
  auto colder = [&](size_t a, size_t b) {
    const Region &x = regions[a], &y = regions[b];
    if (x.age != y.age) return x.age > y.age;
    if (x.heat != y.heat) return x.heat < y.heat;
    return x.start < y.start;
  };
  auto hotter = [&](size_t a, size_t b) {
    const Region &x = regions[a], &y = regions[b];
    if (x.age != y.age) return x.age < y.age;
    if (x.heat != y.heat) return x.heat > y.heat;
    return x.start < y.start;
  };
  std::sort(dram.begin(), dram.end(), colder);
  std::sort(cxl.begin(), cxl.end(), hotter);
  uint64_t budget = o.budget;
  // Takes pages from the regions of `from` in order until `wanted` are planned or the budget ends.
  auto take = [&](const std::vector<size_t>& from, std::vector<uint64_t>& left, uint64_t wanted, int to) {
    uint64_t got = 0;
    for (size_t i : from) {
      if (got >= wanted || budget == 0) break;
      const uint64_t unit = Unit(regions[i]);
      const uint64_t n = Whole(std::min(wanted - got, budget), left[i], unit);
      if (n == 0 || n > budget) continue;
      moves.push_back({i, to, n});
      left[i] -= n;
      got += n;
      budget -= n;
    }
  };
  if (dramPages > want + o.tolerance) {
    take(dram, dramLeft, dramPages - want, cxlHome);
  } else if (dramPages + o.tolerance < want) {
    uint64_t room = UINT64_MAX;
    if (!o.dramRoom.empty()) room = dramHome >= 0 && size_t(dramHome) < o.dramRoom.size() ? o.dramRoom[size_t(dramHome)] : 0;
    // Room within the tolerance is left alone: near its mark a node's free memory moves by that
    // much from round to round, and taking it a few pages at a time keeps the process from
    // settling.
    if (room > o.tolerance) take(cxl, cxlLeft, std::min(want - dramPages, room), dramHome);
  }

  // Trades keep the share and bring the hottest pages to DRAM; only regions of one page size
  // trade, page for page.
  size_t i = 0, j = 0;
  while (i < dram.size() && j < cxl.size() && budget >= 2) {
    const size_t c = dram[i], h = cxl[j];
    if (dramLeft[c] == 0) {
      i++;
      continue;
    }
    if (cxlLeft[h] == 0) {
      j++;
      continue;
    }
    const Region &cold = regions[c], &hot = regions[h];
    if (cold.age < uint32_t(hot.age) + o.swapMargin) break;
    if (cold.huge != hot.huge) {
      (cold.huge ? i : j)++;
      continue;
    }
    const uint64_t unit = Unit(cold);
    const uint64_t n = Whole(std::min({dramLeft[c], cxlLeft[h], budget / 2}), std::min(dramLeft[c], cxlLeft[h]), unit);
    if (n == 0) break;
    moves.push_back({h, dramHome, n, true});
    moves.push_back({c, cxlHome, n, true});
    dramLeft[c] -= n;
    cxlLeft[h] -= n;
    budget -= 2 * n;
  }
  return moves;
}

double LatencyShare(const std::vector<Region>& regions, uint32_t coldAge) {
  uint64_t resident = 0, warm = 0;
  for (const Region& g : regions) {
    resident += g.Resident();
    if (g.age < coldAge) warm += g.Resident();
  }
  return resident == 0 ? 1.0 : double(warm) / double(resident);
}

}  // namespace cord::engine
