#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

#include "cordtier/src/common.hpp"
#include "cordtier/tests/testutil.hpp"
#include "lib/version/version.h"

namespace cordtier::test {
namespace {

TEST(CordtierStore, GetWholeDocumentAndKeys) {
  ConfigFixture fx;
  json doc = fx.Doc();
  Out whole = Get(".");
  EXPECT_EQ(whole.text, doc.dump() + "\n");
  EXPECT_EQ(whole.rc, static_cast<int>(whole.text.size()));

  struct Case {
    const char* key;
    std::string want;
  } cases[] = {
      {"targets", "[]\n"},
      {"wss_targets_objects", "[]\n"},
      {"wss_version", "\"1.0\"\n"},
      {".global.tiering_mode", "\"bandwidth\"\n"},
      {"global", "{\"tiering_mode\":\"bandwidth\"}\n"},
      {".memory_profiler.auto_targets.tiered_threshold_mb", "100\n"},
  };
  for (const auto& c : cases) {
    Out o = Get(c.key);
    EXPECT_EQ(o.text, c.want) << c.key;
    EXPECT_STREQ(cordtier_errormsg(), "") << c.key;
  }
}

TEST(CordtierStore, GetMissingKeysNameThePath) {
  ConfigFixture fx(json{{"memory_profiler", {{"targets", nullptr}}}});
  json doc = fx.Doc();
  doc["memory_profiler"].erase("targets");
  doc["memory_profiler"]["soft_dirty"]["wss"].erase("version");
  doc["a.b"] = 1;
  fx.WriteDoc(doc);
  struct Case {
    const char* key;
    const char* named;
  } cases[] = {
      {"targets", ".memory_profiler.targets"},
      {"wss_version", ".memory_profiler.soft_dirty.wss.version"},
      {".global..tiering_mode", ".global..tiering_mode"},
      {".global.", ".global."},
      {".global.tiering_mode.x", ".global.tiering_mode.x"},
      {".a.b", ".a.b"},
      {"nope", "nope"},
  };
  for (const auto& c : cases) {
    Out o = Get(c.key);
    EXPECT_EQ(o.rc, -1) << c.key;
    EXPECT_EQ(o.text, std::string("cordtier_get: key not found: ") + c.named);
  }
  EXPECT_EQ(Get("a.b").text, "1\n");  // no leading dot: one top-level member
}

// The one-key reader builds only the value asked for; it must find what the whole tree finds,
// including where keys repeat (the later one wins) and where the path runs into a non-object.
TEST(CordtierStore, OneKeyReadAgreesWithWholeDocument) {
  ConfigFixture fx;
  const char* docs[] = {
      R"({"a": {"b": 1, "c": [1, {"b": 2}]}, "x.y": true})",
      R"({"a": {"b": 1}, "a": {"c": 2}})",
      R"({"a": {"b": {"c": 1}}, "a": {"b": 5}})",
      R"({"a": {"b": 1, "b": {"z": [null, 1.5e3, "s\u00e9"]}}})",
      R"({"a": [{"b": 1}], "b": {"a": {"b": 3}}})",
      R"({"a": 1, "a": {"b": 2}})",
      R"([{"a": 1}])",
      R"("a")",
      R"({"": {"": 7}, "a": {}})",
      R"({"\u0061": {"b": 9}, "x.y": 1})",                     // escaped name on the path
      "\xEF\xBB\xBF{\"a\": {\"b\": 2}}",                      // byte-order mark
      R"({"a": {"b": 123456789012345678901234, "c": -1e308}})",  // beyond 64 bits
      R"({"a": {"b": "\ud83d\ude00\u00e9/\"", "c": "é"}})",
  };
  const char* keys[] = {".a", ".a.b", ".a.c", ".a.b.c", ".a.b.z", ".b.a.b", "a", "x.y", ".x.y", "", ".a.b.c.d"};
  for (const char* d : docs) {
    WriteFile(fx.DocPath(), d);
    json doc = json::parse(d);
    for (const char* k : keys) {
      json* found = nullptr;
      std::string want = NestedKeyLookup(k, doc, found) == 0 ? found->dump() + "\n"
                                                              : std::string("cordtier_get: key not found: ") + k;
      EXPECT_EQ(Get(k).text, want) << d << " key " << k;
    }
  }
}

TEST(CordtierStore, BufferProtocol) {
  ConfigFixture fx;
  char buf[16];
  std::memset(buf, 'x', sizeof buf);
  EXPECT_EQ(cordtier_get("wss_version", buf, 0), 6);
  EXPECT_EQ(buf[0], 'x');
  EXPECT_EQ(cordtier_get("wss_version", buf, 6), 6);
  EXPECT_STREQ(buf, "\"1.0\"");
  EXPECT_EQ(cordtier_get("wss_version", buf, 7), 6);
  EXPECT_STREQ(buf, "\"1.0\"\n");
}

TEST(CordtierStore, SetReplacesValueAndRewritesSorted) {
  ConfigFixture fx;
  Out o = Set(".global.tiering_mode", "\"latency\"");
  ASSERT_EQ(o.rc, 0) << o.text;
  EXPECT_EQ(o.text, "");
  json doc = fx.Doc();
  EXPECT_EQ(doc["global"]["tiering_mode"], "latency");
  EXPECT_EQ(ReadFile(fx.DocPath()), doc.dump(2) + "\n");
  EXPECT_NE(ReadFile(fx.DocPath()).find("{\n  \"bandwidth\": {\n"), std::string::npos);

  ASSERT_EQ(Set(".bandwidth.target_dram", "{\"x\": [1]}").rc, 0);  // type may change
  EXPECT_EQ(fx.Doc()["bandwidth"]["target_dram"], json({{"x", {1}}}));
}

TEST(CordtierStore, FailedSetLeavesFileUntouched) {
  ConfigFixture fx;
  const std::string before = ReadFile(fx.DocPath());
  struct Case {
    const char* key;
    const char* value;
    std::string want;
  } cases[] = {
      {".global.nothing", "1", "cordtier_set: key not found: .global.nothing"},
      {".", "{}", "cordtier_set: key not found: ."},
      {".bandwidth.target_dram", "0.5x", "cordtier_set: exception [json.exception.parse_error.101]"},
      {".bandwidth.target_dram", "", "cordtier_set: exception [json.exception.parse_error.101]"},
      {".bandwidth.target_dram", "1 // c", "cordtier_set: exception [json.exception.parse_error"},
  };
  for (const auto& c : cases) {
    Out o = Set(c.key, c.value);
    EXPECT_EQ(o.rc, -1) << c.key;
    EXPECT_EQ(o.text.substr(0, c.want.size()), c.want) << o.text;
  }
  EXPECT_EQ(ReadFile(fx.DocPath()), before);
}

TEST(CordtierStore, DamagedDocumentsFailCleanly) {
  ConfigFixture fx;
  const std::string valid = ReadFile(fx.DocPath());
  const std::string docs[] = {
      valid.substr(0, valid.size() / 2),
      "",
      "not json",
      valid + "x",
      std::string("\x00\xff{", 3),
      std::string(100000, '['),
      "{\"a\": \"\xff\"}",
      // Faults near the key a one-key read must not pass over.
      R"({"global": {"tiering_mode": 1e400}})",
      R"({"global": {"tiering_mode": "\udc00"}})",
      R"({"global": {"tiering_mode": "\ud800x"}})",
      "{\"global\": {\"tiering_mode\": \"a\tb\"}}",
      "{\"global\": {\"tiering_mode\": \"\xed\xa0\x80\"}}",
      R"({"global": {"tiering_mode": 01}})",
      R"({"global": {"tiering_mode": 1,}})",
      R"({"global": {"tiering_mode": tru}})",
      R"({"global": {"tiering_mode": 1}} {})",
  };
  for (const auto& d : docs) {
    WriteFile(fx.DocPath(), d);
    Out g = Get(".");
    EXPECT_EQ(g.rc, -1);
    EXPECT_EQ(g.text.rfind("cordtier_get: exception ", 0), 0u) << g.text;
    // A single key fails the same way although only its value is built.
    Out k = Get(".global.tiering_mode");
    EXPECT_EQ(k.rc, -1);
    EXPECT_EQ(k.text, g.text);
    Out s = Set(".global.tiering_mode", "1");
    EXPECT_EQ(s.rc, -1);
    EXPECT_EQ(s.text.rfind("cordtier_set: exception ", 0), 0u) << s.text;
    EXPECT_EQ(ReadFile(fx.DocPath()), d);
  }
}

TEST(CordtierStore, MissingDocumentAndDirectories) {
  TempDir dir;
  cordtier_set_config_dir(dir.path().c_str());
  const std::string doc = dir.path() + "/cordtier_cfg.json";
  EXPECT_EQ(Get(".").text, "cordtier_get: fopen " + doc + " failed: 2 ENOENT");
  EXPECT_EQ(Set("x", "1").text, "cordtier_set: fopen " + doc + " failed: 2 ENOENT");

  const std::string missing = dir.path() + "/no/such/dir";
  EXPECT_EQ(cordtier_set_config_dir(missing.c_str()), static_cast<int>(missing.size()));
  EXPECT_EQ(Get(".").text,
            "cordtier_get: open lock file " + missing + "/cordtier_cfg.lock failed: 2 ENOENT");

  // Without a trailing slash, and empty meaning the current directory.
  WriteFile(doc, "{\"k\": 1}");
  cordtier_set_config_dir(dir.path().c_str());
  EXPECT_EQ(Get("k").text, "1\n");
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  cordtier_set_config_dir("");
  Out o = Get("k");
  ASSERT_EQ(chdir(cwd), 0);
  EXPECT_EQ(o.text, "1\n");
}

// What a failure means reaches the caller beside its text, so that "no such key" is told from a
// document the disk cannot give back; the next call that succeeds forgets it.
TEST(CordtierStore, FailuresSayWhatTheyMean) {
  ConfigFixture fx;
  const std::string valid = ReadFile(fx.DocPath());
  struct Case {
    const char* what;
    std::function<int()> call;
    int kind;
    int errnum;
  } cases[] = {
      {"missing key", [] { return Get(".no.such").rc; }, CORDTIER_ERR_NOT_FOUND, 0},
      {"set of a missing key", [] { return Set(".no.such", "1").rc; }, CORDTIER_ERR_NOT_FOUND, 0},
      {"value that is not JSON", [] { return Set(".global.tiering_mode", "{").rc; }, CORDTIER_ERR_INVALID, 0},
      {"target list that is not JSON", [] { return Set("add_targets", "[1").rc; }, CORDTIER_ERR_INVALID, 0},
      {"target that is no PID", [] { return Set("add_targets", "null").rc; }, CORDTIER_ERR_INVALID, 0},
      {"node list", [] { return cordtier_set_cxl_nodes("../x"); }, CORDTIER_ERR_INVALID, 0},
      {"damaged document",
       [&] {
         WriteFile(fx.DocPath(), "not json");
         return Get(".").rc;
       },
       CORDTIER_ERR_INTERNAL, 0},
      {"document from a newer version",
       [&] {
         WriteFile(fx.DocPath(), R"({"cordtier_version": "999.0"})");
         return Set(".x", "1").rc;
       },
       CORDTIER_ERR_UNAVAILABLE, 0},
      {"document that cannot be read",
       [&] {
         std::filesystem::remove(fx.DocPath());
         std::filesystem::create_directory(fx.DocPath());
         return Get(".global.tiering_mode").rc;
       },
       CORDTIER_ERR_SYSTEM, EISDIR},
      {"no document",
       [&] {
         std::filesystem::remove(fx.DocPath());
         return Get(".global.tiering_mode").rc;
       },
       CORDTIER_ERR_SYSTEM, ENOENT},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(c.call(), -1) << c.what;
    int32_t errnum = -1;
    EXPECT_EQ(cordtier_errorkind(&errnum), c.kind) << c.what << ": " << cordtier_errormsg();
    EXPECT_EQ(errnum, c.errnum) << c.what;
    EXPECT_EQ(cordtier_errorkind(nullptr), c.kind) << c.what;
    std::filesystem::remove_all(fx.DocPath());
    WriteFile(fx.DocPath(), valid);
    ASSERT_GE(Get(".global").rc, 0) << c.what;
    EXPECT_EQ(cordtier_errorkind(&errnum), CORDTIER_ERR_NONE) << c.what;
    EXPECT_EQ(errnum, 0) << c.what;
  }
}

// The agent's CXL node list: a kernel node list or nothing, rewritten only when it changes; any
// other text is refused and the file keeps what it had.
TEST(CordtierStore, CxlNodeListForTheEngine) {
  TempDir dir;
  cordtier_set_config_dir(dir.path().c_str());
  ASSERT_EQ(cordtier_set_cxl_nodes("1"), 0) << cordtier_errormsg();
  EXPECT_FALSE(std::filesystem::exists(dir / "cxl_nodes")) << "no engine document: no engine to tell";
  WriteFile(dir / "cordtier_cfg.json", "{}\n");
  ASSERT_EQ(cordtier_set_cxl_nodes("1,3-4"), 0) << cordtier_errormsg();
  EXPECT_EQ(ReadFile(dir / "cxl_nodes"), "1,3-4\n");
  struct stat before {}, after {};
  ASSERT_EQ(::stat((dir / "cxl_nodes").c_str(), &before), 0);
  ASSERT_EQ(cordtier_set_cxl_nodes("1,3-4"), 0);
  ASSERT_EQ(::stat((dir / "cxl_nodes").c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino) << "the same list leaves the file alone";
  for (const char* bad : {"1\n2", "../x", "1 2", "node1"}) {
    EXPECT_EQ(cordtier_set_cxl_nodes(bad), -1) << bad;
    EXPECT_NE(std::string(cordtier_errormsg()).find("not a node list"), std::string::npos) << bad;
  }
  EXPECT_EQ(ReadFile(dir / "cxl_nodes"), "1,3-4\n");
  ASSERT_EQ(cordtier_set_cxl_nodes(""), 0);
  EXPECT_EQ(ReadFile(dir / "cxl_nodes"), "\n");
  ::chmod(dir.path().c_str(), 0500);
  EXPECT_EQ(cordtier_set_cxl_nodes("1") == -1, ::geteuid() != 0) << "an unwritable directory fails";
  ::chmod(dir.path().c_str(), 0700);
  cordtier_set_config_dir("/etc/quanfeld/");
}

TEST(CordtierStore, DefaultDirectoryIsEtcQuanfeld) {
  // Re-run in a fresh process: other tests move the directory.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        bool ok = std::strcmp(config_dir, "/etc/quanfeld/") == 0 &&
                  ConfigName("cordtier_cfg.lock") == "/etc/quanfeld/cordtier_cfg.lock";
        _exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(CordtierStore, SymlinkedDocumentKeepsLink) {
  ConfigFixture fx;
  TempDir real;
  const std::string target = real / "real.json";
  std::filesystem::rename(fx.DocPath(), target);
  std::filesystem::create_symlink(target, fx.DocPath());
  ASSERT_EQ(Set(".global.tiering_mode", "\"disabled\"").rc, 0);
  EXPECT_TRUE(std::filesystem::is_symlink(fx.DocPath()));
  EXPECT_EQ(json::parse(ReadFile(target))["global"]["tiering_mode"], "disabled");
}

TEST(CordtierStore, MessagesArePerThread) {
  ConfigFixture fx;
  std::string a, b;
  std::thread t1([&] {
    cordtier_get("missing_a", nullptr, 0);
    a = cordtier_errormsg();
  });
  t1.join();
  std::thread t2([&] {
    cordtier_set("missing_b", "1");
    b = cordtier_errormsg();
  });
  t2.join();
  EXPECT_EQ(a, "cordtier_get: key not found: missing_a");
  EXPECT_EQ(b, "cordtier_set: key not found: missing_b");
  cordtier_get("missing_c", nullptr, 0);
  EXPECT_EQ(std::string(cordtier_errormsg()), "cordtier_get: key not found: missing_c");
  std::thread t3([] { cordtier_set_cxl_nodes("x"); });
  t3.join();
  EXPECT_EQ(cordtier_errorkind(nullptr), CORDTIER_ERR_NOT_FOUND) << "another thread's failure is its own";
  char buf[8];
  EXPECT_GE(cordtier_get("targets", buf, sizeof buf), 0);
  EXPECT_STREQ(cordtier_errormsg(), "");
}

TEST(CordtierStore, NumaBalancingSwitch) {
  ConfigFixture fx;
  TempDir k;
  const std::string sw = k / "numa_balancing";
  WriteFile(sw, "1\n");
  RunIsolated({.numa_balancing_file = sw}, [&] {
    char buf[8];
    EXPECT_EQ(cordtier_get("numa_balancing", buf, sizeof buf), 1);
    EXPECT_STREQ(buf, "1");
    const std::string before = ReadFile(fx.DocPath());
    Out bad = Set("numa_balancing", "10");
    EXPECT_EQ(bad.text, "cordtier_set: exception process_numa_balancing: invalid numa_balancing value");
    ASSERT_EQ(Set("numa_balancing", "2").rc, 0);
    EXPECT_EQ(ReadFile(sw).substr(0, 1), "2");
    // Rewritten as it was, but for the writer's version.
    json want = json::parse(before);
    want[kVersionMember] = std::string(cord::version::Package());
    EXPECT_EQ(ReadFile(fx.DocPath()), want.dump(2) + "\n");
    WriteFile(sw, "x");
    EXPECT_EQ(cordtier_get("numa_balancing", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "");
    WriteFile(sw, "");
    Out empty = Get("numa_balancing");
    EXPECT_EQ(empty.text,
              "cordtier_get: exception get_numa_balancing: read /proc/sys/kernel/numa_balancing errno 0");
  });
}

TEST(CordtierStore, ErrorTextHelpers) {
  struct Case {
    int n;
    const char* name;
  } cases[] = {{1, "EPERM"},   {2, "ENOENT"},     {11, "EAGAIN"},        {35, "EDEADLK"},
               {95, "EOPNOTSUPP"}, {133, "EHWPOISON"}, {0, "UNKNOWN_ERROR"}, {41, "UNKNOWN_ERROR"},
               {58, "UNKNOWN_ERROR"}, {134, "UNKNOWN_ERROR"}, {-1, "UNKNOWN_ERROR"}};
  for (const auto& c : cases) EXPECT_STREQ(errno_text(c.n), c.name) << c.n;

  std::string p(100, 'a');
  for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<char>('a' + i % 26);
  std::string s = ShortName(p);
  EXPECT_EQ(s, p.substr(0, 31) + "..." + p.substr(70));
  EXPECT_EQ(s.size(), 64u);
  EXPECT_EQ(ShortName(p.substr(0, 63)), p.substr(0, 63));

  function_name = "cordtier_set";
  ErrorMessage("%s", std::string(2000, 'm').c_str());
  EXPECT_EQ(std::strlen(cordtier_errormsg()), 511u);
}

TEST(CordtierStore, ProcessNames) {
  EXPECT_EQ(CommName(getpid()), "cordtier_cfg");
  EXPECT_EQ(CommName(-5), "");
  const std::string longword = "/" + std::string(700, 'd') + "/x/data_mover";
  pid_t p1 = SpawnWithArgv0(longword.c_str());
  pid_t p2 = SpawnWithArgv0("decision_engine_bw --flag");
  EXPECT_EQ(CmdlineName(p1), "data_mover");
  EXPECT_EQ(CmdlineName(p2), "decision_engine_bw");
  Stop(p1);
  Stop(p2);
  EXPECT_EQ(CmdlineName(2), "");  // kernel thread
}

// A document records the version that last rewrote it. One from before versions were recorded,
// or from an older version, is read and rewritten as this version's; one from a newer version
// (or with a version that is no version text) is neither read nor rewritten.
TEST(CordtierStore, VersionOfTheLastWriter) {
  const std::string mine(cord::version::Package());
  struct Case {
    json version;  // null: none
    bool refused;
  };
  for (const Case& c : {Case{nullptr, false}, Case{"1.0.0", false}, Case{mine + "~rc1", false}, Case{mine, false},
                        Case{mine + ".1", true}, Case{"99:0", true}, Case{2, true}}) {
    SCOPED_TRACE(c.version.dump());
    ConfigFixture fx;
    json doc = fx.Doc();
    if (!c.version.is_null()) doc[kVersionMember] = c.version;
    fx.WriteDoc(doc);
    const std::string before = ReadFile(fx.DocPath());
    if (!c.refused) {
      EXPECT_EQ(Get(".global.tiering_mode").text, "\"bandwidth\"\n");
      ASSERT_EQ(Set("add_targets", "[7]").rc, 0) << cordtier_errormsg();
      EXPECT_EQ(fx.Doc()[kVersionMember], mine);
      EXPECT_EQ(fx.Doc()["memory_profiler"]["targets"], json::array({7}));
      continue;
    }
    const std::string shown = c.version.is_string() ? c.version.get<std::string>() : c.version.dump();
    const std::string tail = " was last written by version " + shown + ", newer than this version " + mine +
                             "; it is left as it is";
    for (const char* key : {".", "targets", ".global.tiering_mode", "wss_targets"}) {
      Out o = Get(key);
      EXPECT_EQ(o.rc, -1) << key;
      EXPECT_EQ(o.text, "cordtier_get: " + fx.DocPath() + tail) << key;
    }
    Out o = Set("add_targets", "[7]");
    EXPECT_EQ(o.rc, -1);
    EXPECT_EQ(o.text, "cordtier_set: " + fx.DocPath() + tail);
    EXPECT_NE(Set(".global.tiering_mode", "\"latency\"").rc, 0);
    EXPECT_EQ(ReadFile(fx.DocPath()), before);
  }
  // A name the quick scan cannot vouch for is found by the full parser.
  ConfigFixture fx;
  WriteFile(fx.DocPath(), R"({"global": {"tiering_mode": "bandwidth"}, "cordtier_vers\u0069on": "99.0"})");
  EXPECT_EQ(Get(".global.tiering_mode").rc, -1);
  EXPECT_NE(std::string(cordtier_errormsg()).find("last written by version 99.0"), std::string::npos)
      << cordtier_errormsg();
  // Another engine's own "version" member is no record of ours: read, and carried over.
  ConfigFixture other;
  json foreign = other.Doc();
  foreign["version"] = 2;
  other.WriteDoc(foreign);
  EXPECT_EQ(Get(".global.tiering_mode").text, "\"bandwidth\"\n");
  ASSERT_EQ(Set("add_targets", "[7]").rc, 0) << cordtier_errormsg();
  EXPECT_EQ(other.Doc()["version"], 2);
  EXPECT_EQ(other.Doc()[kVersionMember], std::string(cord::version::Package()));
}

// Fills the file system at dir; removing the returned file makes room again.
std::string FillUp(const std::string& dir) {
  const std::string filler = dir + "/filler";
  int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  EXPECT_GE(fd, 0);
  const std::string block(4096, 'f');
  while (::write(fd, block.data(), block.size()) > 0) {
  }
  EXPECT_EQ(errno, ENOSPC);
  ::close(fd);
  return filler;
}

// On a full file system a change fails with the system's word for it and leaves the document
// and the WSS history as they were, with no temporary file taking room; once there is room
// again the same change goes through.
TEST(CordtierStore, FullDiskLeavesDocumentAndHistoryWhole) {
  ConfigFixture fx;
  RunIsolated({}, [&] {
    json doc = fx.Doc();
    ASSERT_EQ(::mount("tmpfs", fx.dir.path().c_str(), "tmpfs", 0, "size=64k"), 0) << std::strerror(errno);
    for (const auto& d : {fx.telemetry, fx.wss, fx.mover, fx.bwmover}) std::filesystem::create_directory(d);
    fx.WriteDoc(doc);
    // History entries up to the end of a page, so that an append needs a new one.
    std::string history = "[\n";
    for (int pid = 1; history.size() < 4000; pid++) {
      history += json{{"pid", pid}, {"start_time_ms", 1000 + pid}, {"status", "user_terminated"}}.dump(0) + ",\n";
    }
    history += json{{"pid", 9999}, {"start_time_ms", 1}, {"status", "user_terminated"}}.dump(0);
    history += std::string(4093 - history.size(), ' ') + "\n]";
    ASSERT_EQ(history.size(), 4095u);
    const std::string file = fx.wss + "/history.json";
    WriteFile(file, history);
    ASSERT_EQ(Set("add_wss_targets", "[1]").rc, 0) << cordtier_errormsg();
    const std::string doc_before = ReadFile(fx.DocPath());

    const std::string filler = FillUp(fx.dir.path());
    Out o = Set("add_targets", "[7]");
    EXPECT_EQ(o.rc, -1);
    EXPECT_EQ(o.text, "cordtier_set: write " + fx.DocPath() + ".tmp failed: 28 ENOSPC");
    o = Set("rm_wss_targets", "1");
    EXPECT_EQ(o.rc, -1);
    EXPECT_NE(o.text.find("MvObjects: pwrite " + file), std::string::npos) << o.text;
    EXPECT_EQ(ReadFile(fx.DocPath()), doc_before);
    EXPECT_EQ(ReadFile(file), history);
    EXPECT_FALSE(std::filesystem::exists(fx.DocPath() + ".tmp"));
    EXPECT_FALSE(std::filesystem::exists(file + ".tmp"));

    ::unlink(filler.c_str());
    ASSERT_EQ(Set("add_targets", "[7]").rc, 0) << cordtier_errormsg();
    ASSERT_EQ(Set("rm_wss_targets", "1").rc, 0) << cordtier_errormsg();
    EXPECT_EQ(fx.Doc()["memory_profiler"]["targets"], json::array({7}));
    std::string raw = ReadFile(file);
    json all = json::parse(raw.substr(0, raw.find('\0')));
    EXPECT_EQ(all.size(), json::parse(history).size() + 1);
    EXPECT_EQ(all.back()["pid"], 1);
  });
}

}  // namespace
}  // namespace cordtier::test
