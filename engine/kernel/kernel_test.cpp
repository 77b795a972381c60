#include <gtest/gtest.h>
#include <linux/mempolicy.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "engine/kernel/balancing.h"
#include "engine/kernel/cgroups.h"
#include "engine/kernel/move_pages.h"
#include "engine/kernel/nodes.h"
#include "engine/kernel/pagemap.h"
#include "engine/kernel/process.h"
#include "tests/support/support.h"

namespace cord::engine {
namespace {

using test::TempDir;

Target Self() { return {static_cast<uint32_t>(::getpid()), *StartTime(static_cast<uint32_t>(::getpid()))}; }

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

// A process is known by PID and start time: nothing is read, cleared or moved for one that is not
// the one named.
TEST(Process, ATargetIsKnownByItsStartTime) {
  const Target self = Self();
  EXPECT_TRUE(Same(self));
  const Target other{self.pid, self.start + 1};  // the PID names another process
  EXPECT_FALSE(Same(other));
  EXPECT_FALSE(StartTime(0));
  EXPECT_FALSE(ClearWritten(other));
  EXPECT_TRUE(Move(other, {{0x1000, 0, 1}}, 1).gone);
  // A tree of its own for /proc: a process that is not there is not the one named.
  TempDir d;
  EXPECT_FALSE(Look(self.pid, d.path));
  d.Write(std::to_string(self.pid) + "/stat", test::ReadFile("/proc/self/stat"));
  EXPECT_TRUE(Look(self.pid, d.path));
}

// The page tables of this process: its pages are present and on a node the kernel reports, and a
// written page carries its soft-dirty bit until the bits are cleared.
TEST(Pagemap, EntriesAndWrittenBitsOfThisProcess) {
  const size_t page = 4096;
  auto* p = static_cast<char*>(::mmap(nullptr, 16 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(p, MAP_FAILED);
  ::madvise(p, 16 * page, MADV_NOHUGEPAGE);
  for (size_t i = 0; i < 16; i++) p[i * page] = 1;
  auto pm = Pagemap::Open(Self().pid);
  ASSERT_TRUE(pm) << pm.error().Short();
  std::vector<PageEntry> e;
  pm->Read(uint64_t(p), uint64_t(p) + 16 * page, e);
  ASSERT_EQ(e.size(), 16u);
  for (const auto& x : e) EXPECT_TRUE(x.present() && x.exclusive());
  std::vector<uint64_t> addrs;
  for (size_t i = 0; i < 16; i++) addrs.push_back(uint64_t(p) + i * page);
  std::vector<int> status;
  ASSERT_TRUE(Query(Self().pid, addrs, status));
  for (int s : status) EXPECT_GE(s, 0);
  const bool softDirty = pm->At(uint64_t(p)).written();
  ASSERT_TRUE(ClearWritten(Self()));
  p[3 * page] = 2;
  if (softDirty) {
    EXPECT_FALSE(pm->At(uint64_t(p)).written());
    EXPECT_TRUE(pm->At(uint64_t(p) + 3 * page).written());
  }
  ::munmap(p, 16 * page);
}

TEST(Nodes, FramesTiersAndTheSlowerTierFromTheKernelsLists) {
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
  // The kernel's memory tiers: a higher tier number is slower; nodes below every node with CPUs
  // are the slower tier.
  EXPECT_TRUE(SlowerTierNodes(d.path).empty()) << "no tiers listed";
  d.Write("devices/virtual/memory_tiering/memory_tier4/nodelist", "0,3\n");
  d.Write("devices/virtual/memory_tiering/memory_tier22/nodelist", "2\n");
  EXPECT_EQ(SlowerTierNodes(d.path), std::vector<int>{2});
  d.Write("devices/virtual/memory_tiering/memory_tier22/nodelist", "0,2-3\n");
  ::unlink((d.path + "/devices/virtual/memory_tiering/memory_tier4/nodelist").c_str());
  EXPECT_TRUE(SlowerTierNodes(d.path).empty()) << "one tier for all: nothing is slower";
}

// What each node can still take: per zone, its free pages less its mark (high, or with the
// kernel's own tiering on its promotion mark: printed, or high plus the step from low to high) and
// less what it keeps back from allocations that could use a higher zone; a zone below that adds
// nothing, as the DMA zone here and node 1.
TEST(Nodes, RoomOfEachNodeFromTheZones) {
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

TEST(Process, AZombieIsAnEndedProcess) {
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

// A transparent huge page is told from its first and last entries and the frame's flags, and it
// moves whole.
TEST(Pagemap, AHugePageIsOneUnitAndMovesWhole) {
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
  auto pm = Pagemap::Open(Self().pid);
  ASSERT_TRUE(pm);
  std::vector<PageEntry> e;
  pm->Read(uint64_t(p), uint64_t(p) + huge, e);
  ASSERT_EQ(e.size(), 512u);
  PageFlags flags;
  if (!IsHugePage(e.data(), uint64_t(p), flags)) GTEST_SKIP() << "the kernel gave no huge page";
  EXPECT_FALSE(IsHugePage(e.data() + 1, uint64_t(p) + 4096, flags)) << "not from an unaligned start";
  EXPECT_TRUE(flags.Huge(e[7].frame()));
  const FrameNodes frames = FrameNodes::Read();
  const int node = frames.NodeOf(e[0].frame());
  ASSERT_GE(node, 0);
  const Moved m = Move(Self(), {{uint64_t(p), node, 512}}, node + 1);
  EXPECT_EQ(m.total, 512u);
  EXPECT_TRUE(m.held.empty());
  ::munmap(raw, 3 * huge);
}

// The marks the kernel's balancing puts on pages, by its mode: on every page in mode 1 (and 3),
// on the slower tier's pages alone in mode 2, on none in mode 0.
TEST(NumaBalancing, MarksByModeAndTheSignalTheyGive) {
  struct Case {
    int mode;
    std::vector<int> slower;
    bool all;
    std::vector<int> nodes;
    bool onNode1;
  } cases[] = {{1, {1}, true, {}, true}, {3, {}, true, {}, true}, {2, {1}, false, {1}, true},
               {2, {}, false, {}, false}, {0, {1}, false, {}, false}};
  for (const auto& c : cases) {
    const MarkedPages m = MarksOf(c.mode, c.slower);
    EXPECT_EQ(m.all, c.all) << c.mode;
    EXPECT_EQ(m.nodes, c.nodes) << c.mode;
    EXPECT_EQ(m.On(1), c.onNode1) << c.mode;
    EXPECT_EQ(m.On(0), c.all) << c.mode;
    EXPECT_NE(AccessSignal(m).find(m.Any() ? "reads and writes" : "writes alone"), std::string::npos) << c.mode;
  }
}

// Kept as the host has it unless asked; asked (--numa-balancing off), mode 1 goes off while there
// are targets and comes back after, through the one writer, and an operator who turns it on again
// is not fought.
TEST(NumaBalancing, LeftAsTheHostHasItUnlessAskedToTurnModeOneOff) {
  struct Case {
    const char* name;
    std::string start;
    bool keep, targets;
    std::string during, after;
  } cases[] = {
      {"kept by default", "1\n", true, true, "1\n", "1\n"},
      {"asked: mode 1 off and back", "1\n", false, true, "0\n", "1\n"},
      {"asked: both modes, memory tiering stays", "3\n", false, true, "2\n", "3\n"},
      {"asked: memory tiering alone is kept", "2\n", false, true, "2\n", "2\n"},
      {"asked: nothing without targets", "1\n", false, false, "1\n", "1\n"},
  };
  for (const auto& c : cases) {
    TempDir d;
    const std::string path = d.Write("numa_balancing", c.start);
    std::vector<int> written;
    NumaBalancing b(c.keep, path, [&](int mode) {
      written.push_back(mode);
      d.Write("numa_balancing", std::to_string(mode) + "\n");
      return std::string();
    });
    b.Round(c.targets);
    b.Round(c.targets);
    EXPECT_EQ(test::ReadFile(path), c.during) << c.name;
    b.Restore();
    EXPECT_EQ(test::ReadFile(path), c.after) << c.name;
    if (c.keep) {
      EXPECT_TRUE(written.empty()) << c.name;
    }
  }
  TempDir d;
  const std::string path = d.Write("numa_balancing", "1\n");
  NumaBalancing b(false, path, [&](int mode) {
    d.Write("numa_balancing", std::to_string(mode) + "\n");
    return std::string();
  });
  b.Round(true);
  ASSERT_EQ(test::ReadFile(path), "0\n");
  d.Write("numa_balancing", "1\n");
  for (int i = 0; i < 3; i++) b.Round(true);
  EXPECT_EQ(test::ReadFile(path), "1\n");
  d.Write("numa_balancing", "2\n");
  b.Restore();
  EXPECT_EQ(test::ReadFile(path), "2\n") << "changed by someone else: not put back";
}

}  // namespace
}  // namespace cord::engine
