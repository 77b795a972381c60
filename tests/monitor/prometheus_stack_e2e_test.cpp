// The real Prometheus run by the manager's instance: targets added and deleted by a reload
// signal (same process), seen through its HTTP API; a taken port stops the manager.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

#include "cordhub/prometheus/instance.h"
#include "tests/support/support.h"

namespace cord::test {
namespace {

using namespace std::chrono_literals;

// The agent keeps its lock and engine files in fixed places: the test runs in private namespaces.
[[maybe_unused]] const bool kInNamespace = InCellNamespace();
using Json = nlohmann::json;

struct Stack {
  TempDir tmp;
  int port = FreePort();
  std::atomic<int> self_signals{0};
  Stack() {
    std::filesystem::create_directories(tmp.path + "/opt");
    std::filesystem::create_symlink("/usr/bin/prometheus", tmp.path + "/opt/prometheus");
  }
  Result<std::unique_ptr<prometheus::Instance>> Start(const std::string& data, int64_t interval) {
    monitor::Options o;
    o.stop_grace = 10s;
    o.signal_self = [this]() -> Result<void> {
      self_signals++;
      return {};
    };
    return prometheus::Instance::New(tmp.path + "/opt", tmp.path + "/" + data, tmp.path + "/prometheus.log",
                                     static_cast<uint32_t>(port), interval, interval, interval - 10, {}, o);
  }
  // job -> health of the target in that job, from /api/v1/targets.
  std::map<std::string, std::string> Targets(const std::string& target) {
    std::map<std::string, std::string> out;
    auto r = Http(port, "GET", "/api/v1/targets");
    if (r.status != 200) return out;
    const Json doc = Json::parse(r.body);
    for (const auto& t : doc["data"]["activeTargets"]) {
      if (t["labels"]["instance"] == target) out[t["scrapePool"].get<std::string>()] = t["health"].get<std::string>();
    }
    return out;
  }
};

template <class F>
bool Eventually(F f, std::chrono::seconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(250ms);
  }
  return false;
}

TEST(PrometheusStack, TargetsFollowTheRegistryThroughReloads) {
  Stack s;
  const int agent_port = FreePort();
  Process agent({BinDir() + "/cordhost", "-p", std::to_string(agent_port), "-l", s.tmp.path, "-c",
                 s.tmp.path + "/none.yml"});
  ASSERT_TRUE(agent.WaitPort(agent_port)) << agent.Err();

  auto prom = s.Start("prometheus", 1);
  ASSERT_TRUE(prom) << prom.error().Long();
  auto& p = **prom;
  // A reload while Prometheus is still starting (a host added right after the manager started)
  // leaves it running.
  std::optional<pid_t> first;
  for (int i = 0; i < 2000 && !first; i++, std::this_thread::sleep_for(1ms)) first = p.Process().Pid();
  ASSERT_TRUE(first);
  ASSERT_TRUE(p.Signal(SIGHUP));
  ASSERT_TRUE(Eventually([&] { return Http(s.port, "GET", "/-/ready").status == 200; }, 60s))
      << ReadFile(s.tmp.path + "/prometheus.log");
  auto pid = p.Process().Pid();
  ASSERT_TRUE(pid);
  EXPECT_EQ(pid, first);

  const std::string target = "127.0.0.1:" + std::to_string(agent_port);
  ASSERT_TRUE(p.AddScrapeTarget(target));
  const std::map<std::string, std::string> healthy = {{"core", "up"}, {"wss", "up"}, {"tiering", "up"}};
  EXPECT_TRUE(Eventually([&] { return s.Targets(target) == healthy; }, 60s))
      << Json(s.Targets(target)).dump() << ReadFile(s.tmp.path + "/prometheus.log");
  EXPECT_EQ(p.Process().Pid(), pid);

  ASSERT_TRUE(p.DeleteScrapeTarget(target));
  EXPECT_TRUE(Eventually([&] { return s.Targets(target).empty(); }, 60s)) << Json(s.Targets(target)).dump();
  EXPECT_EQ(p.Process().Pid(), pid);
  EXPECT_NE(ReadFile(s.tmp.path + "/prometheus.log").find("Completed loading of configuration file"),
            std::string::npos);
  EXPECT_EQ(s.self_signals, 0);

  // A second one on the same port asks the manager to stop and leaves the first alone.
  auto second = s.Start("prometheus2", 30);
  ASSERT_TRUE(second);
  EXPECT_TRUE(Eventually([&] { return s.self_signals == 1; }, 60s));
  auto res = (*second)->Close();
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Short(), s.tmp.path +
                                     "/opt/prometheus port is in use. Please modify /etc/quanfeld/cordhub.yml, and "
                                     "restart the service with 'systemctl daemon-reload && systemctl restart "
                                     "cordhub'.");
  EXPECT_EQ(Http(s.port, "GET", "/-/healthy").status, 200);

  ASSERT_TRUE(p.Close());
  EXPECT_NE(Http(s.port, "GET", "/-/healthy").status, 200);
  EXPECT_NE(::kill(*pid, 0), 0);
}

}  // namespace
}  // namespace cord::test
