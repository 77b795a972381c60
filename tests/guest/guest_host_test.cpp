// The agent and cordctl on a real kernel with tiered memory: node 1 has memory and no CPUs, and
// an emulated CXL type-3 device sits on the CXL bus. Runs inside the guest (guest.sh).
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "tests/guest/guest.h"

namespace cord::test::guest {
namespace {

using nlohmann::json;

class GuestHost : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(InGuest()) << "this program runs inside the guest: tests/guest/guest.sh " << BinDir();
    agent_ = new Agent();
  }
  static void TearDownTestSuite() {
    delete agent_;
    agent_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(agent_->started()) << agent_->Log(); }
  static Agent* agent_;
};
Agent* GuestHost::agent_ = nullptr;

// The memdev objects of the kernel's CXL tool, wherever it nests them.
void Memdevs(const json& v, std::vector<json>& out) {
  if (v.is_object() && v.contains("memdev") && v["memdev"].is_string()) {
    out.push_back(v);
    return;
  }
  if (v.is_structured()) {
    for (const auto& e : v) Memdevs(e, out);
  }
}

TEST_F(GuestHost, CXLDeviceIsLinkedToTheCPULessNodeAsTheKernelReportsIt) {
  json m = agent_->Json("/v1/core/topology");
  ASSERT_TRUE(m.is_object()) << agent_->Log();

  ASSERT_EQ(m["NUMANodes"].size(), 2u) << m.dump(1);
  for (const auto& n : m["NUMANodes"]) {
    const bool cpuLess = n["OSIndex"] == 1;
    EXPECT_EQ(n["CPUs"].empty(), cpuLess) << n.dump();
    // Each node has about 1 GiB; the kernel keeps a little for itself.
    EXPECT_GT(n["localMemory"].get<double>(), 900 * kMiB) << n.dump();
    EXPECT_LE(n["localMemory"].get<double>(), 1024 * kMiB) << n.dump();
  }

  ASSERT_EQ(m["CXLMems"].size(), 1u) << m.dump(1);
  const json& d = m["CXLMems"][0];
  EXPECT_EQ(d["NUMANodeID"], 1) << d.dump();
  EXPECT_EQ(d["mode"], "system-ram");
  EXPECT_EQ(d["online"], true);
  EXPECT_EQ(d["CPUPackageID"], 0);
  EXPECT_EQ(d["name"], "mem0");

  // Health and capacity are the kernel's: the emulated device has persistent capacity only,
  // which the kernel reports as pmem_size and the agent, which sizes volatile capacity, leaves out.
  Ran list = RunToEnd({"/usr/bin/cxl", "list", "-MHvv"});
  std::vector<json> devs;
  Memdevs(json::parse(list.out, nullptr, false), devs);
  ASSERT_EQ(devs.size(), 1u) << list.out << list.err;
  const json& k = devs[0];
  EXPECT_EQ(k["memdev"], d["name"]);
  EXPECT_EQ(k["host"], d["PCIBusID"]);
  EXPECT_EQ(k["pmem_size"], 256 * 1024 * 1024);
  EXPECT_FALSE(k.contains("ram_size")) << k.dump();
  EXPECT_FALSE(d.contains("size")) << d.dump();
  // The emulated device may answer no health query; the agent then reports none either.
  ASSERT_EQ(d.contains("health"), k.contains("health")) << d.dump() << "\n" << k.dump();
  if (k.contains("health")) {
    EXPECT_EQ(json::parse(d["health"].get<std::string>()), k["health"]);
  }
}

// One process bound to the CPU-less node and one to node 0: the agent's process list, its
// per-type totals, and the tiering figures once tiered, each against numastat.
TEST_F(GuestHost, MemoryOnTheCPULessNodeCountsAsCXL) {
  auto cxlTotal = [&] {
    return Sample(agent_->Call("GET", "/v1/core/metrics").body, "memory_usage_total_bytes", "memory_type", "cxl");
  };
  const auto before = cxlTotal();
  ASSERT_TRUE(before) << agent_->Log();

  Hog onCxl(160, {"--membind=1"}), onDram(96, {"--membind=0"});
  ASSERT_TRUE(onCxl.ready() && onDram.ready());
  const auto cxlNodes = NumastatNodes(onCxl.pid()), dramNodes = NumastatNodes(onDram.pid());
  ASSERT_EQ(cxlNodes.size(), 2u);
  ASSERT_EQ(dramNodes.size(), 2u);
  EXPECT_GT(cxlNodes[1], 160 * kMiB);
  EXPECT_GT(dramNodes[0], 96 * kMiB);

  json procs = agent_->Json("/v1/core/processes");
  ASSERT_TRUE(procs.is_array());
  auto find = [&](pid_t pid) {
    auto it = std::find_if(procs.begin(), procs.end(), [&](const json& p) { return p["PID"] == pid; });
    return it == procs.end() ? json() : *it;
  };
  json c = find(onCxl.pid()), d = find(onDram.pid());
  ASSERT_TRUE(c.is_object() && d.is_object()) << procs.dump();
  // numastat rounds to hundredths of a MiB, and a process grows a little between two readings.
  EXPECT_NEAR(c["CXLUsage"].get<double>(), cxlNodes[1], 2 * kMiB) << c.dump();
  EXPECT_NEAR(c["DRAMUsage"].get<double>(), cxlNodes[0], 2 * kMiB) << c.dump();
  EXPECT_NEAR(d["DRAMUsage"].get<double>(), dramNodes[0], 2 * kMiB) << d.dump();
  EXPECT_NEAR(d["CXLUsage"].get<double>(), dramNodes[1], 2 * kMiB) << d.dump();

  const auto after = cxlTotal();
  ASSERT_TRUE(after);
  EXPECT_GT(*after - *before, 150 * kMiB);

  for (pid_t pid : {onCxl.pid(), onDram.pid()}) {
    EXPECT_EQ(agent_->Call("POST", "/v1/tiering/process/" + std::to_string(pid)).status, 204) << agent_->Log();
  }
  const std::string tiering = agent_->Call("GET", "/v1/tiering/metrics").body;
  EXPECT_NEAR(Sample(tiering, "process_cxl_usage_bytes", "pid", std::to_string(onCxl.pid())).value_or(-1), cxlNodes[1], 2 * kMiB)
      << tiering;
  EXPECT_NEAR(Sample(tiering, "process_dram_usage_bytes", "pid", std::to_string(onDram.pid())).value_or(-1), dramNodes[0], 2 * kMiB)
      << tiering;
  EXPECT_LT(Sample(tiering, "process_cxl_usage_bytes", "pid", std::to_string(onDram.pid())).value_or(-1), 2 * kMiB) << tiering;
}

TEST_F(GuestHost, CordctlShowsTheNodesAndTheCXLDevice) {
  Hog onCxl(128, {"--membind=1"});
  ASSERT_TRUE(onCxl.ready());
  Ran mem = RunToEnd({BinDir() + "/cordctl", "show-meminfo"});
  ASSERT_EQ(mem.status, 0) << mem.out << mem.err;
  // "| 1       | 131072.00        |": node 1 and the cxl total hold at least the bound process.
  auto row = [&](const std::string& key) -> double {
    std::smatch m;
    std::regex re("\\| " + key + " +\\| ([0-9.]+) +\\|");
    return std::regex_search(mem.out, m, re) ? std::stod(m[1]) : -1;
  };
  EXPECT_GE(row("1"), 128 * 1024) << mem.out;
  EXPECT_GE(row("cxl"), 128 * 1024) << mem.out;
  EXPECT_NEAR(row("all"), row("cxl") + row("dram"), 0.01) << mem.out;

  json m = agent_->Json("/v1/core/topology");
  ASSERT_TRUE(m.is_object() && m["CXLMems"].size() == 1);
  const std::string bus = m["CXLMems"][0]["PCIBusID"];
  Ran topo = RunToEnd({BinDir() + "/cordctl", "show-topology"});
  ASSERT_EQ(topo.status, 0) << topo.out << topo.err;
  EXPECT_TRUE(std::regex_search(topo.out, std::regex("─ NUMANode 1 \\([0-9]+ GiB, CXLMem " + bus + "\\)")))
      << topo.out;
  EXPECT_TRUE(std::regex_search(topo.out, std::regex("─ CXLMem " + bus + " \\(\\)"))) << topo.out;
  Ran verbose = RunToEnd({BinDir() + "/cordctl", "show-topology", "-v"});
  EXPECT_NE(verbose.out.find("Mode=system-ram"), std::string::npos) << verbose.out;
}

}  // namespace
}  // namespace cord::test::guest
