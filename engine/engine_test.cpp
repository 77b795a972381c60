#include "engine/engine.h"

#include <gtest/gtest.h>

#include "tests/support/support.h"

namespace cord::engine {
namespace {

using test::TempDir;

TEST(InstanceLock, OneInstanceOfAProgramPerDirectory) {
  TempDir d;
  const std::string dir = d.path + "/";
  EXPECT_FALSE(InstanceRunning(dir, "memory_profiler"));
  ASSERT_TRUE(TakeInstanceLock(dir, "memory_profiler"));
  EXPECT_TRUE(InstanceRunning(dir, "memory_profiler"));
  EXPECT_FALSE(TakeInstanceLock(dir, "memory_profiler"));
  EXPECT_TRUE(TakeInstanceLock(dir, "data_mover"));  // another program
}

// Rounds fall on whole intervals plus a phase: the profiler's half a round away from the movers'.
TEST(Rounds, StartOnWholeIntervalsPlusThePhase) {
  struct Case {
    uint64_t now, interval, phase, want;
  } cases[] = {
      {1000, 1000, 0, 2000},     // just begun: the next one
      {1001, 1000, 0, 2000},
      {1999, 1000, 500, 2500},   // a round that ran late waits for the next start, not a whole interval
      {2499, 1000, 500, 2500},
      {2500, 1000, 500, 3500},
      {42, 1000, 1500, 500},     // a phase beyond the interval wraps
      {7, 0, 0, 7},              // no interval: at once
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NextRoundStart(c.now, c.interval, c.phase), c.want) << c.now << " " << c.interval << " " << c.phase;
  }
}

}  // namespace
}  // namespace cord::engine
