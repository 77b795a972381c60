#include "engine.h"

#include <gtest/gtest.h>

#include "support.h"

namespace cord::engine {
namespace {

using test::TempDir;

TEST(NumaBalancing, TurnsNormalBalancingOffWhileTieringAndPutsItBack) {
  struct Case {
    const char* name;
    std::string start;
    bool keep, targets;
    std::string during, after;
  } cases[] = {
      {"normal mode is turned off and put back", "1\n", false, true, "0\n", "1\n"},
      {"both modes: memory tiering stays", "3\n", false, true, "2\n", "3\n"},
      {"memory tiering alone is kept", "2\n", false, true, "2\n", "2\n"},
      {"off stays off", "0\n", false, true, "0\n", "0\n"},
      {"kept on request", "1\n", true, true, "1\n", "1\n"},
      {"nothing without targets", "1\n", false, false, "1\n", "1\n"},
  };
  for (const auto& c : cases) {
    TempDir d;
    const std::string path = d.Write("numa_balancing", c.start);
    NumaBalancing b(c.keep, path);
    b.Round(c.targets);
    b.Round(c.targets);
    EXPECT_EQ(test::ReadFile(path), c.during) << c.name;
    b.Restore();
    EXPECT_EQ(test::ReadFile(path), c.after) << c.name;
  }
}

TEST(NumaBalancing, AnOperatorWhoTurnsItOnAgainIsNotFought) {
  TempDir d;
  const std::string path = d.Write("numa_balancing", "1\n");
  NumaBalancing b(false, path);
  b.Round(true);
  ASSERT_EQ(test::ReadFile(path), "0\n");
  d.Write("numa_balancing", "1\n");
  for (int i = 0; i < 3; i++) b.Round(true);
  EXPECT_EQ(test::ReadFile(path), "1\n");
  // Changed by someone else: not put back either.
  d.Write("numa_balancing", "2\n");
  b.Restore();
  EXPECT_EQ(test::ReadFile(path), "2\n");
}

TEST(InstanceLock, OneInstanceOfAProgramPerDirectory) {
  TempDir d;
  const std::string dir = d.path + "/";
  EXPECT_FALSE(InstanceRunning(dir, "memory_profiler"));
  ASSERT_TRUE(TakeInstanceLock(dir, "memory_profiler"));
  EXPECT_TRUE(InstanceRunning(dir, "memory_profiler"));
  EXPECT_FALSE(TakeInstanceLock(dir, "memory_profiler"));
  EXPECT_TRUE(TakeInstanceLock(dir, "data_mover"));  // another program
}

}  // namespace
}  // namespace cord::engine
