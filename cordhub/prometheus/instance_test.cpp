// conf.yml as written for each interval and target list (checked by promtool), and target
// changes with their reload signals, against a stand-in program that records each SIGHUP.
#include "cordhub/prometheus/instance.h"

#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "lib/proc/proc.h"
#include "tests/support/support.h"

namespace cord::prometheus {
namespace {

using namespace std::chrono_literals;

TEST(PrometheusDuration, Text) {
  const std::pair<int64_t, const char*> cases[] = {{30, "30s"}, {20, "20s"},     {60, "1m0s"},   {90, "1m30s"},
                                                   {3600, "1h0m0s"}, {3725, "1h2m5s"}, {-5, "-5s"}, {-90, "-1m30s"},
                                                   {0, "0s"}};
  for (auto [s, text] : cases) EXPECT_EQ(FormatDuration(s), text) << s;
}

class PrometheusInstance : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_ + "/install");
    // Records each reload; the manager's Prometheus is not needed to see what is sent.
    std::ofstream(dir_ + "/install/prometheus") << "#!/bin/sh\necho \"$@\" > " << dir_ << "/args\necho $$ > " << dir_
                                                  << "/pid\ntrap 'echo hup >> " << dir_
                                                  << "/hups' HUP\nwhile :; do sleep 0.05; done\n";
    ::chmod((dir_ + "/install/prometheus").c_str(), 0755);
    opts_.restart_pause = 50ms;
    opts_.stop_grace = 2s;
    opts_.sighup_ignored_at_start = false;  // a shell cannot trap a signal ignored at its start
  }

  Result<std::unique_ptr<Instance>> Make(int64_t interval, std::vector<std::string> targets = {}) {
    return Instance::New(dir_ + "/install", dir_ + "/prometheus", dir_ + "/prometheus.log", 9091, interval, interval,
                         interval - 10, targets, opts_);
  }
  bool Running() {
    for (int i = 0; i < 200; i++) {
      if (std::filesystem::exists(dir_ + "/pid")) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  size_t Hups() {
    std::this_thread::sleep_for(200ms);  // the trap runs between two sleeps of the stand-in
    std::string s = test::ReadFile(dir_ + "/hups");
    return static_cast<size_t>(std::count(s.begin(), s.end(), '\n'));
  }

  test::TempDir tmp_;
  const std::string dir_ = tmp_.path;
  monitor::Options opts_;
};

TEST_F(PrometheusInstance, ConfigForEachIntervalAndTargetList) {
  struct Case {
    int64_t interval;
    std::vector<std::string> targets;
    const char* scrape_interval;  // "" when left out
    const char* scrape_timeout;
    bool tiering;
  } cases[] = {
      {30, {}, "30s", "20s", true},
      {10, {"10.0.0.5:8090"}, "10s", "", true},
      {5, {"10.0.0.5:8090", "[::1]:8090", "node-7.cell:9000"}, "5s", "", true},
      {0, {"10.0.0.5:8090"}, "", "", false},
      {90, {}, "1m30s", "1m20s", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.interval);
    auto inst = Make(c.interval, c.targets);
    ASSERT_TRUE(inst) << inst.error().Long();
    const std::string path = (*inst)->ConfigPath();
    EXPECT_EQ(path, dir_ + "/prometheus/conf.yml");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    YAML::Node doc = YAML::LoadFile(path);
    EXPECT_EQ(doc.size(), 1u);
    auto jobs = doc["scrape_configs"];
    ASSERT_EQ(jobs.size(), c.tiering ? 3u : 2u);
    const char* names[] = {"core", "wss", "tiering"};
    const char* paths[] = {"v1/core/metrics", "v1/wss/metrics", "v1/tiering/metrics"};
    for (size_t i = 0; i < jobs.size(); i++) {
      auto j = jobs[i];
      EXPECT_EQ(j["job_name"].as<std::string>(), names[i]);
      EXPECT_EQ(j["metrics_path"].as<std::string>(), paths[i]);
      EXPECT_EQ(j["static_configs"].size(), 1u);
      EXPECT_EQ(j["static_configs"][0]["targets"].as<std::vector<std::string>>(), c.targets);
      EXPECT_EQ(j["scrape_interval"] ? j["scrape_interval"].as<std::string>() : "", c.scrape_interval);
      EXPECT_EQ(j["scrape_timeout"] ? j["scrape_timeout"].as<std::string>() : "", c.scrape_timeout);
    }
    auto check = proc::Run({"/usr/bin/promtool", "check", "config", path});
    ASSERT_TRUE(check);
    EXPECT_TRUE(check->Success()) << test::ReadFile(path) << check->out << check->err;
    ASSERT_TRUE((*inst)->Close());
  }
}

// The remote store: its URL and user name in conf.yml, the password in a file of its own that
// only the owner can read; settings that cannot be used stop the start without showing it.
TEST_F(PrometheusInstance, RemoteWriteKeepsThePasswordOutOfTheConfiguration) {
  struct Case {
    RemoteWrite rw;
    bool auth;
  } cases[] = {
      {{"http://store.example:9090/api/v1/write", "cell-7", "s3cret pass"}, true},
      {{"https://[2001:db8::5]/receive?tenant=a", "", ""}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rw.URL);
    auto inst = Instance::New(dir_ + "/install", dir_ + "/prometheus", dir_ + "/prometheus.log", 9091, 30, 30, 20, {},
                              opts_, c.rw);
    ASSERT_TRUE(inst) << inst.error().Long();
    const std::string path = (*inst)->ConfigPath();
    std::string text = test::ReadFile(path);
    YAML::Node doc = YAML::LoadFile(path);
    ASSERT_EQ(doc["remote_write"].size(), 1u) << text;
    auto rw = doc["remote_write"][0];
    EXPECT_EQ(rw["url"].as<std::string>(), c.rw.URL);
    EXPECT_EQ(static_cast<bool>(rw["basic_auth"]), c.auth) << text;
    if (c.auth) {
      EXPECT_EQ(rw["basic_auth"]["username"].as<std::string>(), "cell-7");
      const std::string pw = rw["basic_auth"]["password_file"].as<std::string>();
      EXPECT_EQ(pw, dir_ + "/prometheus/remote_write_password");
      EXPECT_EQ(test::ReadFile(pw), "s3cret pass");
      struct stat st {};
      ASSERT_EQ(::stat(pw.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
    }
    auto check = proc::Run({"/usr/bin/promtool", "check", "config", path});
    ASSERT_TRUE(check);
    EXPECT_TRUE(check->Success()) << text << check->out << check->err;
    ASSERT_TRUE((*inst)->Close());
    std::filesystem::remove_all(dir_ + "/prometheus");
  }

  const std::pair<RemoteWrite, const char*> refused[] = {
      {{"ftp://store/write", "", ""}, "must begin with http:// or https://"},
      {{"http://", "", ""}, "names no host"},
      {{"http://cell:s3cret@store/write", "", ""}, "holds credentials"},
      {{"http://store/write\nremote_read: x", "", ""}, "blanks or control characters"},
      {{"http://store/write", "a:b", "s3cret"}, "user name holds a colon"},
      {{"http://store/write", "", "s3cret"}, "a password without a user name"},
      {{"", "cell-7", "s3cret"}, "without a URL"},
  };
  for (const auto& [rw, why] : refused) {
    auto inst = Instance::New(dir_ + "/install", dir_ + "/prometheus", dir_ + "/prometheus.log", 9091, 30, 30, 20, {},
                              opts_, rw);
    ASSERT_FALSE(inst) << rw.URL;
    EXPECT_NE(inst.error().Short().find(why), std::string::npos) << inst.error().Short();
    EXPECT_EQ(inst.error().Long().find("s3cret"), std::string::npos) << inst.error().Long();
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/prometheus/remote_write_password")) << rw.URL;
  }
}

// Agents behind TLS and a login: every job scrapes over https with the cell's authority and client
// certificate, the password in its own 0600 file, and Prometheus itself on loopback only.
TEST_F(PrometheusInstance, AgentsWithTlsAndLogins) {
  test::TempDir pki;
  ASSERT_EQ(test::RunToEnd({test::SourceDir() + "/scripts/cell-pki.sh", pki.path}).status, 0);
  hub::AgentAccess agents{pki.path + "/ca.pem", pki.path + "/client.pem", pki.path + "/client.key", "cell", "pa ss"};
  auto inst = Instance::New(dir_ + "/install", dir_ + "/prometheus", dir_ + "/prometheus.log", 9091, 30, 30, 20,
                            {"10.0.0.5:8090"}, opts_, {}, agents, true);
  ASSERT_TRUE(inst) << inst.error().Long();
  const std::string path = (*inst)->ConfigPath();
  std::string text = test::ReadFile(path);
  YAML::Node doc = YAML::LoadFile(path);
  ASSERT_EQ(doc["scrape_configs"].size(), 3u) << text;
  for (const auto& job : doc["scrape_configs"]) {
    EXPECT_EQ(job["scheme"].as<std::string>(), "https") << text;
    EXPECT_EQ(job["tls_config"]["ca_file"].as<std::string>(), agents.CAFile);
    EXPECT_EQ(job["tls_config"]["cert_file"].as<std::string>(), agents.CertFile);
    EXPECT_EQ(job["tls_config"]["key_file"].as<std::string>(), agents.KeyFile);
    EXPECT_EQ(job["basic_auth"]["username"].as<std::string>(), "cell");
    EXPECT_EQ(job["basic_auth"]["password_file"].as<std::string>(), dir_ + "/prometheus/agent_password");
  }
  EXPECT_EQ(text.find("pa ss"), std::string::npos) << text;
  EXPECT_EQ(test::ReadFile(dir_ + "/prometheus/agent_password"), "pa ss");
  struct stat st {};
  ASSERT_EQ(::stat((dir_ + "/prometheus/agent_password").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto check = proc::Run({"/usr/bin/promtool", "check", "config", path});
  ASSERT_TRUE(check);
  EXPECT_TRUE(check->Success()) << text << check->out << check->err;
  ASSERT_TRUE(Running());
  EXPECT_NE(test::ReadFile(dir_ + "/args").find("--web.listen-address 127.0.0.1:9091"), std::string::npos)
      << test::ReadFile(dir_ + "/args");
  ASSERT_TRUE((*inst)->Close());
}

TEST_F(PrometheusInstance, TargetsAddedAndDeletedWithOneReloadEach) {
  auto inst = Make(30, {"10.0.0.1:8090"});
  ASSERT_TRUE(inst);
  ASSERT_TRUE(Running());
  auto& p = **inst;
  auto targets = [&](size_t job) { return p.Cfg().ScrapeConfigs[job].StaticConfigs[0].Targets; };
  auto on_disk = [&](size_t job) {
    return YAML::LoadFile(p.ConfigPath())["scrape_configs"][job]["static_configs"][0]["targets"]
        .as<std::vector<std::string>>();
  };

  ASSERT_TRUE(p.AddScrapeTarget("10.0.0.5:8090"));
  EXPECT_EQ(Hups(), 1u);
  for (size_t j = 0; j < 3; j++) {
    EXPECT_EQ(on_disk(j), (std::vector<std::string>{"10.0.0.1:8090", "10.0.0.5:8090"}));
    EXPECT_EQ(targets(j), on_disk(j));
  }
  // A duplicate: one deletion removes both. (The stand-in's trap merges signals that arrive
  // together, so each is counted before the next.)
  ASSERT_TRUE(p.AddScrapeTarget("10.0.0.5:8090"));
  EXPECT_EQ(Hups(), 2u);
  ASSERT_TRUE(p.DeleteScrapeTarget("10.0.0.5:8090"));
  EXPECT_EQ(Hups(), 3u);
  for (size_t j = 0; j < 3; j++) EXPECT_EQ(on_disk(j), std::vector<std::string>{"10.0.0.1:8090"});

  const std::string before = test::ReadFile(p.ConfigPath());
  auto again = p.DeleteScrapeTarget("10.0.0.5:8090");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Short(), "No target 10.0.0.5:8090 in Prometheus config");
  EXPECT_TRUE(again.error().Is(ErrorKind::kNotFound));
  EXPECT_EQ(Hups(), 3u);
  EXPECT_EQ(test::ReadFile(p.ConfigPath()), before);
  ASSERT_TRUE(p.Close());
}

TEST_F(PrometheusInstance, MalformedTargetsAreRefusedFileUntouched) {
  auto inst = Make(30);
  ASSERT_TRUE(inst);
  ASSERT_TRUE(Running());
  auto& p = **inst;
  const std::string before = test::ReadFile(p.ConfigPath());
  for (std::string bad : {"10.0.0.5", "10.0.0.5:", "10.0.0.5:0", "10.0.0.5:65536", "10.0.0.5:80x", "::1:8090",
                          "[10.0.0.5]:8090", "[::1]8090", "a b:8090", "x\n- job_name: evil:1", "{x}:1",
                          "host]:1", ":8090"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(p.AddScrapeTarget(bad));
  }
  EXPECT_EQ(test::ReadFile(p.ConfigPath()), before);
  EXPECT_EQ(Hups(), 0u);
  for (std::string good : {"[::1]:8090", "[fe80::1]:1", "node-7.cell:9000", "localhost:65535"}) {
    EXPECT_TRUE(p.AddScrapeTarget(good)) << good;
  }
  ASSERT_TRUE(p.Close());
}

TEST_F(PrometheusInstance, SaveFailuresAreReported) {
  std::ofstream(dir_ + "/file") << "x";
  auto inst = Instance::New(dir_ + "/install", dir_ + "/file/prometheus", dir_ + "/p.log", 9091, 30, 30, 20, {}, opts_);
  ASSERT_FALSE(inst);
  EXPECT_TRUE(inst.error().Short().starts_with("Failed to create Prometheus config directory " + dir_ +
                                              "/file/prometheus: "))
      << inst.error().Short();
  auto nolog = Instance::New(dir_ + "/install", dir_ + "/prom2", dir_ + "/file/p.log", 9091, 30, 30, 20, {}, opts_);
  ASSERT_FALSE(nolog);
  EXPECT_TRUE(nolog.error().Short().starts_with("Failed to create log file " + dir_ + "/file/p.log"));

  // A reload that cannot be delivered (the program is between two runs) is an error.
  std::ofstream(dir_ + "/install/prometheus") << "#!/bin/sh\nexit 1\n";
  opts_.restart_pause = 2s;
  auto down = Make(30);
  ASSERT_TRUE(down);
  std::this_thread::sleep_for(300ms);
  auto sent = (*down)->AddScrapeTarget("10.0.0.5:8090");
  ASSERT_FALSE(sent);
  EXPECT_TRUE(sent.error().Short().starts_with("Failed to send SIGHUP to process ")) << sent.error().Short();
  EXPECT_NE(test::ReadFile((*down)->ConfigPath()).find("10.0.0.5:8090"), std::string::npos);
  ASSERT_TRUE((*down)->Close());
}

}  // namespace
}  // namespace cord::prometheus
