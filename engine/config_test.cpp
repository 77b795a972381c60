/*
 * Checks which JSON values become settings, and how the watcher reacts to a file that appears, is
 * replaced, is damaged, vanishes or is locked. The watcher tests use real files in a temporary
 * folder and call Poll by hand. Each expectation there depends on the writes and polls before it,
 * so their order matters.
 */
#include "engine/config.h"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "tests/support/support.h"

namespace cord::engine {
namespace {

using test::TempDir;

// One document mixes usable and unusable values, to show that a bad list entry is dropped without
// losing its neighbours.
TEST(Interpret, TakesTheKeysTheEngineActsOn) {
  auto doc = nlohmann::json::parse(R"({
    "global": {"tiering_mode": "latency_first"},
    "bandwidth": {"target_dram": 1.5, "data_mover": {"telemetry": {"directory": "/b"}}},
    "data_mover": {"telemetry": {"directory": "relative"}},
    "memory_profiler": {
      "targets": [10, -1, "x", 0, 4294967296, 11],
      "auto_targets": {"enabled": true, "tiered_threshold_mb": 64, "included_cgroups": ["a", 3]},
      "telemetry": {"directory": "/t/"},
      "soft_dirty": {"wss": {"directory": "/w", "targets": [
        {"pid": 20, "status": "alive", "start_time_ms": 5, "duration_ms": 1000},
        {"pid": "21"}, 7, {"pid": 22, "status": "user_terminated"}]}}}})");
  Settings s = Interpret(doc);
  EXPECT_TRUE(s.LatencyMode());
  EXPECT_EQ(s.targetDram, 1.0);
  // -1 and 0 are not accepted as pids, "x" is not a number, and 4294967296 is one past the largest
  // uint32_t, which leaves 10 and 11.
  EXPECT_EQ(s.targets, (std::vector<uint32_t>{10, 11}));
  EXPECT_TRUE(s.autoEnabled);
  EXPECT_EQ(s.autoThresholdMb, 64u);
  EXPECT_EQ(s.cgroups, std::vector<std::string>{"a"});
  ASSERT_EQ(s.wss.size(), 2u);
  EXPECT_EQ(s.wss[0].pid, 20u);
  EXPECT_EQ(s.wss[0].durationMs, 1000u);
  EXPECT_EQ(s.wss[1].status, "user_terminated");
  EXPECT_EQ(s.telemetryDir, "/t/");
  EXPECT_EQ(s.wssDir, "/w/");
  EXPECT_EQ(s.moverDir, "");  // not absolute
  EXPECT_EQ(s.MoverDir(), "");
  s.mode = "bandwidth";
  EXPECT_EQ(s.MoverDir(), "/b/");
  // An absent target stays empty instead of becoming 0, which is itself a valid value.
  EXPECT_FALSE(Interpret(nlohmann::json::object()).targetDram);
}

TEST(ConfigWatcher, NoticesChangesAndKeepsTheLastGoodDocument) {
  TempDir d;
  ConfigWatcher w(d.path);
  EXPECT_FALSE(w.Poll());
  EXPECT_FALSE(w.has());
  d.Write("cordtier_cfg.json", R"({"global": {"tiering_mode": "bandwidth"}})");
  ASSERT_TRUE(w.Poll());
  EXPECT_EQ(Interpret(w.doc()).mode, "bandwidth");
  EXPECT_FALSE(w.Poll());  // unchanged

  // Replaced the way the library does it: a new file renamed over the old one.
  d.Write("new.json", R"({"global": {"tiering_mode": "latency"}})");
  std::filesystem::rename(d.path + "/new.json", d.path + "/cordtier_cfg.json");
  ASSERT_TRUE(w.Poll());
  EXPECT_EQ(Interpret(w.doc()).mode, "latency");

  // The first text is cut off; the second is valid JSON but not an object. Both have to leave the
  // earlier document in place.
  for (const char* bad : {"{\"global\": ", "[1, 2]"}) {
    d.Write("cordtier_cfg.json", bad);
    EXPECT_FALSE(w.Poll()) << bad;
    EXPECT_EQ(Interpret(w.doc()).mode, "latency") << bad;
  }
  std::filesystem::remove(d.path + "/cordtier_cfg.json");
  EXPECT_FALSE(w.Poll());
  EXPECT_EQ(Interpret(w.doc()).mode, "latency");
  d.Write("cordtier_cfg.json", R"({"global": {"tiering_mode": "bandwidth"}})");
  ASSERT_TRUE(w.Poll());
  EXPECT_EQ(Interpret(w.doc()).mode, "bandwidth");
}

TEST(ConfigWatcher, WaitsForAWriterThatHoldsTheLock) {
  TempDir d;
  d.Write("cordtier_cfg.json", R"({"global": {"tiering_mode": "bandwidth"}})");
  int fd = ::open((d.path + "/cordtier_cfg.lock").c_str(), O_RDWR | O_CREAT, 0644);
  // flock ties a lock to the open file description, so this one holds up the watcher's own open of
  // the same file even within one process.
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  ConfigWatcher w(d.path);
  std::atomic<bool> done = false;
  std::thread reader([&] {
    w.Poll();
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(done);
  ::flock(fd, LOCK_UN);
  ::close(fd);
  reader.join();
  EXPECT_TRUE(w.has());
}

}  // namespace
}  // namespace cord::engine
