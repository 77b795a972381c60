/*
 * Runs the topology discovery against small fake hosts and compares the resulting machine record,
 * or the error text, with what each setup should give. A test writes the lstopo output, CPU names,
 * map or system files into a FakeHost, passes that host's opts to ParseTopology or GetCXLNumaSet,
 * and checks the answer. The setup has to come before the call, since the call reads the fake
 * tools and files. Exceptions are the XML depth test and part of the size test, which call their
 * parsers directly, and the last test, which reads the real machine.
 */
#include "cordhost/topology/topology.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <sstream>

#include <gtest/gtest.h>

#include "lib/agentapi/records.h"
#include "lib/log/log.h"
#include "cordhost/topology/fake_host_test.h"
#include "cordhost/topology/hwloc.h"
#include "cordhost/topology/text.h"
#include "lib/fs/fs.h"

namespace cord::topology {
namespace {

using testing::FakeHost;

// The fixture is compared as parsed JSON, so its line breaks and indentation don't matter. A file
// that can't be opened gives the parser an empty string.
json::Value Want(const std::string& name) {
  std::ifstream in(FakeHost::Fixture(name));
  std::stringstream ss;
  ss << in.rdbuf();
  return json::Value::parse(ss.str());
}

// The machine as it goes on the wire, without the host's own addresses.
json::Value Wire(const api::Machine& m) {
  // Addresses differ from one test machine to the next, so no fixture can hold them; a test that
  // cares about them has to look at the record itself.
  json::Value v = json::EncodeRecord(m);
  v.erase("IPs");
  return v;
}

// machineBody lands inside the Machine object, topLevel beside it under the topology element. An
// info can thus be tried in either place, as the "double info" and "machine list info" cases do.
std::string Doc(const std::string& machineBody, const std::string& topLevel = "") {
  return "<?xml version=\"1.0\"?>\n<topology version=\"2.0\">" + topLevel + "<object type=\"Machine\" os_index=\"0\">" +
         machineBody + "</object></topology>\n";
}

TEST(Topology, OnePackageWithCPULessCXLNode) {
  FakeHost h;
  h.LstopoFixture("cxl_one_package.xml");
  h.CxlFixture("cxl_list_one.json");
  // Two of these names carry no CPU number and must be passed over without an error, whereas a
  // name such as cpu2x in the failure table stops the discovery.
  h.NodeCPUs(0, {"cpu0", "cpu1", "cpu2", "cpu3", "cpu4", "cpu5", "cpu6", "cpu7", "cpu8", "cpu9", "cpu10", "cpu11",
                 "cpulist", "cpumap"});
  // With no numbered CPU name, node 1 has memory but no processor, the usual shape of a CXL node.
  h.NodeCPUs(1, {"cpulist"});
  auto m = ParseTopology(h.opts);
  ASSERT_TRUE(m) << m.error().Short();
  EXPECT_EQ(Wire(*m), Want("cxl_one_package.want.json")) << Wire(*m).dump(1);
  // Wire drops the addresses before the comparison, so their presence is checked here on its own.
  ASSERT_TRUE(m->IPs.has_value());
}

TEST(Topology, TwoPackagesWithDIMMsStorageAndDevdaxSPM) {
  FakeHost h;
  h.LstopoFixture("cxl_two_packages.xml");
  std::filesystem::copy_file(FakeHost::Fixture("cxl_map_two_packages.json"), h.Path("etc/quanfeld/cxl_map.json"));
  h.NodeCPUs(0, {"cpu0"});
  h.NodeCPUs(1, {"cpu1"});
  auto m = ParseTopology(h.opts);
  ASSERT_TRUE(m) << m.error().Short();
  EXPECT_EQ(Wire(*m), Want("cxl_two_packages.want.json")) << Wire(*m).dump(1);

  // The devdax device is tied to its package's one SPM device even without the operator's map.
  h.Remove("etc/quanfeld/cxl_map.json");
  auto again = ParseTopology(h.opts);
  ASSERT_TRUE(again) << again.error().Short();
  // The expected file is the same as with the map in place, so taking the map away may not alter a
  // single field.
  EXPECT_EQ(Wire(*again), Want("cxl_two_packages.want.json"));
}

TEST(Topology, NoCXLAndNoDevicesGivesNullLists) {
  FakeHost h;
  h.Lstopo(Doc(R"(<object type="Package" os_index="3"><object type="Core" os_index="0"/></object>)"));
  auto m = ParseTopology(h.opts);
  ASSERT_TRUE(m) << m.error().Short();
  json::Value v = json::EncodeRecord(*m);
  // An absent list has to be written as null, not as an empty array. Readers of the JSON can tell
  // the two apart, so this is part of the wire format.
  for (auto k : {"CXLMems", "DIMMs", "Storages", "NUMANodes"}) EXPECT_TRUE(v.at(k).is_null()) << k;
  EXPECT_TRUE(v["CPUPackages"][0]["CPUs"].is_null());
  EXPECT_EQ(v["CPUPackages"][0]["cores"], json::Value::parse("[0]"));
  // The index comes from the os_index attribute and not from the position in the list: this is
  // element 0, yet its OSIndex is 3.
  EXPECT_EQ(v["CPUPackages"][0]["OSIndex"], 3);
}

TEST(Topology, OSReleaseValues) {
  struct Case {
    std::string text, name, version;
  } cases[] = {
      {"NAME=Plain\nVERSION=1.0\n", "Plain", "1.0"},
      {"NAME='Single Quoted'\nVERSION=\"2 (two)\"\n", "Single Quoted", "2 (two)"},
      {"NAME=\"Commented\" # trailing\nVERSION=3;comment\n", "Commented", "3"},
      {"ID=none\n", "", ""},
  };
  for (const auto& c : cases) {
    FakeHost h;
    // The XML offers a competing OSName to show that os-release wins. Even the last case, whose
    // file has no NAME, must end with an empty name and not with "from-infos".
    h.Lstopo(Doc(R"(<info name="OSName" value="from-infos"/>)"));
    h.Write("etc/os-release", c.text);
    auto m = ParseTopology(h.opts);
    ASSERT_TRUE(m) << m.error().Short();
    EXPECT_EQ(m->OSName, c.name) << c.text;
    EXPECT_EQ(m->OSVersion, c.version) << c.text;
  }
}

// Every way the document or the host's files can be wrong fails the whole discovery.
TEST(Topology, FailuresNameTheirCause) {
  // The numeric cases sit just past a limit. 4294967296 is 2^32, one more than 32 bits hold.
  // 17179869184TiB is 2^34 times 2^40, or 2^74 bytes, which plain 64-bit arithmetic would wrap to
  // 0. 1e400 lies above the largest double, about 1.8e308. Each must be reported, not wrapped or
  // rounded to infinity.
  struct Case {
    // want is a part of the short error text, so a case can name the telling words and leave out
    // paths and surrounding context.
    std::string name, xml, want;
    std::function<void(FakeHost&)> setup = nullptr;
  } cases[] = {
      {"root is a package", R"(<topology><object type="Package" os_index="0"/></topology>)",
       "No Machine object in topology"},
      {"no root object", "<topology/>", "No Machine object in topology"},
      {"not XML", "lstopo: command failed\n", "Failed to decode lstopo output"},
      {"empty output", "", "Failed to decode lstopo output"},
      {"other root element", "<machine/>", "Failed to decode lstopo output"},
      {"os_index not a number", Doc(R"(<object type="Package" os_index="x1"/>)"),
       "attribute os_index: \"x1\" is not an unsigned integer"},
      {"os_index beyond 32 bits", Doc(R"(<object type="Package" os_index="4294967296"/>)"), "\"4294967296\" does not fit an unsigned 32-bit integer"},
      {"negative local_memory", Doc(R"(<object type="NUMANode" os_index="0" local_memory="-1"/>)"),
       "attribute local_memory"},
      {"link speed not finite", Doc(R"(<object type="PCIDev" pci_busid="0000:00:01.0" pci_link_speed="nan"/>)"),
       "attribute pci_link_speed"},
      {"osdev_type not a number", Doc(R"(<object type="OSDev" osdev_type="disk"/>)"), "attribute osdev_type"},
      {"package without index", Doc(R"(<object type="Package" name="p"/>)"),
       "Missing OSIndex in topology object {type=Package name=p"},
      {"NUMA node without index", Doc(R"(<object type="NUMANode"/>)"), "Missing OSIndex in topology object {type=NUMANode"},
      {"DIMM without index", Doc(R"(<object type="Misc" subtype="MemoryModule"/>)"),
       "Missing OSIndex in topology object {type=Misc subtype=MemoryModule"},
      {"PCI device without bus id", Doc(R"(<object type="PCIDev" pci_type="0200"/>)"),
       "Missing PCIBusID in topology object {type=PCIDev"},
      {"bool info", Doc(R"(<object type="OSDev" subtype="CXLMem"><info name="Online" value="true"/></object>)"),
       "Unsupported type 1"},
      {"map info", Doc(R"(<object type="OSDev" subtype="CXLMem"><info name="UserDefined" value="{}"/></object>)"),
       "Unsupported type 21"},
      {"list info", Doc(R"(<object type="Package" os_index="0"><info name="Cores" value="1"/></object>)"),
       "Unsupported type 23"},
      {"machine list info", Doc("", R"(<info name="IPs" value="10.0.0.1"/>)"), "Unsupported type 23"},
      {"unsigned info", Doc(R"(<object type="Misc" subtype="MemoryModule" os_index="0"><info name="Rank" value="two"/></object>)"),
       "\"two\" is not an unsigned integer"},
      {"double info", Doc(R"(<info name="Uptime" value="1e400"/>)"), "\"1e400\" does not fit a double-precision number"},
      {"CXLRAMSize", Doc(R"(<object type="OSDev" subtype="CXLMem"><info name="CXLRAMSize" value="12k"/></object>)"),
       "Failed to parse CXLRAMSize from 12k"},
      {"CXLRAMSize unknown unit", Doc(R"(<object type="OSDev" subtype="CXLMem"><info name="CXLRAMSize" value="1PiB"/></object>)"),
       "Failed to parse CXLRAMSize from 1PiB"},
      {"CXLRAMSize unit alone", Doc(R"(<object type="OSDev" subtype="CXLMem"><info name="CXLRAMSize" value="GiB"/></object>)"),
       "Failed to parse CXLRAMSize from GiB"},
      {"CXLRAMSize beyond 64 bits", Doc(R"(<object type="OSDev" subtype="CXLMem"><info name="CXLRAMSize" value="17179869184TiB"/></object>)"),
       "Failed to parse CXLRAMSize from 17179869184TiB"},
      {"DIMM package number", Doc(R"(<object type="Misc" subtype="MemoryModule" os_index="0"><info name="DeviceLocation" value="P99999999999-DIMMA1"/></object>)"),
       "Failed to parse CPU Package ID from P99999999999-DIMMA1"},
      {"lstopo fails", "", "exit status 3: no topology",
       [](FakeHost& h) { h.Tool("lstopo", "echo 'no topology' >&2; exit 3"); }},
      {"lstopo missing", "", "Failed to run", [](FakeHost& h) { h.Remove("tools/lstopo"); }},
      {"os-release missing", Doc(""), "Failed to read", [](FakeHost& h) { h.Remove("etc/os-release"); }},
      {"uptime empty", Doc(""), "unexpected /proc/uptime format", [](FakeHost& h) { h.Write("proc/uptime", " \n"); }},
      {"uptime garbage", Doc(""), "\"up\" is not a decimal number", [](FakeHost& h) { h.Write("proc/uptime", "up 5\n"); }},
      {"uptime missing", Doc(""), "no such file or directory", [](FakeHost& h) { h.Remove("proc/uptime"); }},
      {"CPU name", Doc(R"(<object type="NUMANode" os_index="4"/>)"), "Failed to parse CPU ID from",
       [](FakeHost& h) { h.NodeCPUs(4, {"cpu1", "cpu2x"}); }},
      {"CXL map not JSON", Doc(""), "Failed to decode CXL map file",
       [](FakeHost& h) { h.Write("etc/quanfeld/cxl_map.json", "[{\"PCIBusID\": \"0000:0d:00.0\""); }},
      {"CXL map wrong type", Doc(""), "Failed to decode CXL map file",
       [](FakeHost& h) { h.Write("etc/quanfeld/cxl_map.json", "[{\"NUMANodeID\": -1}]"); }},
  };
  for (auto& c : cases) {
    // A new host for each case keeps a removed file or a replaced tool from leaking into the next
    // one.
    FakeHost h;
    h.Lstopo(c.xml);
    // The setup runs after the XML is written and before the discovery, so it can take away or
    // replace what the host already has.
    if (c.setup) c.setup(h);
    auto m = ParseTopology(h.opts);
    // A case that wrongly succeeds ends the whole test here, because there would be no error to
    // read on the next line. A wrong message lets the remaining cases run.
    ASSERT_FALSE(m) << c.name;
    EXPECT_NE(m.error().Short().find(c.want), std::string::npos) << c.name << ": " << m.error().Short();
  }
}

// Scrapes and process listings ask for the CXL node set many times a second: one lstopo run
// answers all of them, callers at the same moment included, until the host's nodes, devices or
// CXL map change.
TEST(Topology, CXLNodeSetIsDiscoveredAgainOnlyWhenTheHostChanges) {
  FakeHost h;
  h.LstopoFixture("cxl_one_package.xml");
  h.Tool("lstopo", "echo run >> '" + h.Path("runs") + "'\nexec cat '" + h.Path("lstopo.xml") + "'");
  h.NodeCPUs(0, {"cpu0"});
  h.NodeCPUs(1, {"cpulist"});
  auto runs = [&] {
    auto text = fs::ReadFile(h.Path("runs"));
    // Before the first run the file doesn't exist, which counts as zero runs.
    return text ? std::count(text->begin(), text->end(), '\n') : 0;
  };
  std::vector<std::thread> callers;
  // Several threads add to this counter at once, hence the atomic. Each thread compares its own
  // answer, and the assertions wait until all have been joined.
  std::atomic<int> right{0};
  for (int i = 0; i < 8; i++) {
    callers.emplace_back([&] {
      auto set = GetCXLNumaSet(h.opts);
      if (set && *set == std::set<uint32_t>{1}) right++;
    });
  }
  // Joining comes before the counter is read, and before the vector goes away: destroying a thread
  // that is still joinable ends the process.
  for (auto& t : callers) t.join();
  EXPECT_EQ(right, 8);
  // Eight right answers from one run mean that callers arriving together share a discovery and
  // don't each start their own.
  EXPECT_EQ(runs(), 1);

  // A node without CXL memory comes online: discovered again, with the answer of the new run.
  h.Lstopo(Doc(R"(<object type="NUMANode" os_index="0"/><object type="NUMANode" os_index="2"/>)"));
  // The new XML alone goes unnoticed, since the output of lstopo is not among the things watched
  // for changes. The old answer stays until node 2 appears below.
  EXPECT_EQ(*GetCXLNumaSet(h.opts), std::set<uint32_t>{1}) << "nothing on the host changed";
  h.NodeCPUs(2, {"cpulist"});
  auto set = GetCXLNumaSet(h.opts);
  ASSERT_TRUE(set) << set.error().Short();
  // An empty set is a valid answer for a host without CXL memory and is distinct from an error.
  EXPECT_TRUE(set->empty());
  EXPECT_EQ(runs(), 2);

  // An edited CXL map; a failed discovery is not kept.
  h.Lstopo(*fs::ReadFile(FakeHost::Fixture("cxl_one_package.xml")));
  h.Write("etc/quanfeld/cxl_map.json", "[");
  // The lone bracket is incomplete JSON, so the discovery fails. The next call must start over and
  // not repeat this error.
  EXPECT_FALSE(GetCXLNumaSet(h.opts));
  h.Write("etc/quanfeld/cxl_map.json", "[]");
  EXPECT_EQ(*GetCXLNumaSet(h.opts), std::set<uint32_t>{1});
  EXPECT_EQ(*GetCXLNumaSet(h.opts), std::set<uint32_t>{1});
  // Two more than before: one run ended in the failure on the broken map, one followed the
  // corrected map. The second of the two equal calls was answered from the kept set.
  EXPECT_EQ(runs(), 4);
}

// Newer hwloc releases write the size with a binary unit; all forms of 256 MiB give one size.
TEST(Topology, CXLRAMSizeWithOrWithoutUnit) {
  // A bare number counts KiB: 262144 times 1024 is 268435456 bytes, the same as 256 times 2^20.
  for (const char* value : {"262144", "262144KiB", "256MiB"}) {
    FakeHost h;
    h.Lstopo(Doc(std::string(R"(<object type="OSDev" subtype="CXLMem"><info name="CXLRAMSize" value=")") + value +
                 R"("/></object>)"));
    auto m = ParseTopology(h.opts);
    ASSERT_TRUE(m) << value << ": " << m.error().Short();
    // The size check below reads element 0, so a missing entry has to stop the test first.
    ASSERT_EQ(m->CXLMems->size(), 1u);
    EXPECT_EQ(m->CXLMems->at(0).size, uint64_t{256} << 20) << value;
  }
  // The larger units go straight to the parser, with no host needed: 1GiB is 2^30 bytes and 2TiB
  // is 2 times 2^40.
  for (auto [value, want] : {std::pair{"1GiB", uint64_t{1} << 30}, std::pair{"2TiB", uint64_t{2} << 40}}) {
    auto n = ParseCXLRAMSize(value);
    ASSERT_TRUE(n) << value;
    EXPECT_EQ(*n, want) << value;
  }
}

TEST(Topology, DeepNestingIsRejectedNotCrashed) {
  std::string xml = "<topology><object type=\"Machine\" os_index=\"0\">";
  // The document is well-formed, so depth is the one thing wrong with it. A reader that recursed
  // once per level without a limit could run out of stack here and take the process down.
  for (int i = 0; i < 100000; i++) xml += "<object type=\"Group\">";
  for (int i = 0; i < 100000; i++) xml += "</object>";
  xml += "</object></topology>";
  auto t = DecodeHwlocXML(xml);
  ASSERT_FALSE(t);
  // The wording shows that the depth limit refused the document, not some syntax error.
  EXPECT_NE(t.error().Short().find("nested deeper"), std::string::npos);
}

TEST(Topology, InfosFollowDocumentOrderAndTruncateToWidth) {
  FakeHost h;
  // Vendor appears twice and the later value wins. Rank 258 keeps its low eight bits, 258 - 256 =
  // 2. CPUs has no meaning on a DIMM and is skipped, while a list-typed info on a package is an
  // error in the failure table.
  h.Lstopo(Doc(R"(<object type="Misc" subtype="MemoryModule" os_index="5">
      <info name="Vendor" value="first"/><info name="Vendor" value="second"/>
      <info name="Rank" value="258"/><info name="CPUs" value="ignored on a DIMM"/>
      <info name="Size" value="0"/></object>)"));
  auto m = ParseTopology(h.opts);
  ASSERT_TRUE(m) << m.error().Short();
  const auto& d = m->DIMMs->at(0);
  EXPECT_EQ(d.vendor, "second");
  EXPECT_EQ(d.rank, 2);
  EXPECT_EQ(d.size, 0u);
  EXPECT_EQ(d.OSIndex, 5u);
}

// A kernel without dmi-sysfs is normal: discovery goes on and says so once per run.
TEST(Topology, FailingModprobeIsAWarningLoggedOnce) {
  FakeHost h;
  h.Tool("modprobe", "echo 'modprobe: FATAL: Module dmi-sysfs not found' >&2; exit 1");
  // The stub has to be named explicitly in the options for the discovery to use it in place of a
  // real modprobe.
  h.opts.modprobe = h.Path("tools/modprobe");
  h.Lstopo(Doc(""));
  std::string logPath = h.Path("agent.log");
  int fd = ::open(logPath.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  // From here the log also goes to the file, where the warning can be counted after both
  // discoveries.
  log::ToStdoutAndFile(fd);
  auto a = ParseTopology(h.opts);
  auto b = ParseTopology(h.opts);
  // The log is switched back before the descriptor is closed, so no later line goes to a closed
  // file, and before the assertions, since a failed one leaves the test at once.
  log::ToStderr();
  ::close(fd);
  ASSERT_TRUE(a) << a.error().Short();
  ASSERT_TRUE(b) << b.error().Short();
  auto text = fs::ReadFile(logPath);
  ASSERT_TRUE(text);
  size_t first = text->find("Module dmi-sysfs not found");
  ASSERT_NE(first, std::string::npos) << *text;
  // The matched text is 26 characters long, so starting 30 further on skips the mention inside it.
  // Any later mention would be a second warning from the second discovery.
  EXPECT_EQ(text->find("dmi-sysfs", first + 30), std::string::npos) << *text;
}

// Where the DMI tables are there already (dmi-sysfs built in, as in Debian's kernel, or loaded
// by cordhost.service before the agent starts) modprobe is not run: the agent has no right to
// load modules there, and modprobe would only fail on the hidden module tree.
TEST(Topology, NoModprobeWhenTheDMITablesAreThere) {
  FakeHost h;
  // The stub leaves a file behind when it runs, so the absence of that file shows that modprobe
  // was not started.
  h.Tool("modprobe", "touch '" + h.Path("ran") + "'; exit 1");
  h.opts.modprobe = h.Path("tools/modprobe");
  // One entry below the DMI directory is enough for the tables to count as present.
  h.Write("sys/firmware/dmi/entries/0-0/type", "0\n");
  h.Lstopo(Doc(""));
  auto m = ParseTopology(h.opts);
  ASSERT_TRUE(m) << m.error().Short();
  EXPECT_FALSE(std::filesystem::exists(h.Path("ran")));
}

// The real tools and files of this machine.
TEST(Topology, ThisMachine) {
  // Build machines without hwloc skip this test and don't fail it.
  if (::access("/usr/bin/lstopo", X_OK) != 0) GTEST_SKIP() << "lstopo is not installed";
  Options o;
  o.tools_dir = "/usr/bin";
  auto m = ParseTopology(o);
  ASSERT_TRUE(m) << m.error().Short();
  ASSERT_TRUE(m->CPUPackages && !m->CPUPackages->empty());
  ASSERT_TRUE(m->NUMANodes && !m->NUMANodes->empty());
  long cpus = ::sysconf(_SC_NPROCESSORS_CONF);
  size_t listed = 0;
  // A node without CPUs has no list at all and adds nothing to the sum.
  for (const auto& n : *m->NUMANodes) listed += n.CPUs ? n.CPUs->size() : 0;
  // A CPU belongs to one NUMA node, so the lists together must come to the configured processor
  // count. A CPU missed or listed twice would show up here.
  EXPECT_EQ(listed, static_cast<size_t>(cpus));
  ASSERT_TRUE(m->IPs);
  for (const auto& ip : *m->IPs) {
    // Loopback addresses exist on every host and identify none, so neither family's may be
    // reported.
    EXPECT_NE(ip, "127.0.0.1");
    EXPECT_NE(ip, "::1");
  }
  EXPECT_GT(m->uptime.value_or(0), 0);
  EXPECT_TRUE(m->OSName.has_value());
  auto set = GetCXLNumaSet(o);
  // The content of the set depends on the hardware at hand, so success is all that can be
  // required.
  ASSERT_TRUE(set) << set.error().Short();
}

}  // namespace
}  // namespace cord::topology
