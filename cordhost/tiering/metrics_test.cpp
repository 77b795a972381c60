// The tiering registry: tiered processes from the library, CPU times from /proc, the memory split
// from a stand-in numastat, page movement from a given report.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "cordtier/include/cordtier_cfg.h"
#include "lib/metrics/format.h"
#include "cordhost/tiering/metrics.h"
#include "cordhost/tiering/cxl_host_test.h"

namespace cord::tiering {
namespace {

using testing::HasLine;

// One scrape has to treat three configured PIDs differently. The test's own PID gets full gauges,
// the sleeping child gets NaN memory beside real CPU times, and the exited PID gets no line.
TEST(TieringMetrics, LiveExitedAndFailingProcessesWithPageMovement) {
  testing::CXLHost h;
  const uint32_t self = static_cast<uint32_t>(::getpid());
  pid_t child = -1;
  char* argv[] = {const_cast<char*>("/bin/sleep"), const_cast<char*>("30"), nullptr};
  // The child has to be alive during the first scrape, or it would be left out like the exited PID
  // instead of showing NaN.
  ASSERT_EQ(::posix_spawn(&child, "/bin/sleep", nullptr, nullptr, argv, environ), 0);
  // numastat: node 1 carries the CXL memory; it fails for the sleeping child.
  h.Tool("numastat", "[ \"$2\" = " + std::to_string(child) +
                         " ] && { echo 'Can not read' >&2; exit 1; }\n"
                         "printf 'Per-node process memory usage (in MBs)\\n  Node 0  Node 1  Total\\n"
                         "--------  ------  -----\\nTotal  2.00  1.00  3.00\\n'");
  const std::string dir = h.Path("engine");
  h.Write("engine/cordtier_cfg.json", "{\"memory_profiler\":{\"targets\":[" + std::to_string(self) + ",4000000000," +
                                          std::to_string(child) + "]}}");
  // The setting outlasts this call, so the test points it at /etc/quanfeld/ again before it
  // asserts on the second scrape, where a failure would return early.
  cordtier_set_config_dir(dir.c_str());

  CollectorOptions o;
  o.topo = h.opts;
  o.mem.tools_dir = h.opts.tools_dir;
  o.reports.moves = [](std::vector<PageMovement>& m) -> Result<void> {
    m = {{7, std::vector<double>{1, 2, 3, 4}, 10, 0}};
    return {};
  };
  // The result is asserted only after the child is killed and reaped, as a failing ASSERT returns
  // at once and would leave it running.
  auto text = FormatMetrics(o);
  ::kill(child, SIGTERM);
  ::waitpid(child, nullptr, 0);
  ASSERT_TRUE(text) << text.error().Short();
  const std::string me = std::to_string(self), kid = std::to_string(child);
  // numastat reports MB and the gauges report bytes: 2.00 on node 0 becomes 2 * 1048576 = 2097152,
  // and 1.00 on node 1 becomes 1048576.
  EXPECT_TRUE(HasLine(*text, "process_dram_usage_bytes{pid=\"" + me + "\"} 2.097152e+06")) << *text;
  EXPECT_TRUE(HasLine(*text, "process_cxl_usage_bytes{pid=\"" + me + "\"} 1.048576e+06"));
  // A failed split keeps the sample and sets it to NaN, so the process stays visible. Its CPU
  // times come from /proc and do not depend on numastat.
  EXPECT_TRUE(HasLine(*text, "process_dram_usage_bytes{pid=\"" + kid + "\"} NaN"));
  EXPECT_TRUE(HasLine(*text, "process_cxl_usage_bytes{pid=\"" + kid + "\"} NaN"));
  EXPECT_NE(text->find("process_utime_seconds{pid=\"" + kid + "\"}"), std::string::npos);
  EXPECT_NE(text->find("process_stime_seconds{pid=\"" + me + "\"}"), std::string::npos);
  // 4000000000 fits a uint32_t but lies above the highest PID Linux hands out, so no process can
  // have it.
  EXPECT_EQ(text->find("4000000000"), std::string::npos) << "an exited PID is left out";
  for (int n = 0; n < 4; n++) {
    // The position in the report's vector is the node number, so node 0 carries 1 and node 3
    // carries 4.
    EXPECT_TRUE(HasLine(*text, "pages_moved_to_node_per_second{node=\"" + std::to_string(n) + "\",pid=\"7\"} " +
                               std::to_string(n + 1)));
  }
  EXPECT_TRUE(HasLine(*text, "total_moved_pages_per_second{pid=\"7\"} 10"));
  EXPECT_LT(text->find("# HELP pages_moved"), text->find("# HELP process_cxl"));
  // The engine is told which nodes the discovery found CXL memory on.
  EXPECT_EQ(testing::Slurp(dir + "/cxl_nodes"), "1\n");

  // Without a readable document the process families go and page movement stays.
  h.Remove("engine/cordtier_cfg.json");
  auto bare = FormatMetrics(o);
  cordtier_set_config_dir("/etc/quanfeld/");
  ASSERT_TRUE(bare);
  // The bare prefix also matches HELP and TYPE lines, so the families have to be gone entirely,
  // not just their samples.
  EXPECT_EQ(bare->find("process_"), std::string::npos);
  EXPECT_NE(bare->find("total_moved_pages_per_second"), std::string::npos);
}

// The engine's sign of accesses follows the kernel's balancing mode and whether a node without
// CPUs sits in a slower memory tier.
TEST(TieringMetrics, AccessSignalFollowsTheKernelsBalancing) {
  const std::filesystem::path root = std::filesystem::path(::testing::TempDir()) / "access-signal";
  // An earlier run that stopped at a failed ASSERT leaves its tree behind, and an old tier
  // directory would change the outcome.
  std::filesystem::remove_all(root);
  auto write = [&](const std::string& rel, const std::string& text) {
    std::filesystem::create_directories((root / rel).parent_path());
    std::ofstream(root / rel) << text;
  };
  // Node 0 is the node with CPUs and sits in tier 4. Node 1, listed below in tier 22, has none and
  // is the slower one.
  write("sys/devices/system/node/has_cpu", "0\n");
  write("sys/devices/virtual/memory_tiering/memory_tier4/nodelist", "0\n");
  struct Case {
    const char* mode;
    bool slowerTier;
    const char* label;
  };
  // The kernel's mode is a bit mask: 1 is ordinary balancing and 2 is memory tiering. Bit 1 alone
  // decides modes 1 and 3, mode 2 depends on the slower tier, and mode 0 gives "writes" even with
  // such a tier.
  for (const Case& c : {Case{"1", false, "reads_and_writes"}, Case{"3", true, "reads_and_writes"},
                        Case{"2", true, "reads_and_writes_on_slower_tier"}, Case{"2", false, "writes"},
                        Case{"0", true, "writes"}}) {
    write("proc/sys/kernel/numa_balancing", std::string(c.mode) + "\n");
    // The case before may have created the tier, as happens between the two cases with mode 2.
    std::filesystem::remove_all(root / "sys/devices/virtual/memory_tiering/memory_tier22");
    if (c.slowerTier) write("sys/devices/virtual/memory_tiering/memory_tier22/nodelist", "1\n");
    metrics::Registry r;
    // Each case gets its own registry and collector, so nothing read under the previous mode can
    // carry over.
    ASSERT_TRUE(r.Register(std::make_unique<AccessCollector>((root / "proc").string(), (root / "sys").string())));
    auto formatted = metrics::FormatMetrics(r);
    ASSERT_TRUE(formatted);
    const std::string& text = *formatted;
    EXPECT_TRUE(HasLine(text, std::string("tiering_access_signal{signal=\"") + c.label + "\"} 1"))
        << "mode " << c.mode << "\n" << text;
  }
  std::filesystem::remove_all(root);
}

// The splits of a scrape run several PIDs per numastat, never more numastat children at once
// than allowed, and every PID gets its gauges.
TEST(TieringMetrics, SplitsAreBoundedAndEveryPIDGetsItsGauges) {
  testing::CXLHost h;
  std::string running = h.Path("running"), peaks = h.Path("peaks");
  std::filesystem::create_directories(running);
  // Each run adds a directory named after its shell's PID, logs how many exist and removes its own
  // after a short sleep, which makes parallel runs overlap. The shift drops the option in front of
  // the PIDs.
  h.Tool("numastat", "mkdir '" + running + "/'$$\nls '" + running + "' | wc -l >> '" + peaks + "'\n" +
                         "sleep 0.05\nrmdir '" + running + "/'$$\n" +
                         "printf 'Per-node process memory usage (in MBs)\\nPID  Node 0  Node 1  Total\\n'\n"
                         "shift; for p; do echo \"$p (x)  2.00  1.00  3.00\"; done");
  MemUsageOptions o;
  o.tools_dir = h.opts.tools_dir;
  o.max_numastat = 3;
  // Thirty PIDs at two per run make the 15 runs expected below.
  o.pids_per_run = 2;
  std::vector<uint32_t> pids;
  for (uint32_t pid = 100; pid < 130; pid++) pids.push_back(pid);
  metrics::GaugeVec dram("d", "", {"pid"}), cxl("c", "", {"pid"});
  // Node 1 is passed as the CXL node, so its column goes to the second gauge and node 0's to the
  // first.
  SetMemUsage(pids, {1}, dram, cxl, o);
  auto d = dram.Snapshot(), c = cxl.Snapshot();
  ASSERT_EQ(d.samples.size(), pids.size());
  ASSERT_EQ(c.samples.size(), pids.size());
  for (const auto& s : d.samples) EXPECT_EQ(s.value, 2.0 * 1024 * 1024) << s.labels[0];
  for (const auto& s : c.samples) EXPECT_EQ(s.value, 1.0 * 1024 * 1024) << s.labels[0];
  std::istringstream counts(testing::Slurp(peaks));
  int most = 0, runs = 0;
  // The file holds one count per run, so the loop yields both the number of runs and the highest
  // overlap.
  for (int n; counts >> n; runs++) most = std::max(most, n);
  EXPECT_EQ(runs, 15);
  EXPECT_LE(most, 3);
  EXPECT_GE(most, 1);
}

}  // namespace
}  // namespace cord::tiering
