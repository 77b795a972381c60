#include "pages.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "support.h"

namespace cord::engine {
namespace {

using test::TempDir;

TEST(CgroupProcesses, ByPathOrByLastPartAndNeverOutsideTheRoot) {
  TempDir d;
  d.Write("system.slice/db.service/cgroup.procs", "10\n11\n");
  d.Write("user.slice/user-1.slice/db.service/cgroup.procs", "20\n");
  d.Write("cgroup.procs", "1\n");
  struct Case {
    std::string name;
    std::vector<uint32_t> want;
  } cases[] = {
      {"/system.slice/db.service", {10, 11}},
      {"system.slice/db.service", {10, 11}},
      {"user.slice", {}},  // only the cgroup's own processes
      {"nothing.service", {}},
      {"../etc", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(CgroupProcesses(c.name, d.path), c.want) << c.name;
  auto both = CgroupProcesses("db.service", d.path);
  std::sort(both.begin(), both.end());
  EXPECT_EQ(both, (std::vector<uint32_t>{10, 11, 20}));
}

TEST(Pages, ATargetIsKnownByItsStartTime) {
  auto start = StartTime(static_cast<uint32_t>(::getpid()));
  ASSERT_TRUE(start);
  EXPECT_TRUE(Same({static_cast<uint32_t>(::getpid()), *start}));
  EXPECT_FALSE(Same({static_cast<uint32_t>(::getpid()), *start + 1}));  // the PID names another process
  EXPECT_FALSE(StartTime(0));
  // Nothing is read, cleared or moved for a process that is not the one named.
  const Target other{static_cast<uint32_t>(::getpid()), *start + 1};
  EXPECT_FALSE(Resident(other));
  EXPECT_FALSE(ClearWritten(other));
  std::vector<std::pair<uint64_t, int>> moves{{0x1000, 0}};
  EXPECT_TRUE(Move(other, moves, 1).gone);
}

TEST(Pages, ResidentPagesOfThisProcess) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  std::vector<char> buf(64 * page, 1);
  const Target self{static_cast<uint32_t>(::getpid()), *StartTime(static_cast<uint32_t>(::getpid()))};
  auto pages = Resident(self);
  ASSERT_TRUE(pages) << pages.error().Short();
  const auto first = reinterpret_cast<uint64_t>(buf.data() + page - 1) / page * page;
  size_t found = 0;
  for (const auto& p : *pages) {
    if (p.addr >= first && p.addr < first + 60 * page) {
      found++;
      EXPECT_GE(p.node, 0);
    }
  }
  EXPECT_EQ(found, 60u);
  EXPECT_TRUE(ReadTiers().count >= 1);
}

}  // namespace
}  // namespace cord::engine
