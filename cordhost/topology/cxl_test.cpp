/*
 * Checks CXL decoding on plain text, and linking, user attributes and health through a whole
 * ParseTopology run on a fake host. Those tests write an lstopo document, and where needed a map,
 * attributes or a cxl tool, into the host before parsing, then compare the CXLMems records. Broken
 * optional inputs have to cost only their own field, never the discovery.
 */
#include "cordhost/topology/cxl.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>

#include <gtest/gtest.h>

#include "lib/log/log.h"
#include "cordhost/topology/fake_host_test.h"
#include "cordhost/topology/text.h"
#include "cordhost/topology/topology.h"
#include "lib/fs/fs.h"

namespace cord::topology {
namespace {

using testing::FakeHost;

// Health is compared as text, so "health kept as printed" fails if the value is parsed and written
// again, which would lose its spaces. The order of the devices counts too.
TEST(CXLList, Flattening) {
  struct Case {
    std::string name, text;
    std::vector<std::pair<std::string, std::optional<std::string>>> want;
  } cases[] = {
      {"health kept as printed", "[{\"memdev\":\"mem0\",\"health\":{ \"a\" : [1, 2] }}]\n",
       {{"mem0", "{ \"a\" : [1, 2] }"}}},
      {"anonymous devices", R"([{"anon memdevs":[{"memdev":"mem1","health":"ok"},{"memdev":"mem2"}]},{"bus":"root0"}])",
       {{"mem1", "\"ok\""}, {"mem2", std::nullopt}}},
      {"one device printed without the list", R"({"memdev":"mem3","health":{"temperature":30}})",
       {{"mem3", "{\"temperature\":30}"}}},
      {"null health and null elements", R"([null,{"memdev":"mem4","health":null}])", {{"mem4", std::nullopt}}},
      {"escapes in strings", R"([{"memdev":"mem\"5","health":"a,b]}"}])", {{"mem\"5", R"("a,b]}")"}}},
      {"keys regardless of case", R"([{"MemDev":"mem6","HEALTH":1}])", {{"mem6", "1"}}},
      {"nothing", "null", {}},
      {"devices below buses, ports and endpoints", fs::ReadFile(CORD_TESTDATA "/cxl_list_bus_tree.json").value_or(""),
       {{"mem0", "{\n                \"temperature\":30\n              }"}, {"mem1", std::nullopt}}},
  };
  for (const auto& c : cases) {
    auto got = DecodeCXLList(c.text);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Short();
    ASSERT_EQ(got->size(), c.want.size()) << c.name;
    for (size_t i = 0; i < got->size(); i++) {
      EXPECT_EQ((*got)[i].Memdev, c.want[i].first) << c.name;
      EXPECT_EQ((*got)[i].Health, c.want[i].second) << c.name;
    }
  }
  // Four of these are not JSON at all: the empty text, "garbage", the trailing word and the
  // trailing comma. The other four parse but have the wrong type at some level, which must be an
  // error and not an empty list.
  for (std::string bad : {"", "garbage", "[{\"memdev\":\"mem0\"}] trailing", "[{\"memdev\":7}]", "[3]",
                          "[{\"anon memdevs\":\"mem0\"}]", "\"list\"", "[{\"memdev\":\"mem0\",}]"}) {
    EXPECT_FALSE(DecodeCXLList(bad)) << bad;
  }
}

// One machine and the records expected from it. The setup runs after the files are written and
// before the topology is parsed.
struct LinkCase {
  std::string name;
  std::string body;  // inside the Machine object
  // When empty, no map file is written, so the case also covers a host without one.
  std::string cxlMap;
  std::function<void(FakeHost&)> setup;
  std::string want;  // the CXLMems list on the wire
};

std::string Doc(const std::string& body) {
  return "<topology><object type=\"Machine\" os_index=\"0\">" + body + "</object></topology>";
}

// The PCI device supplies the bus id that the map refers to, and the OS device inside it supplies
// the name.
const char* kCXL0 = R"(<object type="PCIDev" pci_busid="0000:0d:00.0"><object type="OSDev" name="mem0" subtype="CXLMem"/></object>)";
const char* kCXL1 = R"(<object type="PCIDev" pci_busid="0000:0e:00.0"><object type="OSDev" name="mem1" subtype="CXLMem"/></object>)";

TEST(CXLLinking, Rules) {
  // The list is captured by value, since the returned function is stored in the case and runs long
  // after the argument is gone. Nodes left out of the list are the CPU-less ones.
  auto cpus = [](std::vector<std::pair<unsigned, std::string>> nodes) {
    return [nodes](FakeHost& h) {
      for (auto [n, c] : nodes) h.NodeCPUs(n, {c});
    };
  };
  // In the first case the single package gives the device package 0, and node 1 is the only node
  // without CPUs, so it is linked and online with 4096 bytes; without that size it is offline.
  // Both map cases add SPM node 4, so that the single-SPM rule cannot apply and only the map can
  // make the link. The node with local_memory 0 is still online there, as the map route tests
  // presence. In the last case nodes 2 and 3 both qualify and the device has no package, so no
  // link is made.
  std::vector<LinkCase> cases = {
      {"one package, one CPU-less node, no map",
       std::string(R"(<object type="Package" os_index="0"><object type="NUMANode" os_index="0" local_memory="8"/></object>
                      <object type="NUMANode" os_index="1" local_memory="4096"/>)") + kCXL0,
       "", cpus({{0, "cpu0"}}),
       R"([{"OSIndex":0,"CPUPackageID":0,"NUMANodeID":1,"PCIBusID":"0000:0d:00.0","mode":"system-ram","name":"mem0","online":true}])"},
      {"CPU-less node without memory is offline",
       std::string(R"(<object type="Package" os_index="0"><object type="NUMANode" os_index="0" local_memory="8"/></object>
                      <object type="NUMANode" os_index="1"/>)") + kCXL0,
       "", cpus({{0, "cpu0"}}),
       R"([{"OSIndex":0,"CPUPackageID":0,"NUMANodeID":1,"PCIBusID":"0000:0d:00.0","mode":"system-ram","name":"mem0","online":false}])"},
      {"map ties the device to an SPM NUMA node by its index",
       std::string(R"(<object type="Package" os_index="0"><object type="NUMANode" os_index="0" local_memory="8"/></object>
                      <object type="Package" os_index="1"><object type="NUMANode" os_index="1" local_memory="8"/></object>
                      <object type="NUMANode" os_index="3" subtype="SPM" local_memory="0"><info name="DAXDevice" value="dax0.0"/><info name="DAXParent" value="dax_region0"/></object>
                      <object type="NUMANode" os_index="4" subtype="SPM"/>)") + kCXL0,
       R"([{"PCIBusID":"0000:0d:00.0","NUMANodeID":3}])", cpus({{0, "cpu0"}, {1, "cpu1"}}),
       R"([{"OSIndex":0,"DAXDevice":"dax0.0","DAXParent":"dax_region0","NUMANodeID":3,"PCIBusID":"0000:0d:00.0","mode":"system-ram","name":"mem0","online":true}])"},
      {"map ties the device to an SPM NUMA node by its DAX name, package taken from the node",
       std::string(R"(<object type="Package" os_index="0"><object type="NUMANode" os_index="0" local_memory="8"/></object>
                      <object type="Package" os_index="1"><object type="NUMANode" os_index="1" local_memory="8"/>
                        <object type="NUMANode" os_index="3" subtype="SPM"><info name="DAXDevice" value="dax0.0"/></object></object>
                      <object type="NUMANode" os_index="4" subtype="SPM"/>)") + kCXL0,
       R"([{"PCIBusID":"0000:0d:00.0","DAXName":"dax0.0"}])", cpus({{0, "cpu0"}, {1, "cpu1"}}),
       R"([{"OSIndex":0,"CPUPackageID":1,"DAXDevice":"dax0.0","NUMANodeID":3,"PCIBusID":"0000:0d:00.0","mode":"system-ram","name":"mem0","online":false}])"},
      {"the one SPM device of the machine",
       std::string(R"(<object type="Package" os_index="0"><object type="NUMANode" os_index="0" local_memory="8"/></object>
                      <object type="Package" os_index="1"><object type="NUMANode" os_index="1" local_memory="8"/>
                        <object type="OSDev" name="dax0.0" subtype="SPM"><info name="LinuxDeviceID" value="252:1"/></object></object>)") + kCXL0,
       "", cpus({{0, "cpu0"}, {1, "cpu1"}}),
       R"([{"OSIndex":0,"CPUPackageID":1,"DAXDevice":"dax0.0","PCIBusID":"0000:0d:00.0","linuxDeviceID":"252:1","mode":"devdax","name":"mem0","online":false}])"},
      {"two devices share their package's one CPU-less node",
       std::string(R"(<object type="Package" os_index="0"><object type="NUMANode" os_index="0" local_memory="8"/>
                      <object type="NUMANode" os_index="2" local_memory="8"/>)") + kCXL0 + kCXL1 +
           R"(</object><object type="Package" os_index="1"><object type="NUMANode" os_index="1" local_memory="8"/></object>)",
       "", cpus({{0, "cpu0"}, {1, "cpu1"}}),
       R"([{"OSIndex":0,"CPUPackageID":0,"NUMANodeID":2,"PCIBusID":"0000:0d:00.0","mode":"system-ram","name":"mem0","online":true},
           {"OSIndex":0,"CPUPackageID":0,"NUMANodeID":2,"PCIBusID":"0000:0e:00.0","mode":"system-ram","name":"mem1","online":true}])"},
      {"no rule reaches a device of two packages with two CPU-less nodes",
       std::string(R"(<object type="Package" os_index="0"><object type="NUMANode" os_index="0" local_memory="8"/></object>
                      <object type="Package" os_index="1"><object type="NUMANode" os_index="1" local_memory="8"/></object>
                      <object type="NUMANode" os_index="2" local_memory="8"/><object type="NUMANode" os_index="3" local_memory="8"/>)") + kCXL0,
       "", cpus({{0, "cpu0"}, {1, "cpu1"}}), R"([{"OSIndex":0,"PCIBusID":"0000:0d:00.0","name":"mem0"}])"},
  };
  // Every case gets a new host, so a map or CPU list cannot leak into the next.
  for (const auto& c : cases) {
    FakeHost h;
    h.Lstopo(Doc(c.body));
    if (!c.cxlMap.empty()) h.Write("etc/quanfeld/cxl_map.json", c.cxlMap);
    if (c.setup) c.setup(h);
    auto m = ParseTopology(h.opts);
    ASSERT_TRUE(m) << c.name << ": " << m.error().Short();
    // The whole list is compared, so a field that should have stayed unset fails the case as much
    // as a wrong one.
    EXPECT_EQ(json::EncodeValue(m->CXLMems), json::Value::parse(c.want)) << c.name << "\n" << json::EncodeValue(m->CXLMems).dump();
  }
}

// Nodes 0 and 1 get CPUs and must not appear in the set, although they are nodes of the same
// machine.
TEST(CXLLinking, NumaSetHoldsTheLinkedNodes) {
  FakeHost h;
  h.LstopoFixture("cxl_two_packages.xml");
  h.NodeCPUs(0, {"cpu0"});
  h.NodeCPUs(1, {"cpu1"});
  auto set = GetCXLNumaSet(h.opts);
  ASSERT_TRUE(set) << set.error().Short();
  EXPECT_EQ(*set, (std::set<uint32_t>{2}));
}

// The file mixes usable entries with ones that have no id, a numeric id or are null. Those are
// passed over without failing the rest.
TEST(CXLUserDefined, EntriesByBusID) {
  FakeHost h;
  h.Lstopo(Doc(std::string(kCXL0) + kCXL1 + R"(<object type="PCIDev" pci_busid="0000:0f:00.0"><object type="OSDev" name="mem2" subtype="CXLMem"/></object>)"));
  h.Write("etc/quanfeld/cxl_user_defined.json", R"([
      {"rack": "r1", "slot": 4},
      {"PCIBusID": "0000:0d:00.0", "rack": "old"},
      {"PCIBusID": "0000:0d:00.0", "rack": "r2", "tags": ["a", "b"]},
      {"PCIBusID": "0000:0e:00.0"},
      {"PCIBusID": 17, "rack": "not a bus id"},
      null])");
  auto m = ParseTopology(h.opts);
  ASSERT_TRUE(m) << m.error().Short();
  const auto& c = *m->CXLMems;
  // The second entry for this bus replaces the first completely, and PCIBusID itself is not among
  // the attributes.
  EXPECT_EQ(c[0].userDefined, json::Value::parse(R"({"rack":"r2","tags":["a","b"]})"));
  // An entry with nothing but its id gives an empty object, which differs from the unset value of
  // mem2, whose bus has no entry.
  EXPECT_EQ(c[1].userDefined, json::Value::object());
  EXPECT_FALSE(c[2].userDefined.has_value());
  // The empty object must also survive encoding and not be dropped as if it were unset.
  EXPECT_EQ(json::EncodeRecord(c[1])["userDefined"].dump(), "{}");
}

// The file is valid JSON, but an object where a list is expected, so the decoder's type error is
// what gets logged.
TEST(CXLUserDefined, UnreadableFileIsLoggedAndDiscoveryGoesOn) {
  FakeHost h;
  h.Lstopo(Doc(kCXL0));
  h.Write("etc/quanfeld/cxl_user_defined.json", "{\"PCIBusID\": \"0000:0d:00.0\"}");
  std::string logPath = h.Path("agent.log");
  int fd = ::open(logPath.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  log::ToStdoutAndFile(fd);
  auto m = ParseTopology(h.opts);
  // Logging leaves the descriptor before it is closed, and both happen before the first assertion
  // on the result, so a failure cannot leave the logger on a closed file.
  log::ToStderr();
  ::close(fd);
  ASSERT_TRUE(m) << m.error().Short();
  EXPECT_FALSE(m->CXLMems->at(0).userDefined.has_value());
  auto text = fs::ReadFile(logPath);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("Failed to parse " + h.Path("etc/quanfeld/cxl_user_defined.json") + ": "), std::string::npos)
      << *text;
}

// A cxl tool that fails, prints garbage or hangs leaves health out and nothing else.
TEST(CXLHealth, BrokenToolOnlyLosesHealth) {
  // The garbage case exits with success, so the decoder has to reject its cut-off JSON. In the
  // hanging case exec puts sleep in the shell's place, leaving a single process to end at the
  // timeout.
  struct Case {
    std::string name, body;
  } cases[] = {
      {"fails", "echo broken >&2; exit 1"},
      {"garbage", "echo '[{\"memdev\": \"mem0\", \"health\": {'"},
      {"hangs", "exec sleep 30"},
      {"missing", ""},
  };
  for (const auto& c : cases) {
    FakeHost h;
    h.Lstopo(Doc(kCXL0));
    // An empty body means that the tool is removed rather than replaced by an empty script.
    if (c.body.empty()) h.Remove("tools/cxl");
    else h.Tool("cxl", c.body);
    // Short, so that the hanging case ends quickly.
    h.opts.cxl_timeout = std::chrono::milliseconds(300);
    auto start = std::chrono::steady_clock::now();
    auto m = ParseTopology(h.opts);
    ASSERT_TRUE(m) << c.name << ": " << m.error().Short();
    // Ten seconds is far above the 300 ms limit, which allows for slow machines, yet well below
    // the 30 seconds of the sleep, so waiting for the tool to finish would fail.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << c.name;
    EXPECT_FALSE(m->CXLMems->at(0).health.has_value()) << c.name;
    // The name comes from the topology document, so it has to be there without the tool.
    EXPECT_EQ(m->CXLMems->at(0).name, "mem0");
  }
}

// Flattened, the list has mem0 with v 1, mem1 with v 2, mem0 with v 3 and mem0 without health. The
// third replaces the first, the entry for mem1 does not match, and the last leaves v 3 in place.
TEST(CXLHealth, LastMatchingEntryWins) {
  FakeHost h;
  h.Lstopo(Doc(kCXL0));
  h.Write("cxl.json", R"([{"memdev":"mem0","health":{"v":1}},{"memdev":"mem1","health":{"v":2}},{"anon memdevs":[{"memdev":"mem0","health":{"v":3}}]},{"memdev":"mem0"}])");
  auto m = ParseTopology(h.opts);
  ASSERT_TRUE(m) << m.error().Short();
  EXPECT_EQ(m->CXLMems->at(0).health, "{\"v\":3}");
}

}  // namespace
}  // namespace cord::topology
