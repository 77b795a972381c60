// libcordtier.so against the running stand-in engine: targets set through the
// library show up in the engine's telemetry, WSS figures and page movement.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "cordtier/include/cordtier_cfg.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Owns the child processes it starts: leaving the scope sends each a SIGTERM and then waits for
// it, so none is still running or left as a zombie when the test goes on.
struct Engine {
  std::vector<pid_t> pids;
  void Start(const std::string& program, const std::string& dir) {
    pid_t pid = fork();
    if (pid == 0) {
      const std::string path = std::string(CORD_BINARY_DIR) + "/bin/" + program;
      // On success execl never returns. Reaching the next statement means the program could not be
      // started, and _exit ends the forked copy without running the test process's exit handlers
      // or flushing its inherited buffers a second time.
      execl(path.c_str(), path.c_str(), "--config-dir", dir.c_str(), "--interval-ms", "50",
            static_cast<char*>(nullptr));
      _exit(127);
    }
    pids.push_back(pid);
  }
  ~Engine() {
    for (pid_t p : pids) {
      kill(p, SIGTERM);
      waitpid(p, nullptr, 0);
    }
  }
};

std::string Call(int32_t (*fn)(char*, uint32_t), int32_t* rc) {
  std::vector<char> buf(4096);
  *rc = fn(buf.data(), static_cast<uint32_t>(buf.size()));
  // rc counts the text without its terminator, so a result equal to the buffer size is already too
  // long. With 4096 bytes, an rc of 5000 leads to a 5001-byte buffer and a second call.
  if (*rc >= static_cast<int32_t>(buf.size())) {
    buf.resize(static_cast<size_t>(*rc) + 1);
    *rc = fn(buf.data(), static_cast<uint32_t>(buf.size()));
  }
  // A negative rc yields the error text instead of a report, so callers must look at rc before
  // parsing.
  return *rc < 0 ? std::string(cordtier_errormsg()) : std::string(buf.data());
}

// Polls a report until check accepts its JSON (the engine writes every 50 ms).
template <typename Check>
json Await(int32_t (*fn)(char*, uint32_t), Check check, bool bare = false) {
  std::string last;
  // 200 tries with 25 ms pauses give the engine about five seconds.
  for (int i = 0; i < 200; ++i) {
    int32_t rc = 0;
    last = Call(fn, &rc);
    if (rc >= 0) {
      // A bare report lacks the enclosing brackets; adding them makes it an array, and empty text
      // becomes [] rather than a parse error.
      json j = json::parse(bare ? "[" + last + "]" : last);
      if (check(j)) return j;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ADD_FAILURE() << "report never matched; last: " << last;
  // The failure above doesn't stop the test, so callers check for this null before indexing.
  return json();
}

TEST(CordtierEngineE2E, ReportsFollowTheTargets) {
  char tmpl[] = "/tmp/cordtier-e2e-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  for (const char* d : {"/telemetry", "/wss", "/moves"}) fs::create_directory(dir + d);
  json doc = {
      {"global", {{"tiering_mode", "bandwidth"}}},
      {"bandwidth", {{"target_dram", 0.5}, {"data_mover", {{"telemetry", {{"directory", dir + "/moves"}}}}}}},
      {"memory_profiler",
       {{"targets", json::array()},
        {"telemetry", {{"directory", dir + "/telemetry"}}},
        {"soft_dirty", {{"wss", {{"targets", json::array()}, {"directory", dir + "/wss"}}}}}}},
  };
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // library is pointed at the directory.
  std::ofstream(dir + "/cordtier_cfg.json") << doc.dump(2);
  cordtier_set_config_dir(dir.c_str());

  const std::string me = std::to_string(getpid());
  ASSERT_EQ(cordtier_set("add_targets", me.c_str()), 0) << cordtier_errormsg();
  ASSERT_EQ(cordtier_set("add_wss_targets", me.c_str()), 0) << cordtier_errormsg();
  {
    // The inner block bounds the engine's life: both programs have exited before the WSS target is
    // removed.
    Engine engine;
    engine.Start("memory_profiler", dir);
    engine.Start("decision_engine_bw", dir);

    json t = Await(cordtier_get_telemetry, [](const json& j) {
      // The size and contains tests must come first, since indexing a missing element of a const
      // json is undefined.
      return j.size() == 1 && j[0].contains("dram_read_bytes/s") && j[0]["dram_read_bytes/s"][0] != 0;
    }, true);
    ASSERT_FALSE(t.is_null());
    EXPECT_TRUE(t[0]["dram_read_bytes/s"].is_array());
    EXPECT_TRUE(t[0]["cxl_write_system_wide_bytes/s"].is_number_integer());

    json w = Await(cordtier_get_wss_metrics, [&](const json& j) {
      return !j.empty() && j[0]["pid"] == getpid();
    });
    ASSERT_FALSE(w.is_null());
    EXPECT_GT(w[0]["rss_bytes"].get<uint64_t>(), 0u);
    EXPECT_TRUE(w[0]["wss_bytes"].is_array());

    json m = Await(cordtier_get_page_movement_metrics, [&](const json& j) {
      for (const auto& e : j)
        if (e["pid"] == getpid() && e["total"].get<int64_t>() > 0) return true;
      return false;
    });
    ASSERT_FALSE(m.is_null());
  }
  // Ending the measurement moves it to the history.
  ASSERT_EQ(cordtier_set("rm_wss_targets", me.c_str()), 0) << cordtier_errormsg();
  std::vector<char> buf(8192);
  int32_t rc = cordtier_get_wss_history(UINT64_MAX, 0, buf.data(), static_cast<uint32_t>(buf.size()));
  // Requires non-empty text before parsing.
  ASSERT_GT(rc, 0) << cordtier_errormsg();
  json h = json::parse(buf.data());
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0]["status"], "user_terminated");
  fs::remove_all(dir);
}

}  // namespace
