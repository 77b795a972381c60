// Tiering, WSS and metrics requests going through the running agent to the engine's files on
// disk and back, with the stand-in engine writing telemetry.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <iostream>
#include <set>
#include <thread>

#include "tests/tiering/engine_host.h"

namespace cord::test {
namespace {

using Json = nlohmann::json;

// Polls until the endpoint's text holds needle (the engine writes every 200 ms).
std::string AwaitText(const EngineHost& h, const std::string& path, const std::string& needle) {
  std::string last;
  // Fifty tries with 200 ms between them give about ten seconds, plus the time of the requests.
  for (int i = 0; i < 50; i++) {
    auto r = h.Call("GET", path);
    last = r.body;
    if (r.status == 200 && last.find(needle) != std::string::npos) return last;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  // Records a failure without ending the test, so the caller's later checks run on the last body
  // received.
  ADD_FAILURE() << path << " never held " << needle << "; last:\n" << last;
  return last;
}

// Feeds the text to promtool through a file, since RunToEnd takes no standard input. Returns the
// exit status and leaves both output streams in out for the failure message.
int Promtool(const std::string& text, std::string* out) {
  TempDir d;
  const std::string f = d.Write("m.txt", text);
  auto r = RunToEnd({"/bin/sh", "-c", "promtool check metrics < '" + f + "'"});
  *out = r.out + r.err;
  return r.status;
}

// A process to tier and profile, ended with the test.
struct Sleeper {
  Sleeper() {
    char* argv[] = {const_cast<char*>("/bin/sleep"), const_cast<char*>("60"), nullptr};
    // After a failed spawn the contents of pid are unspecified, so it is put back to -1 for the
    // tests to check.
    if (::posix_spawn(&pid, "/bin/sleep", nullptr, nullptr, argv, environ) != 0) pid = -1;
  }
  ~Sleeper() {
    // Without this guard a failed start would call kill with -1, which signals every process the
    // test is permitted to signal.
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
  pid_t pid = -1;
};

// Takes one process through tiering and WSS on a single host. The steps build on each other: the
// metrics awaited later carry the PID that the earlier requests registered.
TEST(TieringE2E, EndpointsReachTheEngineFilesAndMetricsPassPromtool) {
  EngineHost h;
  ASSERT_TRUE(h.started()) << h.Err();
  Sleeper sleeper;
  ASSERT_GT(sleeper.pid, 0);
  const std::string pid = std::to_string(sleeper.pid);

  auto cfg = h.Call("GET", "/v1/tiering/config");
  ASSERT_EQ(cfg.status, 200) << cfg.body;
  // These values come from the document EngineHost wrote: target_dram 0.5, auto_targets.enabled
  // false, tiering_mode bandwidth and tiered_threshold_mb 100.
  EXPECT_EQ(Json::parse(cfg.body), Json::parse(R"({"DRAMCXLRatio":0.5,"enable":false,"policy":"bandwidth","threshold":100})"));
  // The request leaves out policy; the tiering_mode check below shows that the omitted field keeps
  // its value.
  ASSERT_EQ(h.Call("POST", "/v1/tiering/config", R"({"enable":true,"DRAMCXLRatio":0.3,"threshold":64})").status, 204);
  Json doc = h.Doc();
  EXPECT_EQ(doc["memory_profiler"]["auto_targets"]["enabled"], true);
  EXPECT_EQ(doc["memory_profiler"]["auto_targets"]["tiered_threshold_mb"], 64);
  // Compared as text to pin the short form: 0.3 passed through a 32-bit float would read
  // 0.30000001192092896.
  EXPECT_EQ(doc["bandwidth"]["target_dram"].dump(), "0.3");
  EXPECT_EQ(doc["global"]["tiering_mode"], "bandwidth");

  auto tree = h.Call("POST", "/v1/tiering/processes/" + pid);
  ASSERT_EQ(tree.status, 200) << tree.body;
  EXPECT_EQ(tree.body, "[" + pid + "]\n");
  EXPECT_EQ(h.Doc()["memory_profiler"]["targets"], Json::parse("[" + pid + "]"));
  EXPECT_EQ(h.Call("GET", "/v1/tiering/processes").body, "[" + pid + "]\n");

  const Json before = h.Doc();
  // 4000000000 is above 2147483647, the largest 32-bit pid_t, so no process can have it.
  auto gone = h.Call("POST", "/v1/tiering/processes/4000000000");
  EXPECT_EQ(gone.status, 500);
  EXPECT_FALSE(gone.body.empty());
  EXPECT_EQ(h.Doc(), before) << "a rejected write leaves the document";

  auto wss = h.Call("POST", "/v1/wss/processes/" + pid + "?duration=0");
  ASSERT_EQ(wss.status, 200) << wss.body;
  auto listed = Json::parse(h.Call("GET", "/v1/wss/processes").body);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["PID"], sleeper.pid);
  EXPECT_EQ(listed[0]["name"], "sleep");
  // The version is the string at soft_dirty.wss.version in the document, answered as JSON, hence
  // the quotes.
  EXPECT_EQ(h.Call("GET", "/v1/wss/version").body, "\"1.0\"\n");
  EXPECT_EQ(h.Call("GET", "/v1/wss/history?startTimestamp=0").status, 400);
  EXPECT_EQ(h.Call("GET", "/v1/wss/history?startTimestamp=0&endTimestamp=99999999999999").status, 200);

  EXPECT_EQ(h.Call("GET", "/v1/tiering/numa-balancing").body, "1\n");
  ASSERT_EQ(h.Call("POST", "/v1/tiering/numa-balancing", R"({"numa-enabled":0})").status, 204);
  // The bind mount puts this plain file in place of the kernel's switch inside the agent's
  // namespace, so the agent's write shows up here and the machine's own setting stays as it was.
  EXPECT_EQ(h.NumaBalancing(), "0\n");

  // Every metrics endpoint carries live figures and passes promtool.
  const std::string core = AwaitText(h, "/v1/core/metrics", "dram_read_bytes_per_second{numa_node=\"0\"}");
  const std::string tiering = AwaitText(h, "/v1/tiering/metrics", "total_moved_pages_per_second{pid=\"" + pid + "\"}");
  const std::string wssText = AwaitText(h, "/v1/wss/metrics", "wss_total_bytes{pid=\"" + pid + "\"}");
  EXPECT_NE(core.find("memory_usage_total_bytes{memory_type=\"all\"}"), std::string::npos);
  EXPECT_NE(tiering.find("process_utime_seconds{pid=\"" + pid + "\"}"), std::string::npos);
  for (const auto* text : {&core, &tiering, &wssText}) {
    std::string out;
    EXPECT_EQ(Promtool(*text, &out), 0) << out;
  }

  // Concurrent scrapes and tiering requests all succeed and leave one valid document.
  {
    // Leaving the block joins the threads, so the document is read only after all 18 requests,
    // three from each of six threads. It also keeps h and pid alive for the reference captures; t
    // changes in the loop and is copied.
    std::vector<std::jthread> ts;
    for (int t = 0; t < 6; t++) {
      ts.emplace_back([&, t] {
        for (int i = 0; i < 3; i++) {
          // Threads 0 and 3 read core metrics, 1 and 4 read tiering metrics, and 2 and 5 send
          // POST, DELETE, POST for i 0, 1, 2.
          auto r = t % 3 == 0   ? h.Call("GET", "/v1/core/metrics")
                   : t % 3 == 1 ? h.Call("GET", "/v1/tiering/metrics")
                                : h.Call(i % 2 ? "DELETE" : "POST", "/v1/tiering/process/" + pid);
          EXPECT_TRUE(r.status == 200 || r.status == 204) << r.status << " " << r.body;
        }
      });
    }
  }
  // Doc throws on text that does not parse, so this checks the whole file too. The order of the
  // two writers is not fixed, so only the type of targets is checked.
  EXPECT_TRUE(h.Doc()["memory_profiler"]["targets"].is_array());

  auto untier = h.Call("DELETE", "/v1/wss/processes/" + pid);
  EXPECT_EQ(untier.status, 200) << untier.body;
}

// Every operation of the agent, answering well and failing, read as a client generated from the
// agent's API document reads it: lists that are null, errors in plain text.
TEST(TieringE2E, AnswersAgreeWithTheApiDocument) {
  EngineHost h;
  ASSERT_TRUE(h.started()) << h.Err();
  Sleeper sleeper;
  ASSERT_GT(sleeper.pid, 0);
  const std::string pid = std::to_string(sleeper.pid);
  DocumentedAnswers answers;
  // The order matters: empty lists are asked for before any process is added, and each DELETE of
  // the real PID follows a POST for it. Malformed bodies, PIDs and queries draw the failing
  // answers.
  answers.AskAll(h.port(), {
      // Lists while nothing is under tiering or WSS.
      {"GET", "/tiering/processes", "/tiering/processes"},
      {"GET", "/wss/processes", "/wss/processes"},
      {"GET", "/wss/history", "/wss/history?startTimestamp=0&endTimestamp=1"},
      {"GET", "/ping", "/ping"},
      {"GET", "/core/metrics", "/core/metrics"},
      {"GET", "/core/processes", "/core/processes"},
      {"GET", "/core/topology", "/core/topology"},
      {"GET", "/tiering/config", "/tiering/config"},
      {"POST", "/tiering/config", "/tiering/config", R"({"enable":false,"DRAMCXLRatio":0.4})"},
      {"POST", "/tiering/config", "/tiering/config", R"({"DRAMCXLRatio":"most"})"},
      {"POST", "/tiering/config", "/tiering/config", "{"},
      {"GET", "/tiering/metrics", "/tiering/metrics"},
      {"GET", "/tiering/numa-balancing", "/tiering/numa-balancing"},
      {"POST", "/tiering/numa-balancing", "/tiering/numa-balancing", R"({"numa-enabled":1})"},
      {"POST", "/tiering/numa-balancing", "/tiering/numa-balancing", R"({"numa-enabled":"on"})"},
      {"POST", "/tiering/process/{PID}", "/tiering/process/" + pid},
      {"POST", "/tiering/process/{PID}", "/tiering/process/4000000000"},
      {"POST", "/tiering/process/{PID}", "/tiering/process/x"},
      {"DELETE", "/tiering/process/{PID}", "/tiering/process/" + pid},
      {"DELETE", "/tiering/process/{PID}", "/tiering/process/x"},
      {"POST", "/tiering/processes/{PID}", "/tiering/processes/" + pid},
      {"POST", "/tiering/processes/{PID}", "/tiering/processes/4000000000"},
      {"GET", "/tiering/processes", "/tiering/processes"},
      {"DELETE", "/tiering/processes/{PID}", "/tiering/processes/" + pid},
      {"DELETE", "/tiering/processes/{PID}", "/tiering/processes/-1"},
      {"POST", "/wss/processes/{PID}", "/wss/processes/" + pid + "?duration=0"},
      {"POST", "/wss/processes/{PID}", "/wss/processes/" + pid + "?duration=soon"},
      {"POST", "/wss/processes/{PID}", "/wss/processes/4000000000"},
      {"GET", "/wss/processes", "/wss/processes"},
      {"GET", "/wss/metrics", "/wss/metrics"},
      {"GET", "/wss/history", "/wss/history?startTimestamp=0&endTimestamp=99999999999999"},
      {"GET", "/wss/history", "/wss/history?startTimestamp=0"},
      {"DELETE", "/wss/processes/{PID}", "/wss/processes/" + pid},
      {"DELETE", "/wss/processes/{PID}", "/wss/processes/x"},
      {"GET", "/wss/version", "/wss/version"},
  });
  // Set equality fails on a status outside these four and also when one of them never came. As an
  // EXPECT it still lets the document check below run.
  EXPECT_EQ(answers.statuses(), (std::set<int>{200, 204, 400, 500})) << "good and failing answers both";
  std::cout << answers.Check("cordhost");
}

}  // namespace
}  // namespace cord::test
