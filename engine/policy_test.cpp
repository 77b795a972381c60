#include "policy.h"

#include <gtest/gtest.h>

#include <map>

namespace cord::engine {
namespace {

const Tiers kTiers{{0}, {1}};

// n pages from addr base on node, with ages from the function.
std::vector<PageSample> Pages(size_t n, int node, uint64_t base, uint32_t (*age)(size_t)) {
  std::vector<PageSample> v;
  for (size_t i = 0; i < n; i++) v.push_back({base + i * 4096, static_cast<int16_t>(node), static_cast<uint16_t>(age(i))});
  return v;
}
uint32_t Zero(size_t) { return 0; }
uint32_t Index(size_t i) { return static_cast<uint32_t>(i); }

// Nodes after the plan is carried out.
std::map<uint64_t, int> After(std::vector<PageSample> pages, const std::vector<PageMove>& plan) {
  std::map<uint64_t, int> node;
  for (const auto& p : pages) node[p.addr] = p.node;
  for (const auto& m : plan) node[m.addr] = m.node;
  return node;
}
size_t On(const std::map<uint64_t, int>& nodes, int n) {
  size_t c = 0;
  for (const auto& [a, node] : nodes) c += node == n;
  return c;
}

TEST(Plan, HoldsTheDramShareWithinTheBudget) {
  struct Case {
    const char* name;
    size_t dram, cxl;
    double share;
    size_t budget, tolerance, wantDram;
    std::vector<size_t> room = {};
  } cases[] = {
      {"half of all-DRAM goes to CXL", 100, 0, 0.5, 1000, 0, 50},
      {"share 1 brings everything back", 30, 70, 1.0, 1000, 0, 100},
      {"share 0 empties DRAM", 40, 10, 0.0, 1000, 0, 0},
      {"within the tolerance nothing moves", 52, 48, 0.5, 1000, 2, 52},
      {"the budget caps a round", 100, 0, 0.2, 30, 0, 70},
      {"no pages", 0, 0, 0.5, 1000, 0, 0},
      {"a full DRAM node takes no more", 30, 70, 1.0, 1000, 0, 30, {0}},
      {"DRAM with room for 20 takes 20", 30, 70, 1.0, 1000, 0, 50, {20}},
      {"room within the tolerance is left alone", 30, 70, 1.0, 1000, 5, 30, {5}},
      {"room beyond the tolerance is taken", 30, 70, 1.0, 1000, 5, 36, {6}},
  };
  for (const auto& c : cases) {
    auto pages = Pages(c.dram, 0, 0, Zero);
    auto more = Pages(c.cxl, 1, 1 << 30, Zero);
    pages.insert(pages.end(), more.begin(), more.end());
    PlanOptions o{c.share, c.budget, c.tolerance, 2, c.room};
    auto plan = Plan(pages, kTiers, o);
    EXPECT_LE(plan.size(), c.budget) << c.name;
    EXPECT_EQ(On(After(pages, plan), 0), c.wantDram) << c.name;
  }
}

TEST(Plan, ColdPagesLeaveFirstAndHotPagesComeBackFirst) {
  // DRAM pages aged 0..9: demoting 4 takes ages 9, 8, 7, 6.
  auto pages = Pages(10, 0, 0, Index);
  auto plan = Plan(pages, kTiers, {0.6, 100, 0, 2, {}});
  ASSERT_EQ(plan.size(), 4u);
  for (const auto& m : plan) {
    EXPECT_EQ(m.node, 1);
    EXPECT_GE(m.addr / 4096, 6u);
  }
  // CXL pages aged 0..9: promoting 3 takes ages 0, 1, 2.
  pages = Pages(10, 1, 0, Index);
  plan = Plan(pages, kTiers, {0.3, 100, 0, 2, {}});
  ASSERT_EQ(plan.size(), 3u);
  for (const auto& m : plan) {
    EXPECT_EQ(m.node, 0);
    EXPECT_LT(m.addr / 4096, 3u);
  }
}

TEST(Plan, HotCxlPagesTradePlacesWithColderDramPages) {
  // Share held (5 of 10 on DRAM); DRAM pages are old, CXL pages were just written.
  auto pages = Pages(5, 0, 0, [](size_t) { return 9u; });
  auto hot = Pages(5, 1, 1 << 30, Zero);
  pages.insert(pages.end(), hot.begin(), hot.end());
  auto plan = Plan(pages, kTiers, {0.5, 100, 0, 2, {}});
  auto nodes = After(pages, plan);
  EXPECT_EQ(On(nodes, 0), 5u);
  for (const auto& h : hot) EXPECT_EQ(nodes[h.addr], 0) << h.addr;
  // A trade adds nothing to DRAM, so a full DRAM node still trades.
  EXPECT_EQ(Plan(pages, kTiers, {0.5, 100, 0, 2, {0}}).size(), plan.size());
  // Within the margin nothing trades, and a budget of one allows no pair.
  for (auto& p : pages) p.age = p.node == 0 ? 1 : 0;
  EXPECT_TRUE(Plan(pages, kTiers, {0.5, 100, 0, 2, {}}).empty());
  for (auto& p : pages) p.age = p.node == 0 ? 9 : 0;
  EXPECT_TRUE(Plan(pages, kTiers, {0.5, 1, 0, 2, {}}).empty());
}

TEST(Plan, LeavesOtherNodesAndNeedsBothTiers) {
  auto pages = Pages(10, 2, 0, Zero);  // a node of neither tier
  EXPECT_TRUE(Plan(pages, {{0}, {1}}, {0.0, 100, 0, 2, {}}).empty());
  pages = Pages(10, 0, 0, Zero);
  EXPECT_TRUE(Plan(pages, {{0}, {}}, {0.0, 100, 0, 2, {}}).empty());
  // With two CXL nodes, demoted pages join the one that holds most of the process already.
  pages = Pages(10, 0, 0, Zero);
  auto onThree = Pages(3, 3, 1 << 30, Zero);
  pages.insert(pages.end(), onThree.begin(), onThree.end());
  for (const auto& m : Plan(pages, {{0}, {1, 3}}, {0.0, 100, 0, 2, {}})) EXPECT_EQ(m.node, 3);
}

TEST(Plan, HugePagesCountByTheirPagesAndHeldPagesStayWhereTheyWereSent) {
  // 4 huge pages (2048 pages) and 2048 base pages, all on DRAM; half to CXL: the 4 huge pages
  // are the coldest and go whole, and nothing else.
  std::vector<PageSample> pages;
  for (uint64_t i = 0; i < 4; i++) pages.push_back({i << 21, 0, 9, 512, false});
  for (uint64_t i = 0; i < 2048; i++) pages.push_back({(1ull << 30) + i * 4096, 0, 0, 1, false});
  auto plan = Plan(pages, kTiers, {0.5, 100000, 0, 2, {}});
  ASSERT_EQ(plan.size(), 4u);
  for (const auto& m : plan) EXPECT_EQ(m.pages, 512u);
  // The budget counts base pages: 1000 pages allow one huge page.
  EXPECT_EQ(Plan(pages, kTiers, {0.5, 1000, 0, 2, {}}).size(), 1u);

  // 10 pages, 2 of them held (the kernel refused to send them to CXL): they count as on CXL,
  // are not planned, and no other page goes in their place.
  pages = Pages(10, 0, 0, Index);
  for (int i : {8, 9}) {
    pages[i].node = 1;
    pages[i].held = true;
  }
  plan = Plan(pages, kTiers, {0.5, 100, 0, 2, {}});
  ASSERT_EQ(plan.size(), 3u);
  for (const auto& m : plan) EXPECT_TRUE(m.addr / 4096 >= 5 && m.addr / 4096 <= 7) << m.addr;
  EXPECT_EQ(LatencyShare(pages, kTiers, 5), 0.5);
}

TEST(LatencyShare, CountsPagesWrittenWithinTheColdAge) {
  auto pages = Pages(10, 0, 0, Index);
  EXPECT_DOUBLE_EQ(LatencyShare(pages, kTiers, 4), 0.4);
  EXPECT_DOUBLE_EQ(LatencyShare({}, kTiers, 4), 1.0);
}

}  // namespace
}  // namespace cord::engine
