// The system registry over a host made of files.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "cordhost/core/metrics.h"
#include "lib/metrics/format.h"
#include "cordhost/tiering/cxl_host_test.h"
#include "cordhost/topology/topology.h"

namespace cord::core {
namespace {

using tiering::testing::HasLine;

// Node 0 uses 1000 kB and node 1, the CXL node, 500 kB. CPU numbers 2 and 10 sort differently as
// text and as numbers, and the cpuinfo_cur_freq file is left out on purpose to cover a missing
// frequency.
struct SystemHost : tiering::testing::CXLHost {
  SystemHost() {
    Write("sys/devices/system/node/node0/meminfo", "Node 0 MemTotal: 9000 kB\nNode 0 MemFree: 8000 kB\nNode 0 MemUsed: 1000 kB\n");
    Write("sys/devices/system/node/node1/meminfo", "Node 1 MemTotal: 900 kB\nNode 1 MemUsed:   500 kB\n");
    // The aggregate line is the sum of the two CPUs, and the "intr" line checks that other lines
    // are passed over.
    Write("proc/stat",
          "cpu  400 0 200 1000 0 0 0 0 0 0\ncpu2 100 0 50 500 0 0 0 0 0 0\ncpu10 300 0 150 500 0 0 0 0 0 0\n"
          "intr 1 2 3\n");
    for (auto [cpu, cur] : {std::pair{"cpu2", "2400000"}, std::pair{"cpu10", "1200000"}}) {
      const std::string d = std::string("sys/devices/system/cpu/") + cpu + "/cpufreq/";
      for (auto f : {"cpuinfo_min_freq", "cpuinfo_max_freq", "scaling_min_freq", "scaling_max_freq"}) Write(d + f, "800000\n");
      Write(d + "scaling_cur_freq", std::string(cur) + "\n");
      // ReadFrequencies fails if one of these cannot be read, so they must exist although their
      // contents do not matter.
      for (auto f : {"scaling_available_governors", "scaling_driver", "scaling_governor", "related_cpus",
                     "scaling_setspeed"}) {
        Write(d + f, "x\n");
      }
    }
  }
};

// Scrapes one registry twice with different telemetry, to show which values stay in the gauges and
// which disappear.
TEST(SystemMetrics, CPUAndMemoryTotalsAndTelemetryAcrossScrapes) {
  SystemHost h;
  int scrape = 0;
  tiering::CollectorOptions o;
  o.topo = h.opts;
  // Runs once per scrape. The second answer has a shorter list and no CXL write value. The lambda
  // refers to scrape, which therefore has to outlive the registry.
  o.reports.telemetry = [&](tiering::Telemetry& t) -> Result<void> {
    if (scrape++ == 0) {
      t.DRAMReadTP = std::vector<double>{1, 2, 3};
      t.CXLWriteSystemTP = 5.5;
    } else {
      t.DRAMReadTP = std::vector<double>{10, 20};
    }
    return {};
  };
  auto reg = core::NewRegistry(o);
  ASSERT_TRUE(reg);
  auto first = metrics::FormatMetrics(**reg);
  ASSERT_TRUE(first) << first.error().Short();
  const std::string& t = *first;
  // 1000 kB times 1024 is 1024000 bytes, printed as 1.024e+06.
  EXPECT_TRUE(HasLine(t, "memory_usage_bytes{numa_node=\"0\"} 1.024e+06")) << t;
  EXPECT_TRUE(HasLine(t, "memory_usage_bytes{numa_node=\"1\"} 512000"));
  EXPECT_TRUE(HasLine(t, "memory_usage_total_bytes{memory_type=\"all\"} 1.536e+06"));
  EXPECT_TRUE(HasLine(t, "memory_usage_total_bytes{memory_type=\"cxl\"} 512000"));
  EXPECT_TRUE(HasLine(t, "memory_usage_total_bytes{memory_type=\"dram\"} 1.024e+06"));
  // 400 ticks / 100 per second / 2 CPUs = 2; idle is 1000 / 100 / 2 = 5.
  EXPECT_TRUE(HasLine(t, "cpu_time_avg_seconds{mode=\"user\"} 2"));
  EXPECT_TRUE(HasLine(t, "cpu_time_avg_seconds{mode=\"idle\"} 5"));
  // The output orders children by label text, so CPU 10 comes before CPU 2.
  EXPECT_LT(t.find("cpu_time_seconds{cpu=\"10\",mode=\"user\"} 3"), t.find("cpu_time_seconds{cpu=\"2\",mode=\"user\"} 1"));
  EXPECT_TRUE(HasLine(t, "scaling_frequency_current_hertz{cpu=\"2\"} 2.4e+09"));
  EXPECT_TRUE(HasLine(t, "cpuinfo_frequency_min_hertz{cpu=\"10\"} 8e+08"));
  EXPECT_EQ(t.find("cpuinfo_frequency_current_hertz"), std::string::npos) << "no such file: skipped";
  EXPECT_TRUE(HasLine(t, "cxl_write_system_bytes_per_second 5.5"));

  auto second = metrics::FormatMetrics(**reg);
  ASSERT_TRUE(second);
  EXPECT_TRUE(HasLine(*second, "dram_read_bytes_per_second{numa_node=\"1\"} 20"));
  // The second list ends at index 1, so index 2 keeps the 3 of the first scrape.
  EXPECT_TRUE(HasLine(*second, "dram_read_bytes_per_second{numa_node=\"2\"} 3")) << "children are never removed";
  EXPECT_EQ(second->find("cxl_write_system_bytes_per_second"), std::string::npos);
}

// Two CXL devices behind one NUMA node: the node's memory is CXL memory once, not twice.
TEST(SystemMetrics, CXLNodeSharedByTwoDevicesCountsOnce) {
  SystemHost h;
  // Replaces the host's topology and so must come before it is parsed.
  h.Write("lstopo.xml", tiering::testing::Slurp(std::string(CORD_TOPOLOGY_TESTDATA) + "/cxl_two_devices_one_node.xml"));
  auto m = topology::ParseTopology(h.opts);
  ASSERT_TRUE(m) << m.error().Short();
  // Checks the fixture itself: with one device, or devices on different nodes, the totals below
  // would prove nothing about double counting.
  ASSERT_EQ(m->CXLMems->size(), 2u);
  for (const auto& c : *m->CXLMems) EXPECT_EQ(c.NUMANodeID, 1u) << "fixture: both devices on node 1";
  tiering::CollectorOptions o;
  o.topo = h.opts;
  // Succeeds without setting a value, so the totals are tested without telemetry.
  o.reports.telemetry = [](tiering::Telemetry&) -> Result<void> { return {}; };
  auto reg = core::NewRegistry(o);
  ASSERT_TRUE(reg);
  auto text = metrics::FormatMetrics(**reg);
  ASSERT_TRUE(text) << text.error().Short();
  // Node 1 has 500 kB, or 512000 bytes. Counting it for each device would give 1024000 and leave
  // DRAM at 512000.
  EXPECT_TRUE(HasLine(*text, "memory_usage_total_bytes{memory_type=\"cxl\"} 512000")) << *text;
  EXPECT_TRUE(HasLine(*text, "memory_usage_total_bytes{memory_type=\"dram\"} 1.024e+06")) << *text;
}

// Breaks one source at a time and checks that families handed over before the failure remain.
TEST(SystemMetrics, FailuresDropOnlyTheirFamilies) {
  SystemHost h;
  // Makes the topology step fail, which ends MemoryCollector::Collect after the usage by node.
  h.Tool("lstopo", "exit 3");
  // A VM: CPUs without cpufreq directories.
  std::filesystem::remove_all(h.Path("sys/devices/system/cpu"));
  // Leaves one CPU directory in place, so ReadFrequencies returns an empty list and not its "no
  // CPU" error.
  h.Write("sys/devices/system/cpu/cpu0/online", "1\n");
  tiering::CollectorOptions o;
  o.topo = h.opts;
  bool asked = false;
  o.reports.telemetry = [&](tiering::Telemetry&) -> Result<void> {
    asked = true;
    return {};
  };
  auto reg = core::NewRegistry(o);
  ASSERT_TRUE(reg);
  auto text = metrics::FormatMetrics(**reg);
  ASSERT_TRUE(text);
  EXPECT_TRUE(HasLine(*text, "memory_usage_bytes{numa_node=\"1\"} 512000"));
  EXPECT_NE(text->find("cpu_time_seconds{"), std::string::npos);
  EXPECT_EQ(text->find("memory_usage_total_bytes"), std::string::npos);
  EXPECT_EQ(text->find("frequency"), std::string::npos);
  EXPECT_FALSE(asked) << "telemetry is read only after the topology";

  // The gauges still hold the times of the first scrape, but Collect returns before handing them
  // over, so the old values do not show.
  h.Remove("proc/stat");
  auto without = metrics::FormatMetrics(**reg);
  ASSERT_TRUE(without);
  EXPECT_EQ(without->find("cpu_time"), std::string::npos);
}

}  // namespace
}  // namespace cord::core
