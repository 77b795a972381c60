// WSS trees written to the library and the WSS registry over a given report.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "cordtier/include/cordtier_cfg.h"
#include "lib/metrics/format.h"
#include "cordhost/tiering/cxl_host_test.h"
#include "cordhost/wss/wss.h"

namespace cord::wss {
namespace {

using tiering::testing::Slurp;

TEST(WSS, TreeTargetsAndMetrics) {
  tiering::testing::CXLHost h;
  // Fails for PID 99 and reports 1 MB on node 0 and 3 MB on node 1 for any other, which gives the
  // byte values and the NaN expected at the end.
  h.Tool("numastat", "[ \"$2\" = 99 ] && exit 1\n"
                     "printf '  Node 0  Node 1  Total\\nTotal  1.00  3.00  4.00\\n'");
  h.Write("engine/cordtier_cfg.json", "{\"memory_profiler\":{\"targets\":[],\"soft_dirty\":{\"wss\":{\"targets\":[]}}}}");
  cordtier_set_config_dir(h.Path("engine").c_str());

  // A root with one child.
  pid_t root = -1;
  // The shell starts sleep in the background and waits for it, so it stays alive as the parent and
  // the tree has two members.
  char* argv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"), const_cast<char*>("sleep 30 & wait"), nullptr};
  ASSERT_EQ(::posix_spawn(&root, "/bin/sh", nullptr, nullptr, argv, environ), 0);
  std::vector<uint32_t> tree;
  // The child appears a little after the spawn, so the tree is polled for up to 200 times 10 ms,
  // about two seconds.
  for (int i = 0; i < 200 && tree.size() < 2; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    tree = tiering::findProcessDescendants(static_cast<uint32_t>(root));
  }
  ASSERT_EQ(tree.size(), 2u);
  auto pids = EnableWSSProcessTree(static_cast<uint32_t>(root), 0);
  ASSERT_TRUE(pids) << pids.error().Short();
  EXPECT_EQ(pids->value(), tree);
  auto doc = json::Value::parse(Slurp(h.Path("engine/cordtier_cfg.json")));
  const auto& targets = doc["memory_profiler"]["soft_dirty"]["wss"]["targets"];
  ASSERT_EQ(targets.size(), 2u);
  for (size_t i = 0; i < 2; i++) {
    EXPECT_EQ(targets[i]["pid"], tree[i]);
    // The target is handed over with the key "duration" and arrives in the file as "duration_ms".
    EXPECT_EQ(targets[i]["duration_ms"], 0);
  }
  ::kill(root, SIGKILL);
  ::waitpid(root, nullptr, 0);
  ::kill(static_cast<pid_t>(tree[1]), SIGKILL);

  // Linux doesn't hand out PIDs this high, so no process can match by chance.
  auto none = EnableWSSProcessTree(4000000000u, 5);
  ASSERT_TRUE(none) << none.error().Short();
  EXPECT_FALSE(*none) << "an unknown PID answers null";
  // The directory is a setting of the whole process, so it is put back for later tests.
  cordtier_set_config_dir("/etc/quanfeld/");

  tiering::CollectorOptions o;
  o.topo = h.opts;
  o.mem.tools_dir = h.opts.tools_dir;
  o.reports.wss = [](std::vector<tiering::WSSMetrics>& w) -> Result<void> {
    // Process 99 has no per-node list, the case in which no wss_bytes series is set.
    w = {{42, 100, 200, std::vector<uint64_t>{5, 6, 7}, 18}, {99, 1, 2, std::nullopt, 0}};
    return {};
  };
  auto text = FormatWSSMetrics(o);
  ASSERT_TRUE(text) << text.error().Short();
  for (const char* line :
       {"wss_bytes{node=\"0\",pid=\"42\"} 5", "wss_bytes{node=\"2\",pid=\"42\"} 7", "wss_total_bytes{pid=\"42\"} 18",
        "rss_bytes{pid=\"99\"} 1", "vsz_bytes{pid=\"42\"} 200", "process_cxl_usage_bytes{pid=\"42\"} 3.145728e+06",
        "process_dram_usage_bytes{pid=\"42\"} 1.048576e+06", "process_dram_usage_bytes{pid=\"99\"} NaN"}) {
    // The line breaks on both sides force a match of the whole line, so 5 can't match 50.
    EXPECT_NE(text->find(std::string("\n") + line + "\n"), std::string::npos) << line << "\n" << *text;
  }
}

}  // namespace
}  // namespace cord::wss
