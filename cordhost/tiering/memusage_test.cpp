#include "tiering/memusage.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace cord::tiering {
namespace {

std::string Fixture(const std::string& name) {
  std::ifstream in(std::string(CORD_TESTDATA) + "/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(ParseNumastat, Splits) {
  struct Case {
    std::string name, text;
    std::set<uint32_t> cxl;
    uint64_t dram, cxlBytes;
  } cases[] = {
      // The row total 2.72 is not used.
      {"two nodes, node 1 is CXL", Fixture("numastat_two_nodes.txt"), {1}, 2537553, 314572},
      {"no CXL nodes", Fixture("numastat_two_nodes.txt"), {}, 2852126, 0},
      {"twelve nodes in one row", Fixture("numastat_12_nodes_wide.txt"), {8, 9, 10, 11}, 18266193, 121687244},
      {"twelve nodes split into blocks", Fixture("numastat_12_nodes_80_columns.txt"), {8, 9, 10, 11}, 18266193,
       121687244},
      {"no header", "Total 5.00 5.00\n", {}, 0, 0},
      {"extra values are ignored", " Node 0 Node 1 Total\nTotal 1.00 2.00 3.00 6.00\n", {1}, 1048576, 2097152},
      {"later Total row wins", " Node 0 Total\nTotal 1.00 1.00\nTotal 2.00 2.00\n", {}, 2097152, 0},
      {"blank and ragged lines", "\n\n   \n\t Node 3   Node 7 Total\r\nTotal\t0.50 0.25\t0.75\n", {7}, 524288, 262144},
  };
  for (const auto& c : cases) {
    auto u = ParseNumastat(c.text, c.cxl);
    ASSERT_TRUE(u) << c.name << ": " << u.error().Short();
    EXPECT_EQ(u->dram, c.dram) << c.name;
    EXPECT_EQ(u->cxl, c.cxlBytes) << c.name;
  }
}

TEST(ParseNumastat, BadOutputIsAnError) {
  struct Case {
    std::string name, text, want;
  } cases[] = {
      {"missing column", " Node 0 Node 1 Total\nTotal 2.42 2.72\n", "1 values for 2 nodes"},
      {"no Total row", " Node 0 Node 1 Total\nHeap 1.00 1.00 2.00\n", "no Total row"},
      {"not a number", " Node 0 Total\nTotal abc 1.00\n", "Failed to parse numastat value abc of node 0"},
      {"not finite", " Node 0 Total\nTotal nan 1.00\n", "value nan"},
      {"negative", " Node 0 Total\nTotal -1.00 1.00\n", "value -1.00"},
      {"beyond 64 bits", " Node 0 Total\nTotal 1e300 1e300\n", "beyond 64 bits"},
  };
  for (const auto& c : cases) {
    auto u = ParseNumastat(c.text, {});
    ASSERT_FALSE(u) << c.name;
    EXPECT_NE(u.error().Short().find(c.want), std::string::npos) << c.name << ": " << u.error().Short();
  }
}

class StandIn : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/cordhost-numastat-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    opts_.tools_dir = dir_;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  void Tool(const std::string& body) {
    std::ofstream(dir_ + "/numastat") << "#!/bin/sh\n" << body << "\n";
    std::filesystem::permissions(dir_ + "/numastat", std::filesystem::perms::owner_all);
  }
  std::string dir_;
  MemUsageOptions opts_;
};

TEST_F(StandIn, RunsWithTheArgumentsAndAWideScreen) {
  Tool("[ \"$1 $2 $#\" = \"-p 4711 2\" ] || exit 9\n"
       "[ \"$NUMASTAT_WIDTH\" -ge 100000 ] || exit 8\n"
       "cat '" + std::string(CORD_TESTDATA) + "/numastat_two_nodes.txt'");
  auto u = GetProcessMemUsage(4711, {1}, opts_);
  ASSERT_TRUE(u) << u.error().Short();
  EXPECT_EQ(u->dram, 2537553u);
  EXPECT_EQ(u->cxl, 314572u);
}

TEST_F(StandIn, Failures) {
  Tool("echo \"Can't read /proc/$2/numa_maps\" >&2; exit 1");
  auto u = GetProcessMemUsage(42, {}, opts_);
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().Short(), "Error executing numastat command: exit status 1: Can't read /proc/42/numa_maps");

  Tool("exec sleep 30");
  opts_.timeout = std::chrono::milliseconds(300);
  auto start = std::chrono::steady_clock::now();
  u = GetProcessMemUsage(42, {}, opts_);
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().Short(), "'numastat -p 42' timed out within 300ms");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));

  std::filesystem::remove(dir_ + "/numastat");
  u = GetProcessMemUsage(42, {}, opts_);
  ASSERT_FALSE(u);
  EXPECT_NE(u.error().Short().find("Error executing numastat command: "), std::string::npos) << u.error().Short();
}

TEST(GetProcessMemUsage, RealNumastatOnThisProcess) {
  if (::access("/usr/bin/numastat", X_OK) != 0) GTEST_SKIP() << "numastat is not installed";
  MemUsageOptions o;
  o.tools_dir = "/usr/bin";
  auto dram = GetProcessMemUsage(::getpid(), {}, o);
  ASSERT_TRUE(dram) << dram.error().Short();
  EXPECT_GT(dram->dram, 0u);
  EXPECT_EQ(dram->cxl, 0u);
  auto cxl = GetProcessMemUsage(::getpid(), {0}, o);
  ASSERT_TRUE(cxl) << cxl.error().Short();
  EXPECT_EQ(cxl->dram, 0u);
  EXPECT_GT(cxl->cxl, 0u);
}

}  // namespace
}  // namespace cord::tiering
