/*
 * Checks how the telemetry and WSS reports turn CSV files into JSON. A test writes files into the
 * directories of a ConfigFixture, then calls Report inside RunIsolated, where a fake node
 * directory sets the NUMA node count and the command name decides whether values are shown or
 * zeroed. The forked process also confines whatever the library keeps between calls, so a file
 * list kept in one test doesn't reach the next. Fixture and Nodes must be built before RunIsolated
 * and stay alive until it returns.
 */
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

// The number of nodeN directories sets how many per-node entries a report starts with: two
// directories make a header-only column r_n0 come out as [0,0].
struct Nodes {
  TempDir dir;
  explicit Nodes(int count) {
    for (int i = 0; i < count; ++i) fs::create_directory(dir / ("node" + std::to_string(i)));
  }
};

// Under the command name cordtier_cfg the reports show the values in the files without a
// memory_profiler process; under isolated they show zeros until such a process exists.
Isolation Live(const Nodes& n) { return {.node_dir = n.dir.path(), .comm = "cordtier_cfg"}; }
Isolation NotLive(const Nodes& n) { return {.node_dir = n.dir.path(), .comm = "isolated"}; }

// Reads a report's text as JSON; the telemetry report is bare objects.
json Items(const Out& o, bool bare = false) {
  // An error text isn't valid JSON, so after this check fails the parse throws, and RunIsolated
  // records the exception as a further failure.
  EXPECT_GE(o.rc, 0) << o.text;
  return json::parse(bare ? "[" + o.text + "]" : o.text);
}

// The node marker is "_n" plus digits at the end of a name or before another '_'. It is cut out
// and the rest joined, so x_n12_y_z gives node 12 and x_y_z. A final "_n" without digits means
// node 0, letters after it (dram_nodes) make it an ordinary name, and the oversized 99999 gives
// -1.
TEST(CordtierTelemetry, NodeColumns) {
  struct Case {
    const char* name;
    int node;
    const char* base;
  } cases[] = {
      {"pages_moved_to_n1", 1, "pages_moved_to"}, {"wss_n0_bytes", 0, "wss_bytes"},
      {"wss_n", 0, "wss"},                        {"dram_nodes", -1, ""},
      {"a_nx_n2", 2, "a_nx"},                     {"x_n12_y_z", 12, "x_y_z"},
      {"big_n99999", -1, ""},                     {"plain", -1, ""},
  };
  for (const auto& c : cases) {
    std::string base;
    EXPECT_EQ(NumaNode(c.name, base), c.node) << c.name;
    // The base name has no checked meaning when the result is -1.
    if (c.node >= 0) {
      EXPECT_EQ(base, c.base) << c.name;
    }
  }
}

TEST(CordtierTelemetry, PicksCsvFilesAndFoldsNodes) {
  ConfigFixture fx;
  Nodes nodes(2);
  WriteFile(fx.telemetry + "/a.csv", "timestamp_ms,x_n0,x_n1,y_n3,dram_nodes,wss_n\n5,5,7,9,4,3\n");
  // None of these may be picked: the suffix is case-sensitive and must come last, and hidden files
  // and directories are skipped even when it matches.
  for (const char* other : {"b.CSV", ".c.csv", "d.csv.old", "f"})
    WriteFile(fx.telemetry + "/" + other, "timestamp_ms,q\n1,1\n");
  fs::create_directory(fx.telemetry + "/e.csv");
  ASSERT_TRUE(RunIsolated(Live(nodes), [&] {
    const uint64_t t0 = NowMs();
    json items = Items(Report(cordtier_get_telemetry), true);
    ASSERT_EQ(items.size(), 1u);
    const json& o = items[0];
    EXPECT_EQ(o["x"], json({5, 7}));
    // Two nodes give [0,0] to start with; writing 9 at index 3 extends the array and leaves null
    // at index 2, which has neither a node nor a column.
    EXPECT_EQ(o["y"], json({0, 0, nullptr, 9}));
    EXPECT_EQ(o["dram_nodes"], 4);
    EXPECT_EQ(o["wss"], json({3, 0}));
    EXPECT_GE(o["timestamp_ms"].get<uint64_t>(), t0);  // time of reading, not of the row
    EXPECT_FALSE(o.contains("x_n0"));
  }));
}

// With no files the telemetry report fails with -2, while the WSS report succeeds with "[]" and
// returns its length, 2. Files created afterwards are found by the same process, so an empty
// listing isn't kept. A header without rows then yields zeros in the telemetry report but no item
// in the WSS report.
TEST(CordtierTelemetry, EmptyDirectoriesAndHeaderOnlyFiles) {
  ConfigFixture fx;
  Nodes nodes(2);
  ASSERT_TRUE(RunIsolated(Live(nodes), [&] {
    Out t = Report(cordtier_get_telemetry);
    EXPECT_EQ(t.rc, -2);
    EXPECT_EQ(t.text, "directory " + fx.telemetry + "/ has no telemetry files");
    Out w = Report(cordtier_get_wss_metrics);
    EXPECT_EQ(w.rc, 2);
    EXPECT_EQ(w.text, "[]");

    WriteFile(fx.telemetry + "/t.csv", "timestamp_ms,r_n0,s\n");
    WriteFile(fx.wss + "/w.csv", "timestamp_ms,pid,wss_n0_bytes\n");
    json z = Items(Report(cordtier_get_telemetry), true);
    ASSERT_EQ(z.size(), 1u);
    EXPECT_EQ(z[0]["r"], json({0, 0}));
    EXPECT_EQ(z[0]["s"], 0);
    EXPECT_EQ(Report(cordtier_get_wss_metrics).text, "[]");
  }));
}

// Once a listing has found files it stays in use for the life of the process. That is why b.csv,
// added later, isn't reported, and why removing a.csv makes the next report fail on opening it
// instead of dropping it.
TEST(CordtierTelemetry, ListAndFilesAreKeptForTheProcess) {
  ConfigFixture fx;
  Nodes nodes(1);
  WriteFile(fx.telemetry + "/a.csv", "timestamp_ms,v\n1,10\n");
  ASSERT_TRUE(RunIsolated(Live(nodes), [&] {
    EXPECT_EQ(Items(Report(cordtier_get_telemetry), true)[0]["v"], 10);
    WriteFile(fx.telemetry + "/b.csv", "timestamp_ms,v\n1,20\n");
    EXPECT_EQ(Items(Report(cordtier_get_telemetry), true).size(), 1u);
    fs::remove(fx.telemetry + "/a.csv");
    Out o = Report(cordtier_get_telemetry);
    EXPECT_EQ(o.rc, -1);
    EXPECT_EQ(o.text, "open telemetry file " + fx.telemetry + "/a.csv failed: 2 ENOENT");
  }));
}

// Each PID appears once, with its newest values: the rows stamped 2000 repeat PIDs 5 and 6 from
// stamp 3000 and don't show up. The per-node columns fold into wss_bytes, while wss_total_bytes
// has no node marker and stays a plain number.
TEST(CordtierTelemetry, WssRowsOfTheTwoNewestStamps) {
  ConfigFixture fx;
  Nodes nodes(2);
  WriteFile(fx.wss + "/w.csv",
            "timestamp_ms,pid,wss_n0_bytes,wss_n1_bytes,wss_total_bytes\n"
            "1000,5,1,1,2\n2000,5,2,2,4\n2000,6,3,3,6\n3000,5,4,4,8\n3000,6,5,5,10\n");
  ASSERT_TRUE(RunIsolated(Live(nodes), [&] {
    json items = Items(Report(cordtier_get_wss_metrics));
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0]["pid"], 5);
    EXPECT_EQ(items[0]["wss_bytes"], json({4, 4}));
    EXPECT_EQ(items[1]["pid"], 6);
    EXPECT_EQ(items[1]["wss_total_bytes"], 10);
    // The same rows again, stamped with the new time of reading.
    json again = Items(Report(cordtier_get_wss_metrics));
    ASSERT_EQ(again.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
      EXPECT_GE(again[i]["timestamp_ms"], items[i]["timestamp_ms"]);
      // The stamps may differ between the two calls, so they are removed before the items are
      // compared as a whole.
      again[i].erase("timestamp_ms");
      items[i].erase("timestamp_ms");
    }
    EXPECT_EQ(again, items);
  }));
}

// Zeroing applies to the PID column as well, and the two WSS rows shrink to one item, so a reader
// can't mistake old rows for live processes.
TEST(CordtierTelemetry, ProfilerNotRunningZeroesTheNewestRow) {
  ConfigFixture fx;
  Nodes nodes(1);
  WriteFile(fx.telemetry + "/t.csv", "timestamp_ms,v\n1,10\n2,20\n");
  WriteFile(fx.wss + "/w.csv", "timestamp_ms,pid,wss_total_bytes\n7,5,1\n7,6,2\n");
  ASSERT_TRUE(RunIsolated(NotLive(nodes), [&] {
    EXPECT_EQ(Items(Report(cordtier_get_telemetry), true)[0]["v"], 0);
    json w = Items(Report(cordtier_get_wss_metrics));
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0]["pid"], 0);
    EXPECT_EQ(w[0]["wss_total_bytes"], 0);
    // A running memory_profiler makes the values visible again.
    pid_t mp = SpawnWithComm("memory_profiler");
    EXPECT_EQ(Items(Report(cordtier_get_telemetry), true)[0]["v"], 20);
    EXPECT_EQ(Items(Report(cordtier_get_wss_metrics)).size(), 2u);
    Stop(mp);
  }));
}

// Of 200 rows with one stamp the last 128 in the file are kept, which are PIDs 200 - 127 = 73 up
// to 200.
TEST(CordtierTelemetry, AtMost128Items) {
  ConfigFixture fx;
  Nodes nodes(1);
  std::string csv = "timestamp_ms,pid,v\n";
  for (int i = 1; i <= 200; ++i) csv += "9," + std::to_string(i) + "," + std::to_string(i) + "\n";
  WriteFile(fx.wss + "/w.csv", csv);
  ASSERT_TRUE(RunIsolated(Live(nodes), [&] {
    json w = Items(Report(cordtier_get_wss_metrics));
    ASSERT_EQ(w.size(), 128u);
    EXPECT_EQ(w.front()["pid"], 73);  // collected newest first, printed last to first
    EXPECT_EQ(w.back()["pid"], 200);
  }));
}

// The value ts * 1000 + pid identifies both stamp and PID. The last row gives 20 * 1000 + 300 =
// 20300, and 128 items reach back to 20300 - 127 = 20173. A row of the newest stamp takes about 51
// bytes, so one stamp fills roughly 15 KB. The telemetry report takes just the last row of the
// same text.
TEST(CordtierTelemetry, LargeFilesAreReadFromTheEnd) {
  ConfigFixture fx;
  Nodes nodes(1);
  // 300 PIDs per stamp with padded rows: the newest two stamps span many pages.
  std::string csv = "timestamp_ms,pid,p1,p2,v\n";
  const std::string pad = "100000000000000000,100000000000000000";
  for (int ts = 1; ts <= 20; ++ts)
    for (int pid = 1; pid <= 300; ++pid)
      csv += std::to_string(ts) + "," + std::to_string(pid) + "," + pad + "," + std::to_string(ts * 1000 + pid) + "\n";
  WriteFile(fx.wss + "/w.csv", csv);
  WriteFile(fx.telemetry + "/t.csv", csv);
  ASSERT_TRUE(RunIsolated(Live(nodes), [&] {
    json w = Items(Report(cordtier_get_wss_metrics));
    ASSERT_EQ(w.size(), 128u);
    EXPECT_EQ(w.back()["v"], 20300);
    EXPECT_EQ(w.front()["v"], 20173);
    EXPECT_EQ(Items(Report(cordtier_get_telemetry), true)[0]["v"], 20300);
  }));
}

// Values are parsed as JSON, so a word or an empty field brings up the parser's own error, while
// 1.5 parses and is refused afterwards. An empty file fails earlier, because mmap rejects a length
// of zero. The 3000 brackets stay below the 4095-byte line limit and therefore reach the parser,
// unlike the 9000 digits. The binary row is built with an explicit length to keep its NUL byte.
TEST(CordtierTelemetry, DamagedFilesFailTheReport) {
  struct Case {
    const char* name;
    std::string csv;
    std::string message;  // {} stands for the file's path
  } cases[] = {
      {"short row", "timestamp_ms,a,b\n1,2,3\n1,2\n", "bad telemetry file {} column count head 3 tail 2"},
      {"fraction", "timestamp_ms,a\n1,1.5\n", "bad telemetry value: heading a value 1.5"},
      {"word", "timestamp_ms,a\n1,abc\n", "telemetry value exception [json.exception.parse_error.101]"},
      {"empty value", "timestamp_ms,a,b\n1,,3\n", "telemetry value exception [json.exception.parse_error.101]"},
      {"empty file", "", "mmap {} failed: 22 EINVAL"},
      {"long line", "timestamp_ms,a\n1,1\n" + std::string(9000, '7') + "\n",
       "bad telemetry file {} line longer than 4095 bytes"},
      {"long header", std::string(5000, 'h') + "\n1\n", "bad telemetry file {} header longer than 4096 bytes"},
      {"binary", "timestamp_ms,a\n1," + std::string("\0\xff\n", 3), "telemetry value exception"},
      {"nested", "timestamp_ms,a\n1," + std::string(3000, '[') + "\n", "telemetry value exception"},
  };
  Nodes nodes(1);
  for (const auto& c : cases) {
    ConfigFixture fx;
    const std::string path = fx.telemetry + "/t.csv";
    WriteFile(path, c.csv);
    std::string want = c.message;
    if (auto at = want.find("{}"); at != std::string::npos) want.replace(at, 2, path);
    // A process per case is needed because the file list is kept per process; in a shared one,
    // later cases would still look for the first case's file.
    ASSERT_TRUE(RunIsolated(Live(nodes), [&] {
      Out o = Report(cordtier_get_telemetry);
      EXPECT_EQ(o.rc, -1) << c.name;
      EXPECT_EQ(o.text.substr(0, want.size()), want) << c.name << ": " << o.text;
    }));
  }
}

// The last byte of the file is taken as the line end whatever it is. Without a final newline the
// digit 3 is lost and 123 reads as 12, so test files need the newline.
TEST(CordtierTelemetry, LastByteEndsTheLastLine) {
  ConfigFixture fx;
  Nodes nodes(1);
  WriteFile(fx.telemetry + "/t.csv", "timestamp_ms,a\n1,123");
  ASSERT_TRUE(RunIsolated(Live(nodes), [&] {
    EXPECT_EQ(Items(Report(cordtier_get_telemetry), true)[0]["a"], 12);
  }));
}

// Three separate failures within one process: a relative path, an absolute path that doesn't
// exist, and a missing key. The changed document takes effect on the next report, and the last
// message carries the cordtier_get prefix of the key lookup.
TEST(CordtierTelemetry, DirectoryKeyMustBeAbsolute) {
  Nodes nodes(1);
  ConfigFixture fx(json{{"memory_profiler", {{"telemetry", {{"directory", "rel/dir"}}}}}});
  ASSERT_TRUE(RunIsolated(Live(nodes), [&] {
    EXPECT_EQ(Report(cordtier_get_telemetry).text, "configured telemetry directory doesn't start with '/'");
    json d = fx.Doc();
    d["memory_profiler"]["telemetry"]["directory"] = "/no/such/dir";
    fx.WriteDoc(d);
    EXPECT_EQ(Report(cordtier_get_telemetry).text,
              "configured telemetry directory /no/such/dir/ can't be opened: 2 ENOENT");
    d["memory_profiler"].erase("telemetry");
    fx.WriteDoc(d);
    EXPECT_EQ(Report(cordtier_get_telemetry).text,
              "cordtier_get: key not found: .memory_profiler.telemetry.directory");
  }));
}

// Two files with 40 rows each make 80 items, below the limit of 128, although both files hold the
// same PIDs. Report calls the function a second time with a larger buffer, so the threads
// interleave between those calls as well. Broken JSON would throw inside a thread and end the
// process, which RunIsolated reports as a failure.
TEST(CordtierTelemetry, ConcurrentReportsOfOneKindDoNotMix) {
  ConfigFixture fx;
  Nodes nodes(1);
  std::string csv = "timestamp_ms,pid,v\n";
  for (int i = 1; i <= 40; ++i) csv += "5," + std::to_string(i) + ",1\n";
  WriteFile(fx.wss + "/a.csv", csv);
  WriteFile(fx.wss + "/b.csv", csv);
  ASSERT_TRUE(RunIsolated(Live(nodes), [&] {
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&] {
        for (int i = 0; i < 25; ++i) {
          Out o = Report(cordtier_get_wss_metrics);
          if (o.rc < 0 || json::parse(o.text).size() != 80u) ++bad;
        }
      });
    for (auto& t : threads) t.join();
    EXPECT_EQ(bad.load(), 0);
  }));
}

}  // namespace
}  // namespace cordtier::test
