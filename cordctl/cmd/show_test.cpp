/*
 * Tests the two show commands below the network: the tree, JSON and XML forms of a machine record,
 * the number format, the output file and the memory tables. Records come from inline JSON or from
 * fixture files and pass through the real decoder, and most results are compared as whole texts,
 * so a changed blank or connector fails a test. The commands' own entry points, which need a
 * client, are not called here.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "cordctl/cmd/show-mem.h"
#include "cordctl/cmd/show-topo.h"

namespace cord::ctl {
namespace {

// A file that cannot be opened gives an empty string, so a missing expected text shows up as a
// failed comparison and not as a read error.
std::string Fixture(const std::string& name) {
  std::ifstream in(std::string(CORD_TESTDATA) + "/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// EXPECT_TRUE stands here because the ASSERT macros return without a value and do not compile in a
// function that returns one.
api::Machine MachineFrom(const std::string& text) {
  auto v = json::DecodeFirst(text);
  EXPECT_TRUE(v);
  auto m = json::DecodeRecord<api::Machine>(*v);
  EXPECT_TRUE(m) << m.error().Short();
  return *m;
}

// The total of 32 GiB comes from the single DIMM (34359738368 / 1073741824), not from the node's
// 64 GiB. An empty list and a null one both have to pass without adding items.
TEST(TopologyTree, OnePackageExample) {
  api::Machine m = MachineFrom(R"({"OSIndex":0,
    "CPUPackages":[{"OSIndex":0,"CPUs":[0,1,2,3],"cores":[0,1]}],
    "NUMANodes":[{"OSIndex":0,"CPUPackageID":0,"CPUs":[0,1,2,3],"localMemory":68719476736}],
    "DIMMs":[{"OSIndex":0,"CPUPackageID":0,"size":34359738368}],
    "CXLMems":[],"Storages":null})");
  EXPECT_EQ(RenderTree(TopologyTree(m, false)),
            "── Machine (32 GiB total)\n"
            "   ╰─ CPU Package 0\n"
            "      ├─ NUMANode 0 (64 GiB)\n"
            "      ╰─ DRAM 0 (32 GiB)");
  // Verbose: the node's CPUs; a package without any listed member keeps its bare name.
  EXPECT_EQ(RenderTree(TopologyTree(m, true)),
            "── Machine (32 GiB total)\n"
            "   ╰─ CPU Package 0\n"
            "      ├─ NUMANode 0 (64 GiB CPUs: 0 1 2 3)\n"
            "      ╰─ DRAM 0 (32 GiB)");
}

TEST(TopologyTree, Connectors) {
  // Covers a bar that runs past a nested branch (a1x under a1, with a2 and b still to come), a
  // return from level 3 to 2, and a last child that closes its level.
  std::vector<TreeItem> items = {{"r", 0}, {"a", 1}, {"a1", 2}, {"a1x", 3}, {"a2", 2}, {"b", 1}, {"b1", 2}, {"c", 1}};
  EXPECT_EQ(RenderTree(items),
            "── r\n"
            "   ├─ a\n"
            "   │  ├─ a1\n"
            "   │  │  ╰─ a1x\n"
            "   │  ╰─ a2\n"
            "   ├─ b\n"
            "   │  ╰─ b1\n"
            "   ╰─ c");
  // Several items at the top: the very first line opens the tree.
  EXPECT_EQ(RenderTree({{"x", 0}, {"x1", 1}, {"y", 0}}), "╭─ x\n│  ╰─ x1\n╰─ y");
  // Three items on the top level need three different connectors: opening, middle and closing.
  EXPECT_EQ(RenderTree({{"x", 0}, {"y", 0}, {"z", 0}}), "╭─ x\n├─ y\n╰─ z");
  EXPECT_EQ(RenderTree({}), "");
}

// The same record is drawn in both modes, so the two expected texts should differ only in the
// details that verbose adds.
TEST(TopologyTree, TwoPackageCXLMachine) {
  api::Machine m = MachineFrom(Fixture("two_packages.json"));
  EXPECT_EQ(RenderTree(TopologyTree(m, false)), Fixture("two_packages.txt"));
  EXPECT_EQ(RenderTree(TopologyTree(m, true)), Fixture("two_packages.verbose.txt"));
}

TEST(TopologyForms, JsonAndXml) {
  api::Machine m = MachineFrom(Fixture("two_packages.json"));
  // The braces fill TopologySettings in order: verbose, format, output.
  auto js = FormatTopology(m, {false, "json", ""});
  ASSERT_TRUE(js) << js.error().Short();
  EXPECT_EQ(*js, Fixture("two_packages.out.json"));
  // The indented form reads back to the same record.
  EXPECT_EQ(json::EncodeRecord(MachineFrom(*js)), json::EncodeRecord(m));

  auto xml = FormatTopology(m, {false, "xml", ""});
  ASSERT_TRUE(xml) << xml.error().Short();
  EXPECT_EQ(*xml, Fixture("two_packages.out.xml"));

  // A device with user-defined values prints as a tree and as JSON, never as XML.
  m.CXLMems->at(1).userDefined = json::Value{{"rack", "r7"}, {"slot", 3}};
  // The same machine gave XML above, so the failure comes from the map alone.
  auto bad = FormatTopology(m, {false, "xml", ""});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Short(), "Failed to marshal to xml format: the member userDefined of a CXL memory device has no XML form");
  auto withMap = FormatTopology(m, {false, "json", ""});
  ASSERT_TRUE(withMap);
  // Indentation is one blank per level: the record, the CXLMems list and the device make three
  // before the key, and the map's own members get four. No comma follows the closing brace, so the
  // map must be the device's last member.
  EXPECT_NE(withMap->find("   \"userDefined\": {\n    \"rack\": \"r7\",\n    \"slot\": 3\n   }\n"), std::string::npos) << *withMap;
  // In verbose text the map is passed over without an error, since Props lists no nested objects.
  EXPECT_TRUE(FormatTopology(m, {true, "txt", ""}));

  // Format names are matched exactly, so another letter case fails just like an unknown or empty
  // name.
  for (std::string f : {"JSON", "Xml", "yaml", ""}) {
    auto r = FormatTopology(m, {false, f, ""});
    ASSERT_FALSE(r) << f;
    EXPECT_EQ(r.error().Short(), "Incorrect output format");
  }
}

TEST(TopologyForms, XmlTextsStayWellFormed) {
  api::Machine m;
  // The literal is split because a hex escape takes every hex digit that follows: "\x01b" would be
  // the single byte 0x1b. The "c" is added separately for the same reason. The text holds a
  // control character and U+FFFF, and each must become one U+FFFD.
  m.hostName = std::string("a\x01" "b\xEF\xBF\xBF") + "c";
  m.kernelName = "";
  auto xml = FormatXML(m);
  ASSERT_TRUE(xml);
  EXPECT_EQ(*xml,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Machine>\n   <OSIndex>0</OSIndex>\n"
            "   <HostName>a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c</HostName>\n   <KernelName></KernelName>\n</Machine>");
}

TEST(TopologyForms, ShortestG) {
  // The pairs 999999 and 1032742.09, and 0.0001 and 0.00001, lie on either side of the two limits
  // where the form changes.
  struct Case {
    double in;
    const char* out;
  } cases[] = {{32, "32"},           {15.753846, "15.753846"}, {1032742.09, "1.03274209e+06"}, {999999, "999999"},
               {0.0001, "0.0001"},   {0.00001, "1e-05"},       {0, "0"},                         {-2.5, "-2.5"},
               {1e21, "1e+21"}};
  for (const auto& c : cases) EXPECT_EQ(ShortestG(c.in), c.out) << c.in;
}

TEST(OutputFile, WritesAndReportsFailures) {
  // The process ID in the name keeps test runs going on at the same time out of each other's
  // directory.
  std::string dir = std::filesystem::temp_directory_path() / ("cordctl_out_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  ASSERT_TRUE(WriteOutputFile(dir + "/topo.json", "first, longer text"));
  // The second text is shorter on purpose: without truncation the file would read "second longer
  // text".
  ASSERT_TRUE(WriteOutputFile(dir + "/topo.json", "second"));
  std::ifstream in(dir + "/topo.json");
  std::string got((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(got, "second");
  struct stat st;
  ASSERT_EQ(::stat((dir + "/topo.json").c_str(), &st), 0);
  // The mode given to open is reduced by the umask, so this holds under a umask such as 022, while
  // 077 would give 0600.
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // open creates the file but not its directory, so this fails before anything is written.
  auto r = WriteOutputFile(dir + "/missing/topo.xml", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Short(), "Failed to write to " + dir + "/missing/topo.xml: open " + dir +
                                   "/missing/topo.xml: no such file or directory");
  // A full device: the error is reported and no half-written new file is left.
  if (std::filesystem::exists("/dev/full")) {
    // The device opens normally and fails at the write. It existed beforehand, so WriteOutputFile
    // must not unlink it.
    auto full = WriteOutputFile("/dev/full", "x");
    ASSERT_FALSE(full);
    EXPECT_NE(full.error().Short().find("no space left on device"), std::string::npos) << full.error().Short();
  }
  std::filesystem::remove_all(dir);
}

TEST(MemTables, RowsAndLayout) {
  // The values are bytes: 2097152 / 1024 gives 2048.00 and 1536 / 1024 gives 1.50. The sample
  // without labels keeps its row with a blank first cell.
  metrics::ParsedFamily node{"memory_usage_bytes", "", "gauge", {}};
  node.samples.push_back({"memory_usage_bytes", {{"numa_node", "1"}}, 2097152, {}});
  node.samples.push_back({"memory_usage_bytes", {{"numa_node", "10"}}, 1536, {}});
  node.samples.push_back({"memory_usage_bytes", {}, 1024, {}});
  EXPECT_EQ(FamilyTable(node, "NUMA ID"),
            "+---------+------------------+\n"
            "| NUMA ID | CONSUMPTION (KB) |\n"
            "+---------+------------------+\n"
            "| 1       | 2048.00          |\n"
            "| 10      | 1.50             |\n"
            "|         | 1.00             |\n"
            "+---------+------------------+\n");
  metrics::ParsedFamily wide{"memory_usage_total_bytes", "", "gauge", {}};
  // 52459245568 / 1024 is 51229732; a value this large must still print in plain digits, without
  // an exponent.
  wide.samples.push_back({"memory_usage_total_bytes", {{"memory_type", "all"}}, 5.2459245568e+10, {}});
  wide.samples.push_back({"memory_usage_total_bytes", {{"memory_type", "cxl"}}, 0, {}});
  EXPECT_EQ(FamilyTable(wide, "Memory Type"),
            "+-------------+------------------+\n"
            "| MEMORY TYPE | CONSUMPTION (KB) |\n"
            "+-------------+------------------+\n"
            "| all         | 51229732.00      |\n"
            "| cxl         | 0.00             |\n"
            "+-------------+------------------+\n");
  // Samples of another kind carry no gauge value and count as 0.
  metrics::ParsedFamily counter{"memory_usage_bytes", "", "counter", {{"memory_usage_bytes", {{"numa_node", "0"}}, 4096, {}}}};
  // As a gauge, the 4096 bytes would show as 4.00.
  EXPECT_NE(FamilyTable(counter, "NUMA ID").find("| 0       | 0.00             |"), std::string::npos);
  // "ä" takes two bytes but one column, so it needs one blank of padding to line up with "ab".
  EXPECT_EQ(RenderTable({"ä"}, {{"ab"}}), "+----+\n| ä  |\n+----+\n| ab |\n+----+\n");
}

}  // namespace
}  // namespace cord::ctl
