// The real Prometheus scraping a running agent's three metrics endpoints as the manager
// configures it, read back through Prometheus's HTTP API.
#include <gtest/gtest.h>

#include <thread>

#include "tests/tiering/engine_host.h"

namespace cord::test {
namespace {

using Json = nlohmann::json;

TEST(PrometheusE2E, ScrapesCoreTieringAndWSSJobs) {
  EngineHost h;
  ASSERT_TRUE(h.started()) << h.Err();
  // The test watches itself: its own PID is sure to exist for as long as the scraping goes on.
  const std::string pid = std::to_string(::getpid());
  ASSERT_EQ(h.Call("POST", "/v1/tiering/process/" + pid).status, 204);
  ASSERT_EQ(h.Call("POST", "/v1/wss/processes/" + pid + "?duration=0").status, 200);

  TempDir prom;
  const int port = FreePort();
  // A one-second interval gives Prometheus many scrapes within the polling loop below.
  std::string cfg = "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\nscrape_configs:\n";
  for (auto [job, path] : {std::pair{"core", "v1/core/metrics"}, std::pair{"wss", "v1/wss/metrics"},
                           std::pair{"tiering", "v1/tiering/metrics"}}) {
    // Each endpoint gets a job of its own with one target, so three healthy targets mean that all
    // three paths answer. The job name comes back as the "job" label checked at the end.
    cfg += std::string("  - job_name: ") + job + "\n    metrics_path: /" + path +
           "\n    static_configs:\n      - targets: ['127.0.0.1:" + std::to_string(h.port()) + "']\n";
  }
  const std::string file = prom.Write("prometheus.yml", cfg);
  Process server({"/usr/bin/prometheus", "--config.file=" + file, "--storage.tsdb.path=" + prom.path + "/data",
                  "--web.listen-address=127.0.0.1:" + std::to_string(port)});
  ASSERT_TRUE(server.WaitPort(port, std::chrono::seconds(30))) << server.Err();

  // Gives JSON null unless the status is 200, so callers test is_object() first. The query goes
  // into the URL unescaped, which suits plain metric names.
  auto query = [&](const std::string& q) {
    auto r = Http(port, "GET", "/api/v1/query?query=" + q);
    return r.status == 200 ? Json::parse(r.body) : Json();
  };
  const std::vector<std::string> series = {"memory_usage_total_bytes", "process_utime_seconds", "wss_total_bytes"};
  bool up = false, found = false;
  Json targets;
  // At most 60 rounds with a pause of 500 ms, so about 30 seconds plus the requests. Both flags
  // are set anew in each round that gets the target list, and the loop ends early once both hold.
  for (int i = 0; i < 60 && !(up && found); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    auto t = Http(port, "GET", "/api/v1/targets");
    if (t.status != 200) continue;
    targets = Json::parse(t.body);
    int healthy = 0;
    for (const auto& a : targets["data"]["activeTargets"]) healthy += a["health"] == "up";
    up = healthy == 3;
    found = std::ranges::all_of(series, [&](const std::string& s) {
      Json r = query(s);
      return r.is_object() && !r["data"]["result"].empty();
    });
  }
  EXPECT_TRUE(up) << targets.dump(1);
  EXPECT_TRUE(found);
  Json util = query("process_utime_seconds");
  ASSERT_TRUE(util.is_object());
  ASSERT_FALSE(util["data"]["result"].empty());
  EXPECT_EQ(util["data"]["result"][0]["metric"]["job"], "tiering");
  EXPECT_EQ(util["data"]["result"][0]["metric"]["pid"], pid);
  server.Signal(SIGTERM);
  server.Wait();
  h.Call("DELETE", "/v1/tiering/process/" + pid);
}

}  // namespace
}  // namespace cord::test
