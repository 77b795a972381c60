#include "engine/tracker.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>

namespace cord::engine {
namespace {

constexpr uint64_t kMiB = 1u << 20;
const uint64_t kBase = uint64_t{1} << 32;

TrackerOptions Small() {
  TrackerOptions o;
  o.firstRegionBytes = 8 * kMiB;
  o.maxRegions = 64;
  return o;
}

// New mappings are cut into regions at fixed offsets; regions of a mapping that went away go; a
// region cut by a changed mapping shares its counts out by size and is read again.
TEST(Tracker, RegionsFollowTheMappings) {
  std::vector<Region> regions;
  FitToMappings(regions, {{kBase, kBase + 20 * kMiB}, {kBase + 64 * kMiB, kBase + 64 * kMiB + 8192}}, Small());
  ASSERT_EQ(regions.size(), 4u);
  EXPECT_EQ(regions[0].end - regions[0].start, 8 * kMiB);
  EXPECT_EQ(regions[2].end, kBase + 20 * kMiB);
  EXPECT_EQ(regions[3].end - regions[3].start, 8192u);
  for (const auto& g : regions) EXPECT_TRUE(g.fresh && !g.counted);

  for (auto& g : regions) {
    g.counted = true;
    g.fresh = false;
    g.dram = g.Pages();
    g.age = 7;
  }
  // The first mapping shrinks to 12 MiB and grows a new one; the small one is gone.
  FitToMappings(regions, {{kBase, kBase + 12 * kMiB}, {kBase + 32 * kMiB, kBase + 40 * kMiB}}, Small());
  ASSERT_EQ(regions.size(), 3u);
  EXPECT_TRUE(regions[0].counted) << "unchanged";
  EXPECT_EQ(regions[0].age, 7);
  EXPECT_EQ(regions[1].end, kBase + 12 * kMiB);
  EXPECT_FALSE(regions[1].counted);
  EXPECT_EQ(regions[1].dram, 1024u) << "4 of its 8 MiB";
  EXPECT_TRUE(regions[2].fresh);
}

// Looks make a region young when any of its pages was touched and age it otherwise; a region just
// moved ages whatever its looks say; one whose pages disagree splits in halves, and neighbours
// touched alike merge.
TEST(Tracker, LooksAgeSplitAndMergeRegions) {
  std::vector<Region> regions;
  FitToMappings(regions, {{kBase, kBase + 32 * kMiB}}, Small());
  ASSERT_EQ(regions.size(), 4u);
  for (auto& g : regions) {
    g.dram = g.Pages();
    g.counted = true;
  }
  regions[2].moved = true;
  std::vector<Sighting> seen = {{0, true, true},  {0, true, true},  {1, true, false}, {1, true, false},
                                {2, true, true},  {3, true, true},  {3, true, false}, {3, false, false}};
  UpdateRegions(regions, seen, Small());
  // 0 and 1 differ, 1 and 2 (moved: aged) merge, 3 splits.
  ASSERT_EQ(regions.size(), 4u);
  EXPECT_EQ(regions[0].age, 0);
  EXPECT_FLOAT_EQ(regions[0].heat, 0.5f);
  EXPECT_EQ(regions[1].start, kBase + 8 * kMiB);
  EXPECT_EQ(regions[1].end, kBase + 24 * kMiB) << "regions 1 and 2 were touched alike";
  EXPECT_EQ(regions[1].age, 1);
  EXPECT_EQ(regions[1].dram, 4096u);
  EXPECT_EQ(regions[2].end - regions[2].start, 4 * kMiB);
  EXPECT_EQ(regions[3].end, kBase + 32 * kMiB);
  EXPECT_EQ(regions[2].dram + regions[3].dram, 2048u) << "shared out by size";
  EXPECT_EQ(regions[2].calm, 2);

  // Halves just made wait before they merge; then regions touched alike become one.
  for (int round = 0; round < 4; round++) {
    std::vector<Sighting> none;
    for (size_t i = 0; i < regions.size(); i++) none.push_back({i, true, false});
    UpdateRegions(regions, none, Small());
  }
  ASSERT_EQ(regions.size(), 1u);
  EXPECT_EQ(regions[0].dram, 8192u);

  // Neighbours of two mappings stay apart, or the mappings would cut them again every round.
  std::vector<Region> two;
  FitToMappings(two, {{kBase, kBase + 8 * kMiB}, {kBase + 8 * kMiB, kBase + 16 * kMiB}}, Small());
  ASSERT_EQ(two.size(), 2u);
  for (int round = 0; round < 4; round++) UpdateRegions(two, {{0, true, false}, {1, true, false}}, Small());
  EXPECT_EQ(two.size(), 2u);

  // No split beyond the most regions there may be.
  TrackerOptions few = Small();
  few.maxRegions = 1;
  std::vector<Region> one;
  FitToMappings(one, {{kBase, kBase + 8 * kMiB}}, few);
  UpdateRegions(one, {{0, true, true}, {0, true, false}}, few);
  EXPECT_EQ(one.size(), 1u);
}

// Where the kernel's marks are the sign, a region just brought to DRAM keeps its age while its
// pages lack marks (the scanner has not come by since the move), for as long as the scanner takes
// to come by; a marked page still tells it untouched. One sent to CXL ages meanwhile.
TEST(Tracker, AMovedRegionWaitsForTheKernelsMarks) {
  TrackerOptions o = Small();
  o.settleRounds = 4;
  std::vector<Region> regions;
  FitToMappings(regions, {{kBase, kBase + 8 * kMiB}}, o);
  ASSERT_EQ(regions.size(), 1u);
  regions[0].age = 30;
  regions[0].moved = true;
  regions[0].promoted = true;
  const Sighting unmarked{0, true, true, true, false}, marked{0, true, false, true, true};
  UpdateRegions(regions, {unmarked}, o);
  EXPECT_EQ(regions[0].age, 31) << "the move's own round ages it";
  UpdateRegions(regions, {unmarked, unmarked}, o);
  UpdateRegions(regions, {unmarked}, o);
  EXPECT_EQ(regions[0].age, 31) << "unmarked pages of a moved region are no touch";
  UpdateRegions(regions, {marked, unmarked}, o);
  EXPECT_EQ(regions[0].age, 32) << "a marked one is";
  UpdateRegions(regions, {unmarked}, o);
  EXPECT_EQ(regions[0].settling, 0);
  EXPECT_EQ(regions[0].age, 32);
  UpdateRegions(regions, {unmarked}, o);
  EXPECT_EQ(regions[0].age, 0) << "once the scanner has been by, a page without its mark was touched";

  // Sent down, it ages meanwhile as the cold pages left on DRAM do.
  regions[0].moved = true;
  regions[0].promoted = false;
  UpdateRegions(regions, {unmarked}, o);
  UpdateRegions(regions, {unmarked}, o);
  EXPECT_EQ(regions[0].age, 2);
}

// Where reads go unseen (DRAM under mode 2), a region without writes ages one round in
// blindAgeEvery; a write still makes it young at once, and seen pages age it as usual.
TEST(Tracker, RegionsWhoseReadsGoUnseenAgeSlowly) {
  TrackerOptions o = Small();
  o.blindAgeEvery = 3;
  std::vector<Region> regions;
  FitToMappings(regions, {{kBase, kBase + 8 * kMiB}}, o);
  Sighting blind{0, true, false};
  blind.blind = true;
  for (int round = 0; round < 6; round++) UpdateRegions(regions, {blind, blind}, o);
  EXPECT_EQ(regions[0].age, 2);
  Sighting written = blind;
  written.touched = true;
  UpdateRegions(regions, {blind, written}, o);
  EXPECT_EQ(regions[0].age, 0);
  UpdateRegions(regions, {{0, true, false}}, o);
  EXPECT_EQ(regions[0].age, 1) << "a page whose reads show ages every round";
}

// On this process: the pages it keeps writing are told from those it leaves alone within a few
// rounds, its counts come out exact, and a round looks at and reads no more than its bounds
// whatever the size.
TEST(Tracker, TellsWrittenPagesOfThisProcessWithinItsBounds) {
  const size_t size = 64 * kMiB, hot = 16 * kMiB;
  auto* raw = static_cast<char*>(::mmap(nullptr, size + 2 * kMiB, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(raw, MAP_FAILED);
  char* p = reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(raw) + 2 * kMiB - 1) / (2 * kMiB) * (2 * kMiB));
  // The mapping exactly: its regions then lie within it.
  if (p > raw) ::munmap(raw, size_t(p - raw));
  ::munmap(p + size, size_t(raw + size + 2 * kMiB - (p + size)));
  ::madvise(p, size, MADV_NOHUGEPAGE);
  for (size_t i = 0; i < size; i += 4096) p[i] = 1;
  if (!Pagemap::Open(static_cast<uint32_t>(::getpid()))->At(uint64_t(p)).written()) {
    ::munmap(p, size);
    GTEST_SKIP() << "no soft-dirty bits on this kernel";
  }
  TrackerOptions o = Small();
  o.looksPerRound = 256;
  o.readsPerRound = 4096;
  o.maxRegions = 256;
  Tracker tr({static_cast<uint32_t>(::getpid()), *StartTime(static_cast<uint32_t>(::getpid()))}, o);
  const FrameNodes frames = FrameNodes::Read();
  const NodeTiers tiers = ReadTiers();
  ASSERT_FALSE(tiers.dram.empty());
  Tracker::Signals signs;
  signs.written = signs.clear = true;
  for (int round = 0; round < 40; round++) {
    ASSERT_TRUE(tr.Round(frames, tiers, signs));
    EXPECT_LE(tr.LastLooks(), std::max<size_t>(o.looksPerRound, tr.regions().size() + 8));
    EXPECT_LE(tr.LastReads(), o.readsPerRound + 512);
    for (size_t i = 0; i < hot; i += 4096) p[i] = static_cast<char>(round);
  }
  uint64_t hotTouched = 0, coldTouched = 0, resident = 0;
  for (const auto& g : tr.regions()) {
    if (g.start < uint64_t(p) || g.end > uint64_t(p) + size) continue;
    resident += g.Resident();
    if (g.end <= uint64_t(p) + hot) hotTouched += g.age <= 1;
    else if (g.start >= uint64_t(p) + hot) coldTouched += g.age <= 1;
  }
  EXPECT_GT(hotTouched, 0u) << "the written part is seen young";
  EXPECT_EQ(coldTouched, 0u) << "the part left alone ages";
  EXPECT_EQ(resident, size / 4096) << "every page counted once, on DRAM";
  EXPECT_TRUE(tr.Counted());
  ::munmap(p, size);
}

}  // namespace
}  // namespace cord::engine
