// The bridge against fake library calls, a fake /proc tree and the real library on a private
// configuration directory.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "cordtier/include/cordtier_cfg.h"
#include "tests/support/support.h"
#include "cordhost/tiering/bridge.h"
#include "lib/version/version.h"

namespace cord::tiering {
namespace {

namespace fs = std::filesystem;
using json::Value;

TEST(ReadText, GrowsTheBufferToWhatTheLibraryAsksFor) {
  const std::string text(5000, 'x');
  std::vector<uint32_t> sizes;
  auto got = ReadText([&](char* buf, uint32_t size) {
    sizes.push_back(size);
    // Like the library, the fake reports the length needed even when it writes nothing, so the
    // first buffer stays unfilled and ReadText has to go by the result alone.
    if (size > text.size()) std::memcpy(buf, text.c_str(), text.size() + 1);
    return static_cast<int32_t>(text.size());
  });
  ASSERT_TRUE(got) << got.error().Short();
  EXPECT_EQ(*got, text);
  // Two attempts and no more: 5000 does not fit 4096, and the second size is 5000 plus the NUL.
  EXPECT_EQ(sizes, (std::vector<uint32_t>{4096, 5001}));
}

TEST(ReadText, DeadlineAndLibraryMessageOnTheSameWorker) {
  int calls = 0;
  auto slow = ReadText(
      [&](char*, uint32_t size) {
        calls++;
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        // A result equal to the size asks for one byte more each time, so only the deadline can
        // end the loop. The first call sleeps 60 ms against a limit of 30, so the check before a
        // second attempt stops it and calls stays at 1.
        return static_cast<int32_t>(size);  // never fits
      },
      std::chrono::milliseconds(30));
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().Short(), "context deadline exceeded");
  EXPECT_TRUE(slow.error().Is(ErrorKind::kDeadlineExceeded));
  EXPECT_EQ(calls, 1);

  // The library on a private directory: its lock file must not land in the machine's /etc.
  test::TempDir dir;
  cordtier_set_config_dir(dir.path.c_str());
  const auto caller = std::this_thread::get_id();
  auto failed = ReadText([&](char*, uint32_t) {
    EXPECT_NE(std::this_thread::get_id(), caller);
    // No buffer is needed, as the lookup of the key is meant to fail.
    return cordtier_get("no_such_key_anywhere", nullptr, 0);
  });
  // The directory is a setting of the whole process, so it is put back before the assertions: a
  // failing ASSERT returns at once and would leave later tests on a deleted directory.
  cordtier_set_config_dir("/etc/quanfeld/");
  ASSERT_FALSE(failed);
  // The error text is kept per thread, so finding the library's own prefix shows that it was read
  // on the worker and not on the caller.
  EXPECT_TRUE(failed.error().Short().starts_with("cordtier_get: "))
      << failed.error().Short();
}

TEST(Decode, LibraryTextsAndBadInput) {
  auto pm = DecodePageMovement(R"([{"pid":7,"pages_moved_to":[1,2.5,0,4],"total":7.5,"timestamp_ms":9}])");
  ASSERT_TRUE(pm) << pm.error().Short();
  ASSERT_EQ(pm->size(), 1u);
  EXPECT_EQ((*pm)[0].PID, 7u);
  EXPECT_EQ((*pm)[0].PagesMovedTo->size(), 4u);
  EXPECT_EQ((*pm)[0].Total, 7.5);
  auto tel = DecodeTelemetry(R"({"cxl_write_system_wide_bytes/s":3,"DRAM_READ_BYTES/S":[1]})");
  ASSERT_TRUE(tel);
  EXPECT_EQ(tel->CXLWriteSystemTP, 3);
  EXPECT_EQ(tel->DRAMReadTP, std::vector<double>{1}) << "members match regardless of case";
  EXPECT_FALSE(tel->CXLTP);
  // A figure the library could not compute comes as null and reads as zero, not as a failure.
  auto gaps = DecodeTelemetry(R"({"dram_read_bytes/s":[1,null,2],"cxl_write_system_wide_bytes/s":null})");
  ASSERT_TRUE(gaps) << gaps.error().Short();
  EXPECT_EQ(gaps->DRAMReadTP, (std::vector<double>{1, 0, 2}));
  EXPECT_FALSE(gaps->CXLWriteSystemTP);
  // Null is accepted at two levels: as a list item it reads as zero, and in place of a whole
  // record it gives one with default values, so the list keeps its length.
  auto moved = DecodePageMovement(R"([{"pid":7,"pages_moved_to":[null,3]}, null])");
  ASSERT_TRUE(moved) << moved.error().Short();
  ASSERT_EQ(moved->size(), 2u);
  EXPECT_EQ((*moved)[0].PagesMovedTo, (std::vector<double>{0, 3}));
  EXPECT_EQ((*moved)[1].PID, 0u);
  // In order: no text, a cut-off object, text after a complete value, a string where a list
  // belongs, and a list where an object belongs.
  for (const char* bad : {"", "{", "[1] x", R"({"dram_read_bytes/s":"fast"})", "[1]"}) {
    EXPECT_FALSE(DecodeTelemetry(bad)) << bad;
  }
  EXPECT_FALSE(DecodeWSSMetrics(R"([{"pid":-1}])"));
  // One bad record fails the whole report although the first is valid, and the message names the
  // type and member at fault.
  auto negative = DecodeWSSMetrics(R"([{"pid":1}, {"pid":-1}])");
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().Short(), "member WSSMetrics.pid: expected an unsigned 32-bit integer, found the number -1");
  // One above the largest 32-bit value, which must be refused and not wrap to 0.
  EXPECT_FALSE(DecodeWSSMetrics(R"([{"pid":4294967296}])"));
  EXPECT_FALSE(DecodeWSSMetrics(R"([{"pid":1.5}])"));
}

TEST(ProcessTree, DepthFirstRootFirstAndVanishedChildrenLeftOut) {
  // mkdtemp writes the final name into its argument, so this has to be a writable array and not a
  // literal.
  char tmpl[] = "/tmp/cordhost-tree-XXXXXX";
  const std::string root = ::mkdtemp(tmpl);
  auto put = [&](const std::string& rel, const std::string& text) {
    fs::create_directories(fs::path(root + rel).parent_path());
    std::ofstream(root + rel) << text;
  };
  put("/100/task/100/children", "200 300 ");
  // A second thread of process 100 with children of its own. 999 has no directory here, as if it
  // had just ended, and x1 is not a number; both must be left out without losing 400.
  put("/100/task/101/children", "400 999 x1 ");
  put("/200/task/200/children", "");
  put("/300/task/300/children", "301 ");
  put("/301/task/301/children", "");
  put("/400/task/400/children", "");
  // 301 comes before 400 because the subtree of 300 is finished before the next thread's children
  // are read.
  EXPECT_EQ(findProcessDescendants(100, root), (std::vector<uint32_t>{100, 200, 300, 301, 400}));
  EXPECT_TRUE(findProcessDescendants(12345, root).empty());
  fs::remove_all(root);
}

// The real library on a configuration directory of the test's own.
class Engine : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/cordhost-bridge-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    // From here on the library works on the temporary document, so it must be set before a test's
    // first library call.
    cordtier_set_config_dir(dir_.c_str());
    Save(R"({"bandwidth":{"target_dram":0.5},"global":{"tiering_mode":"latency"},
      "memory_profiler":{"auto_targets":{"enabled":true,"included_cgroups":[],"tiered_threshold_mb":64},"targets":[]}})");
  }
  void TearDown() override {
    // Points the library away before its directory is removed.
    cordtier_set_config_dir("/etc/quanfeld/");
    fs::remove_all(dir_);
  }
  // Replaces the whole document. The temporary stream closes at the end of the statement, so the
  // text is in the file before the library next reads it.
  void Save(const std::string& text) const { std::ofstream(dir_ + "/cordtier_cfg.json") << text; }
  Value Doc() const {
    std::stringstream ss;
    ss << std::ifstream(dir_ + "/cordtier_cfg.json").rdbuf();
    return Value::parse(ss.str());
  }
  std::string dir_;
};

TEST_F(Engine, TieringConfigReadAndWrittenKeyByKey) {
  auto c = GetTieringConfig();
  ASSERT_TRUE(c) << c.error().Short();
  EXPECT_TRUE(c->enable);
  EXPECT_EQ(c->policy, "latency");
  EXPECT_EQ(c->threshold, 64u);
  // 0.5 has an exact binary form, so comparing floats for equality holds here.
  EXPECT_EQ(c->DRAMCXLRatio, 0.5f);

  Value before = Doc();
  // The defaults are enable false and no optionals, so this must write a single key.
  api::TieringConfig off;
  ASSERT_TRUE(SetTieringConfig(off));
  Value after = Doc();
  before["memory_profiler"]["auto_targets"]["enabled"] = false;
  // The library records itself as the document's last writer; nothing else may change.
  before["cordtier_version"] = std::string(version::Package());
  EXPECT_EQ(after, before) << "only enable is written";

  ASSERT_TRUE(SetTieringConfig({.DRAMCXLRatio = 0.3f, .enable = true, .policy = "bandwidth", .threshold = 7}));
  std::stringstream raw;
  // Read as raw text because the point is the digits written, not the parsed number.
  raw << std::ifstream(dir_ + "/cordtier_cfg.json").rdbuf();
  EXPECT_NE(raw.str().find("0.3"), std::string::npos);
  EXPECT_EQ(raw.str().find("0.30000001"), std::string::npos) << raw.str();
  EXPECT_EQ(Doc()["global"]["tiering_mode"], "bandwidth");

  // Without a policy key the write of the policy fails after enable was written.
  Save(R"({"memory_profiler":{"auto_targets":{"enabled":true},"targets":[]}})");
  api::TieringConfig policy;
  // enable stays at its default of false, which is how the check below can see that it was written
  // before the policy failed.
  policy.policy = "latency";
  auto r = SetTieringConfig(policy);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Short().find("key not found"), std::string::npos) << r.error().Short();
  EXPECT_EQ(Doc()["memory_profiler"]["auto_targets"]["enabled"], false);

  // Nulls are not failures: enable keeps the default false of a fresh record, and the optionals
  // stay absent.
  Save(R"({"global":{"tiering_mode":null},"memory_profiler":{"auto_targets":{"enabled":null,"tiered_threshold_mb":null}},"bandwidth":{"target_dram":null}})");
  auto nulls = GetTieringConfig();
  ASSERT_TRUE(nulls) << nulls.error().Short();
  EXPECT_FALSE(nulls->enable);
  EXPECT_FALSE(nulls->policy || nulls->threshold || nulls->DRAMCXLRatio);
}

// The library's meaning of a failure, read on its worker, stays with the error: the agent tells
// a missing key, a refused value and a document the disk cannot give back apart by kind and
// system error number, not by text.
TEST_F(Engine, FailuresKeepTheLibrarysMeaning) {
  std::string s;
  auto missing = CordtierGet(".no.such", s);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrorKind::kNotFound)) << KindName(missing.error().Kind());
  // A missing key is the library's own finding, so no system error number comes with it.
  EXPECT_EQ(missing.error().Errnum(), 0);

  auto refused = CordtierSet("add_targets", nullptr);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrorKind::kInvalidArgument)) << KindName(refused.error().Kind());
  EXPECT_EQ(refused.error().Short(), "cordtier_set: invalid target PID: null");

  fs::remove(dir_ + "/cordtier_cfg.json");
  // A directory in the file's place makes the read fail with EISDIR for root too, which removing
  // permissions would not.
  fs::create_directory(dir_ + "/cordtier_cfg.json");
  auto disk = CordtierGet(".global.tiering_mode", s);
  ASSERT_FALSE(disk);
  EXPECT_TRUE(disk.error().Is(ErrorKind::kInternal)) << KindName(disk.error().Kind());
  EXPECT_EQ(disk.error().Errnum(), EISDIR) << disk.error().Short();
}

TEST_F(Engine, TargetsAndTrees) {
  const uint32_t self = static_cast<uint32_t>(::getpid());
  ASSERT_TRUE(CordtierSet("add_targets", self));
  PIDList got;
  ASSERT_TRUE(CordtierGet("targets", got));
  EXPECT_EQ(got, (PIDList{{self}}));

  // A PID without a process writes null, which the library rejects; the document stays.
  const Value before = Doc();
  // Fits 32 bits but lies far above the highest PID Linux gives out, so the tree is sure to be
  // empty.
  auto r = SetProcessTree("add_targets", 4000000000u);
  ASSERT_FALSE(r);
  EXPECT_EQ(Doc(), before);

  auto tree = SetProcessTree("rm_targets", self);
  ASSERT_TRUE(tree) << tree.error().Short();
  ASSERT_TRUE(*tree);
  // The rest of the list is not checked, since the test process may have children; the root is
  // first in any case.
  EXPECT_EQ(tree->value().front(), self);
  PIDList left;
  ASSERT_TRUE(CordtierGet("targets", left));
  EXPECT_EQ(left, (PIDList{std::vector<uint32_t>{}})) << "an empty array decodes as []";

  // Concurrent writers and readers leave one valid document holding every PID.
  {
    // The inner scope joins the threads, so all writes are done before the document is read below.
    std::vector<std::jthread> ts;
    for (int t = 0; t < 8; t++) {
      // t is captured by value because the loop changes it while the threads run.
      ts.emplace_back([t, self] {
        // Four threads add PID 1 and four add this process, so both new and duplicate targets
        // race.
        EXPECT_TRUE(CordtierSet("add_targets", t % 2 ? self : 1u));
        PIDList l;
        EXPECT_TRUE(CordtierGet("targets", l));
      });
    }
  }
  // Each PID appears once and in the same order, whichever thread wrote first.
  EXPECT_EQ(Doc()["memory_profiler"]["targets"], Value::parse("[1," + std::to_string(self) + "]"));
}

}  // namespace
}  // namespace cord::tiering
