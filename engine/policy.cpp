#include "policy.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>

namespace cord::engine {

namespace {

bool In(const std::vector<int>& set, int node) { return std::find(set.begin(), set.end(), node) != set.end(); }

// The node of the tier that already holds most of the process's entries there (the first on a
// tie), so that a process's memory stays together.
int Home(const std::vector<size_t>& entriesOn, const std::vector<int>& tier) {
  int best = tier.front();
  size_t most = 0;
  for (int n : tier) {
    const size_t here = n >= 0 && size_t(n) < entriesOn.size() ? entriesOn[size_t(n)] : 0;
    if (here > most) {
      best = n;
      most = here;
    }
  }
  return best;
}

}  // namespace

std::vector<PageMove> Plan(const std::vector<PageSample>& pages, const Tiers& tiers, const PlanOptions& o) {
  std::vector<PageMove> moves;
  if (tiers.dram.empty() || tiers.cxl.empty() || o.budget == 0) return moves;
  // One pointer per candidate page, each list allocated once: this runs over every resident page.
  std::vector<const PageSample*> dram, cxl;  // candidates
  std::vector<size_t> entriesOn;             // by node
  size_t dramPages = 0, resident = 0, dramCandidates = 0, cxlCandidates = 0;
  for (const auto& p : pages) {
    const bool d = In(tiers.dram, p.node);
    if (!d && !In(tiers.cxl, p.node)) continue;
    resident += p.pages;
    if (d) dramPages += p.pages;
    if (size_t(p.node) >= entriesOn.size()) entriesOn.resize(size_t(p.node) + 1, 0);
    entriesOn[size_t(p.node)]++;
    if (!p.held) (d ? dramCandidates : cxlCandidates)++;
  }
  if (resident == 0) return moves;
  dram.reserve(dramCandidates);
  cxl.reserve(cxlCandidates);
  for (const auto& p : pages) {
    if (p.held) continue;
    if (In(tiers.dram, p.node)) dram.push_back(&p);
    else if (In(tiers.cxl, p.node)) cxl.push_back(&p);
  }
  const size_t want = static_cast<size_t>(std::llround(std::clamp(o.dramShare, 0.0, 1.0) * double(resident)));
  const int dramHome = Home(entriesOn, tiers.dram), cxlHome = Home(entriesOn, tiers.cxl);

  // Coldest first on DRAM, hottest first on CXL; the address breaks ties so plans are stable.
  auto colder = [](const PageSample* a, const PageSample* b) { return a->age != b->age ? a->age > b->age : a->addr < b->addr; };
  auto hotter = [](const PageSample* a, const PageSample* b) { return a->age != b->age ? a->age < b->age : a->addr < b->addr; };
  size_t budget = o.budget;
  size_t d = 0, c = 0;  // candidates of dram and cxl already planned
  // Takes entries from the front of v (sorted by less) until `pagesWanted` base pages are covered
  // or the budget ends; an entry much larger than what is still wanted is skipped.
  auto take = [&](std::vector<const PageSample*>& v, size_t& at, size_t pagesWanted, int to, auto less) {
    std::sort(v.begin(), v.end(), less);
    size_t got = 0;
    for (size_t i = 0; i < v.size() && got < pagesWanted && budget > 0; i++) {
      const PageSample* p = v[i];
      if (p->pages > budget) break;  // what is left of the budget goes to no hotter page
      if (got + p->pages > pagesWanted + p->pages / 2) continue;
      moves.push_back({p->addr, to, p->pages});
      got += p->pages;
      budget -= p->pages;
      std::swap(v[at++], v[i]);
    }
    // Keep the rest in order for the trades.
    std::sort(v.begin() + at, v.end(), less);
  };
  if (dramPages > want + o.tolerance) {
    take(dram, d, dramPages - want, cxlHome, colder);
  } else if (dramPages + o.tolerance < want) {
    size_t room = SIZE_MAX;
    if (!o.dramRoom.empty()) room = dramHome >= 0 && size_t(dramHome) < o.dramRoom.size() ? o.dramRoom[size_t(dramHome)] : 0;
    // Room within the tolerance is left alone: near its mark a node's free memory moves by that
    // much from round to round, and taking it a few pages at a time keeps the process from
    // settling (a full read of its page tables every round).
    if (room > o.tolerance) take(cxl, c, std::min(want - dramPages, room), dramHome, hotter);
  }

  // Trades keep the share and bring the hottest pages to DRAM; only entries of one size trade.
  if (d >= dram.size() || c >= cxl.size() || budget < 2) return moves;
  // At rest most rounds end here: a linear look before any sorting.
  uint32_t oldest = 0, newest = UINT32_MAX;
  for (size_t i = d; i < dram.size(); i++) oldest = std::max<uint32_t>(oldest, dram[i]->age);
  for (size_t i = c; i < cxl.size(); i++) newest = std::min<uint32_t>(newest, cxl[i]->age);
  if (oldest < newest + o.swapMargin) return moves;
  // take() left the side it took from in order; the other one is sorted here.
  if (d == 0) std::sort(dram.begin(), dram.end(), colder);
  if (c == 0) std::sort(cxl.begin(), cxl.end(), hotter);
  for (size_t i = d, j = c; i < dram.size() && j < cxl.size();) {
    const PageSample* cold = dram[i];
    const PageSample* hot = cxl[j];
    if (cold->age < hot->age + o.swapMargin) break;
    if (cold->pages != hot->pages) {
      (cold->pages > hot->pages ? i : j)++;
      continue;
    }
    if (budget < 2 * size_t(cold->pages)) break;
    moves.push_back({cold->addr, cxlHome, cold->pages});
    moves.push_back({hot->addr, dramHome, hot->pages});
    budget -= 2 * size_t(cold->pages);
    i++;
    j++;
  }
  return moves;
}

double LatencyShare(const std::vector<PageSample>& pages, const Tiers& tiers, uint32_t coldAge) {
  size_t resident = 0, warm = 0;
  for (const auto& p : pages) {
    if (!In(tiers.dram, p.node) && !In(tiers.cxl, p.node)) continue;
    resident += p.pages;
    if (p.age < coldAge) warm += p.pages;
  }
  return resident == 0 ? 1.0 : double(warm) / double(resident);
}

}  // namespace cord::engine
