#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "cordtier/src/common.hpp"
#include "cordtier/src/telemetry.hpp"
#include "cordtier/tests/testutil.hpp"

namespace cordtier::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kHeader = "timestamp_ms,pid,pages_moved_to_n0,pages_moved_to_n1,total\n";

std::string Row(uint64_t ts, int pid, int n0, int n1, int total) {
  return std::to_string(ts) + "," + std::to_string(pid) + "," + std::to_string(n0) + "," +
         std::to_string(n1) + "," + std::to_string(total) + "\n";
}

std::map<int, json> ByPid(const Out& o) {
  EXPECT_GE(o.rc, 0) << o.text;
  std::map<int, json> m;
  for (const auto& e : json::parse(o.text)) m[e["pid"].get<int>()] = e;
  return m;
}

struct PageMove : ::testing::Test {
  ConfigFixture fx;
  TempDir nodes;
  PageMove() {
    fs::create_directory(nodes / "node0");
    fs::create_directory(nodes / "node1");
  }
  Isolation Iso(const char* comm = "cordtier_cfg") {
    return {.node_dir = nodes.path(), .comm = comm};
  }
};

TEST_F(PageMove, WindowsFollowTheReports) {
  const uint64_t now = NowMs();
  WriteFile(fx.bwmover + "/old.csv", Row(now, 1, 1, 1, 1));
  fs::last_write_time(fx.bwmover + "/old.csv", fs::file_time_type::clock::now() - std::chrono::hours(1));
  WriteFile(fx.bwmover + "/m.csv", kHeader + Row(now - 40000, 7, 100, 100, 1000) +
                                       Row(now - 20000, 7, 30, 0, 40) + Row(now - 10000, 7, 31, 0, 50) +
                                       Row(now - 5000, 8, 0, 30, 300));
  ASSERT_TRUE(RunIsolated(Iso(), [&] {
    pid_t de = SpawnWithArgv0("decision_engine_bw");
    auto m = ByPid(Report(cordtier_get_page_movement_metrics));
    ASSERT_EQ(m.size(), 3u);
    EXPECT_EQ(m[7]["total"], 3);
    EXPECT_EQ(m[7]["pages_moved_to"], json({2, 0}));
    EXPECT_EQ(m[8]["total"], 10);
    EXPECT_EQ(m[8]["pages_moved_to"], json({0, 1}));
    EXPECT_EQ(m[0]["total"], 0);
    EXPECT_GE(m[7]["timestamp_ms"].get<uint64_t>(), now);

    // The next report sees only rows after this one; within one second the
    // sums are shown undivided.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::string csv = ReadFile(fx.bwmover + "/m.csv") + Row(NowMs(), 9, 4, 5, 9);
    WriteFile(fx.bwmover + "/m.csv", csv);
    m = ByPid(Report(cordtier_get_page_movement_metrics));
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[9]["total"], 9);
    EXPECT_EQ(m[9]["pages_moved_to"], json({4, 5}));
    Stop(de);
  }));
}

TEST_F(PageMove, SmallBufferKeepsTheWindow) {
  const uint64_t now = NowMs();
  WriteFile(fx.bwmover + "/m.csv", kHeader + Row(now - 1000, 7, 0, 0, 300));
  ASSERT_TRUE(RunIsolated(Iso(), [&] {
    pid_t de = SpawnWithArgv0("decision_engine_bw");
    char small[8];
    int32_t need = cordtier_get_page_movement_metrics(small, sizeof small);
    EXPECT_GT(need, 8);
    auto m = ByPid(Report(cordtier_get_page_movement_metrics));
    EXPECT_EQ(m[7]["total"], 10);
    Stop(de);
  }));
}

TEST_F(PageMove, ModeChoosesDirectoryAndProcess) {
  const uint64_t now = NowMs();
  WriteFile(fx.mover + "/m.csv", kHeader + Row(now - 1000, 5, 0, 0, 30));
  WriteFile(fx.bwmover + "/m.csv", kHeader + Row(now - 1000, 6, 0, 0, 30));
  struct Case {
    const char* mode;
    const char* process;
    int pid;
  } cases[] = {{"latency", "data_mover", 5}, {"bandwidth", "decision_engine_bw", 6},
               {"low_latency", "decision_engine_bw", 6}, {"latency_x", "data_mover", 5}};
  for (const auto& c : cases) {
    ASSERT_EQ(Set(".global.tiering_mode", json(c.mode).dump()).rc, 0);
    ASSERT_TRUE(RunIsolated(Iso(), [&] {
      Out none = Report(cordtier_get_page_movement_metrics);
      EXPECT_EQ(none.rc, -1);
      const std::string want = std::string("No data mover is live, expected ") + c.process + ", current errno ";
      EXPECT_EQ(none.text.substr(0, want.size()), want);
      EXPECT_EQ(none.text.back(), '\n');
      pid_t p = SpawnWithArgv0(c.process);
      auto m = ByPid(Report(cordtier_get_page_movement_metrics));
      EXPECT_EQ(m.size(), 2u) << c.mode;
      EXPECT_TRUE(m.contains(c.pid)) << c.mode;
      Stop(p);
    }));
  }
}

TEST_F(PageMove, ProfilerNotRunningGivesOnlyPidZero) {
  WriteFile(fx.bwmover + "/m.csv", kHeader + Row(NowMs() - 1000, 7, 5, 5, 300));
  ASSERT_TRUE(RunIsolated(Iso("isolated"), [&] {
    pid_t de = SpawnWithArgv0("decision_engine_bw");
    Out o = Report(cordtier_get_page_movement_metrics);
    EXPECT_EQ(json::parse(o.text).size(), 1u) << o.text;
    auto m = ByPid(o);
    EXPECT_EQ(m[0]["total"], 0);
    EXPECT_EQ(m[0]["pages_moved_to"], json({0, 0}));
    Stop(de);
  }));
}

TEST_F(PageMove, Only128RowsAreSummed) {
  const uint64_t now = NowMs();
  std::string csv = kHeader;
  for (int i = 0; i < 200; ++i) csv += Row(now - 20000 + static_cast<uint64_t>(i), 7, 0, 0, 1);
  WriteFile(fx.bwmover + "/m.csv", csv);
  ASSERT_TRUE(RunIsolated(Iso(), [&] {
    pid_t de = SpawnWithArgv0("decision_engine_bw");
    auto m = ByPid(Report(cordtier_get_page_movement_metrics));
    EXPECT_EQ(m[7]["total"], 128 / 30);
    Stop(de);
  }));
}

TEST(CordtierPageMoveSums, IrregularItems) {
  TelemetryState st;
  st.items = {
      {{"pid", 3}, {"timestamp_ms", 9}, {"a", 10}, {"n", {1, nullptr}}},
      {{"pid", 3}, {"timestamp_ms", 8}, {"a", 20}, {"b", 4}, {"n", {2, 3, 4}}},
      {{"timestamp_ms", 7}, {"a", 1}},
      {{"pid", 3}, {"timestamp_ms", 6}, {"n", "x"}},
  };
  st.Summate(false);
  st.Normalize(0, 2000);
  ASSERT_EQ(st.items.size(), 2u);
  EXPECT_EQ(st.items[0], json({{"pid", 3}, {"timestamp_ms", 9}, {"a", 15}, {"b", 2}, {"n", {1, 1, 2}}}));
  EXPECT_EQ(st.items[1], json({{"timestamp_ms", 7}, {"a", 0}}));
}

}  // namespace
}  // namespace cordtier::test
