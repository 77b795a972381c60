#include "engine.h"

#include <gtest/gtest.h>

#include "support.h"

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

}  // namespace
}  // namespace cord::engine
