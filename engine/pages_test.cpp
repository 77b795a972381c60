#include "pages.h"

#include <gtest/gtest.h>
#include <linux/mempolicy.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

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
      {"user.slice", {20}},  // a parent: the processes of the cgroups below it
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
  EXPECT_FALSE(Sample(other, FrameNodes::Read(), true));
  EXPECT_FALSE(ClearWritten(other));
  EXPECT_TRUE(Move(other, {{0x1000, 0, 1}}, 1).gone);
}

TEST(Pages, ResidentPagesOfThisProcess) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  std::vector<char> buf(64 * page, 1);
  const Target self{static_cast<uint32_t>(::getpid()), *StartTime(static_cast<uint32_t>(::getpid()))};
  auto sampled = Sample(self, FrameNodes::Read(), false);
  ASSERT_TRUE(sampled) << sampled.error().Short();
  const auto* pages = &sampled->pages;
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

TEST(Pages, NodesOfFramesAndTiersFromTheNodesTheKernelLists) {
  TempDir d;
  d.Write("devices/system/memory/block_size_bytes", "8000000\n");  // 128 MiB: 32768 frames
  d.Write("devices/system/node/has_memory", "0,2-3\n");
  d.Write("devices/system/node/has_cpu", "0,3\n");
  for (const char* f : {"node0/memory0", "node0/memory1", "node2/memory5", "node3/memory7", "node1/cpulist"}) {
    d.Write(std::string("devices/system/node/") + f + "/online", "1\n");
  }
  const auto frames = FrameNodes::Read(d.path);
  struct Case {
    uint64_t pfn;
    int node;
  } cases[] = {{0, 0}, {32768 * 2 - 1, 0}, {32768 * 5, 2}, {32768 * 7 + 9, 3}, {32768 * 3, -1}, {1ull << 40, -1}};
  for (const auto& c : cases) EXPECT_EQ(frames.NodeOf(c.pfn), c.node) << c.pfn;
  // No node 1 with memory: the nodes after it still count. Without the agent's list node 3 has
  // CPUs, so it is DRAM; with it, the list decides, and only for nodes that have memory.
  struct Tiers {
    const char* list;  // nullptr: no file
    std::vector<int> dram, cxl;
  } tiers[] = {{nullptr, {0, 3}, {2}}, {"2\n", {0, 3}, {2}}, {"3,1\n", {0, 2}, {3}}, {"2-3\n", {0}, {2, 3}}, {"\n", {0, 2, 3}, {}}};
  for (const auto& c : tiers) {
    ::unlink((d.path + "/cxl_nodes").c_str());
    if (c.list) d.Write("cxl_nodes", c.list);
    const auto t = ReadTiers(d.path, CxlNodesFile(d.path));
    EXPECT_EQ(t.dram, c.dram) << (c.list ? c.list : "no list");
    EXPECT_EQ(t.cxl, c.cxl) << (c.list ? c.list : "no list");
    EXPECT_EQ(t.count, 4);
  }
}

// What each node can still take: per zone, its free pages less its mark (high, or with the
// kernel's own tiering on its promotion mark: printed, or high plus the step from low to high) and
// less what it keeps back from allocations that could use a higher zone; a zone below that adds
// nothing, as the DMA zone here and node 1.
TEST(Pages, RoomOfEachNodeFromTheZones) {
  TempDir d;
  d.Write("zoneinfo",
          "Node 0, zone      DMA\n  per-node stats\n      nr_inactive_anon 1\n  pages free     952\n"
          "        min      60\n        low      75\n        high     90\n"
          "        protection: (0, 2917, 2917, 2917, 2917)\n"
          "Node 0, zone    DMA32\n  pages free     14038\n        min      3516\n        low      4395\n"
          "        high     5274\n        promo    6153\n        protection: (0, 0, 500, 500, 500)\n"
          "Node 1, zone   Normal\n  pages free     100\n        low      150\n        high     200\n"
          "Node 2, zone  Movable\n  pages free     364536\n        low      9000\n        high     11529\n"
          "        promo    14058\n"
          "Node 3, zone   Normal\n  pages free     50000\n        low      1000\n        high     1200\n");
  EXPECT_EQ(NodeRoom(d.path + "/zoneinfo"),
            (std::vector<size_t>{14038 - 5274 - 500, 0, 364536 - 11529, 50000 - 1200}));
  EXPECT_EQ(NodeRoom(d.path + "/zoneinfo", true),
            (std::vector<size_t>{14038 - 6153 - 500, 0, 364536 - 14058, 50000 - 1400}));
  EXPECT_TRUE(NodeRoom(d.path + "/none").empty());
}

// The engine's own memory goes to the nodes asked for, as the kernel's policy of the thread
// says, and back to the default with none; a node the kernel does not have is refused.
TEST(OwnMemory, PreferredOnTheNodesAskedFor) {
  auto policy = [] {
    int mode = -1;
    unsigned long mask[16] = {};
    EXPECT_EQ(::syscall(SYS_get_mempolicy, &mode, mask, 16 * 64, nullptr, 0), 0);
    return std::pair{mode, mask[0]};
  };
  ASSERT_TRUE(PreferOwnMemoryOn({0}));
  EXPECT_EQ(policy(), (std::pair{int(MPOL_PREFERRED_MANY), 1ul}));
  EXPECT_TRUE(PreferOwnMemoryOn({0}));  // unchanged: not asked again
  EXPECT_FALSE(PreferOwnMemoryOn({4000}));
  EXPECT_FALSE(PreferOwnMemoryOn({}));
  EXPECT_EQ(policy().first, MPOL_DEFAULT);
}

TEST(Pages, AZombieIsAnEndedProcess) {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  // Not reaped: a zombie until waited for.
  bool zombie = false;
  for (int i = 0; i < 200 && !zombie; i++) {
    std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
    std::string line;
    std::getline(stat, line);
    zombie = line.find(") Z ") != std::string::npos;
    if (!zombie) ::usleep(10000);
  }
  ASSERT_TRUE(zombie);
  EXPECT_FALSE(StartTime(static_cast<uint32_t>(child)));
  ::waitpid(child, nullptr, 0);
}

// Pages of a mapping made after the last sample read as written whatever happened to them; they
// are unknown for one sample, then their bits tell.
TEST(Pages, PagesOfANewMappingAreUnknownForOneSample) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  const Target self{static_cast<uint32_t>(::getpid()), *StartTime(static_cast<uint32_t>(::getpid()))};
  const auto frames = FrameNodes::Read();
  auto first = Sample(self, frames, true);
  ASSERT_TRUE(first);
  auto* p = static_cast<char*>(::mmap(nullptr, 16 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(p, MAP_FAILED);
  ::madvise(p, 16 * page, MADV_NOHUGEPAGE);
  for (size_t i = 0; i < 16; i++) p[i * page] = 1;
  const auto a = reinterpret_cast<uint64_t>(p);
  auto in = [&](const Sampled& s, bool (*pred)(const PageSample&)) {
    size_t n = 0;
    for (const auto& r : s.pages) n += r.addr >= a && r.addr < a + 16 * page && pred(r);
    return n;
  };
  auto second = Sample(self, frames, true, first->ranges);
  ASSERT_TRUE(second);
  EXPECT_EQ(in(*second, [](const PageSample& r) { return r.unknown; }), 16u);
  const bool softDirty = in(*second, [](const PageSample& r) { return r.written; }) == 16;
  // Cleared right after the read: one page written since.
  p[3 * page] = 2;
  auto third = Sample(self, frames, true, second->ranges);
  ASSERT_TRUE(third);
  EXPECT_EQ(in(*third, [](const PageSample& r) { return r.unknown; }), 0u);
  if (softDirty) {
    EXPECT_EQ(in(*third, [](const PageSample& r) { return r.written; }), 1u);
  }
  ::munmap(p, 16 * page);
}

// A transparent huge page is one entry of 512 pages, and it moves whole.
TEST(Pages, AHugePageIsOneEntryAndMovesWhole) {
  std::ifstream thp("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string mode;
  std::getline(thp, mode);
  if (mode.find("[never]") != std::string::npos || ::geteuid() != 0) GTEST_SKIP() << "no huge pages or no frame numbers here";
  const size_t huge = 2u << 20;
  auto* raw = static_cast<char*>(::mmap(nullptr, 3 * huge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(raw, MAP_FAILED);
  char* p = reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(raw) + huge - 1) / huge * huge);
  ASSERT_EQ(::madvise(p, huge, MADV_HUGEPAGE), 0);
  p[0] = 1;  // one write faults in the whole huge page
  const Target self{static_cast<uint32_t>(::getpid()), *StartTime(static_cast<uint32_t>(::getpid()))};
  auto s = Sample(self, FrameNodes::Read(), false);
  ASSERT_TRUE(s);
  const PageSample* entry = nullptr;
  size_t inside = 0;
  for (const auto& r : s->pages) {
    if (r.addr >= uint64_t(p) && r.addr < uint64_t(p) + huge) {
      inside++;
      entry = &r;
    }
  }
  if (inside != 1 || entry->pages != 512) GTEST_SKIP() << "the kernel gave no huge page (" << inside << " entries)";
  EXPECT_EQ(entry->addr, uint64_t(p));
  EXPECT_GE(entry->node, 0);
  const Moved m = Move(self, {{entry->addr, entry->node, entry->pages}}, entry->node + 1);
  EXPECT_EQ(m.total, 512u);
  EXPECT_TRUE(m.held.empty());
  ::munmap(raw, 3 * huge);
}

}  // namespace
}  // namespace cord::engine
