#include "engine/policy.h"

#include <gtest/gtest.h>

namespace cord::engine {
namespace {

const Tiers kTiers{{0}, {1}};

// A region of 2 MiB (512 pages) at slot i, counted: dram and cxl pages, touched age rounds ago.
Region R(size_t i, uint64_t dram, uint64_t cxl, uint16_t age = 0, bool huge = false) {
  Region g;
  g.start = (uint64_t{1} << 30) + i * (2u << 20);
  g.end = g.start + (2u << 20);
  g.dram = dram;
  g.cxl = cxl;
  g.age = age;
  g.heat = age == 0 ? 1.0f : 0.0f;
  g.huge = huge;
  g.counted = true;
  return g;
}

// Pages on DRAM once the plan is carried out.
uint64_t DramAfter(const std::vector<Region>& regions, const std::vector<PlannedMove>& plan) {
  int64_t dram = 0;
  for (const auto& g : regions) dram += static_cast<int64_t>(g.dram);
  for (const auto& m : plan) dram += m.node == 0 ? int64_t(m.pages) : -int64_t(m.pages);
  return static_cast<uint64_t>(dram);
}
uint64_t Moved(const std::vector<PlannedMove>& plan) {
  uint64_t n = 0;
  for (const auto& m : plan) n += m.pages;
  return n;
}

TEST(Plan, HoldsTheDramShareWithinTheBudget) {
  struct Case {
    const char* name;
    uint64_t dram, cxl;  // over 4 regions alike
    double share;
    size_t budget, tolerance;
    uint64_t wantDram;
    std::vector<size_t> room = {};
  } cases[] = {
      {"half of all-DRAM goes to CXL", 400, 0, 0.5, 1000, 0, 200},
      {"share 1 brings everything back", 120, 280, 1.0, 1000, 0, 400},
      {"share 0 empties DRAM", 160, 40, 0.0, 1000, 0, 0},
      {"within the tolerance nothing moves", 208, 192, 0.5, 1000, 8, 208},
      {"the budget caps a round", 400, 0, 0.2, 120, 0, 280},
      {"no pages", 0, 0, 0.5, 1000, 0, 0},
      {"a full DRAM node takes no more", 120, 280, 1.0, 1000, 0, 120, {0}},
      {"DRAM with room for 80 takes 80", 120, 280, 1.0, 1000, 0, 200, {80}},
      {"room within the tolerance is left alone", 120, 280, 1.0, 1000, 5, 120, {5}},
      {"room beyond the tolerance is taken", 120, 280, 1.0, 1000, 5, 126, {6}},
  };
  for (const auto& c : cases) {
    std::vector<Region> regions;
    for (size_t i = 0; i < 4; i++) regions.push_back(R(i, c.dram / 4, c.cxl / 4, 5));
    PlanOptions o;
    o.dramShare = c.share;
    o.budget = c.budget;
    o.tolerance = c.tolerance;
    o.dramRoom = c.room;
    const auto plan = Plan(regions, kTiers, o);
    EXPECT_LE(Moved(plan), c.budget) << c.name;
    EXPECT_EQ(DramAfter(regions, plan), c.wantDram) << c.name;
    for (const auto& m : plan) {
      const Region& g = regions[m.region];
      EXPECT_LE(m.pages, m.node == 0 ? g.cxl : g.dram) << c.name << ": more than the region has there";
    }
  }
}

// The coldest regions leave DRAM first; the hottest come back from CXL first.
TEST(Plan, ColdRegionsLeaveFirstAndHotRegionsComeBackFirst) {
  std::vector<Region> regions = {R(0, 100, 0, 0), R(1, 100, 0, 9), R(2, 100, 0, 2), R(3, 0, 100, 1), R(4, 0, 100, 7)};
  PlanOptions o;
  o.dramShare = 0.4;  // 200 of 500: 100 go down
  o.budget = 1000;
  auto plan = Plan(regions, kTiers, o);
  ASSERT_EQ(plan, (std::vector<PlannedMove>{{1, 1, 100}}));
  o.dramShare = 0.8;  // 400: 100 come up, from the hottest
  plan = Plan(regions, kTiers, o);
  ASSERT_FALSE(plan.empty());
  EXPECT_EQ(plan.front(), (PlannedMove{3, 0, 100}));
}

// With the share held, hot CXL pages trade places with DRAM pages at least the margin colder.
TEST(Plan, HotCxlPagesTradePlacesWithColderDramPages) {
  std::vector<Region> regions = {R(0, 100, 0, 8), R(1, 0, 100, 0), R(2, 100, 0, 1), R(3, 0, 100, 0)};
  PlanOptions o;
  o.dramShare = 0.5;
  o.budget = 1000;
  auto plan = Plan(regions, kTiers, o);
  EXPECT_EQ(plan, (std::vector<PlannedMove>{{1, 0, 100, true}, {0, 1, 100, true}})) << "up first";
  EXPECT_EQ(DramAfter(regions, plan), 200u) << "the share is kept";
  o.budget = 50;  // half each way
  EXPECT_EQ(Plan(regions, kTiers, o), (std::vector<PlannedMove>{{1, 0, 25, true}, {0, 1, 25, true}}));
  regions[0].age = 1;  // within the margin: nothing to gain
  o.budget = 1000;
  EXPECT_TRUE(Plan(regions, kTiers, o).empty());
}

TEST(Plan, NeedsBothTiersAndABudget) {
  std::vector<Region> regions = {R(0, 100, 0, 5)};
  PlanOptions o;
  o.dramShare = 0.0;
  o.budget = 1000;
  EXPECT_TRUE(Plan(regions, Tiers{{0}, {}}, o).empty());
  EXPECT_TRUE(Plan(regions, Tiers{{}, {1}}, o).empty());
  o.budget = 0;
  EXPECT_TRUE(Plan(regions, kTiers, o).empty());
  o.budget = 1000;
  o.cxlHome = 3;  // the process's own CXL node
  EXPECT_EQ(Plan(regions, Tiers{{0}, {1, 3}}, o), (std::vector<PlannedMove>{{0, 3, 100}}));
  EXPECT_EQ(Home({5, 0, 7, 9}, {1, 3}), 3);
  EXPECT_EQ(Home({}, {1, 3}), 1) << "none yet: the first";
}

// A region of huge pages moves 512 pages at a time (one once half of it is wanted), and a region
// the kernel would not move from is left alone until its time.
TEST(Plan, HugePagesMoveWholeAndHeldRegionsWait) {
  std::vector<Region> regions = {R(0, 1024, 0, 9, true), R(1, 300, 0, 5)};
  PlanOptions o;
  o.budget = 10000;
  o.dramShare = 1.0 - 700.0 / 1324.0;  // 700 go down: one huge page, then 188 base pages
  auto plan = Plan(regions, kTiers, o);
  EXPECT_EQ(plan, (std::vector<PlannedMove>{{0, 1, 512}, {1, 1, 188}}));
  o.dramShare = 1.0 - 300.0 / 1324.0;  // 300: more than half a huge page, so one whole
  EXPECT_EQ(Plan(regions, kTiers, o), (std::vector<PlannedMove>{{0, 1, 512}}));
  regions[0].heldUntil = 10;
  o.round = 9;
  EXPECT_EQ(Plan(regions, kTiers, o), (std::vector<PlannedMove>{{1, 1, 300}}));
  o.round = 10;
  EXPECT_EQ(Plan(regions, kTiers, o), (std::vector<PlannedMove>{{0, 1, 512}}));
}

TEST(LatencyShare, CountsTheRegionsTouchedWithinTheColdAge) {
  std::vector<Region> regions = {R(0, 100, 0, 0), R(1, 0, 100, 4), R(2, 100, 100, 5), R(3, 0, 0, 0)};
  EXPECT_DOUBLE_EQ(LatencyShare(regions, 5), 0.5);
  EXPECT_DOUBLE_EQ(LatencyShare({}, 5), 1.0);
}

}  // namespace
}  // namespace cord::engine
