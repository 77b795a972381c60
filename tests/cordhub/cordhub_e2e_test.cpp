// The manager as operators run it: real Prometheus and Caddy from Debian, the Grafana stand-in,
// and real agents on 127.0.0.x. Every test runs in its own network and mount namespace (see
// cell-namespace.sh), so the default ports and the fixed paths are private to it.
#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "cordhub/registry/registry.h"
#include "tests/tiering/engine_host.h"
#include "tests/support/support.h"

namespace cord::test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// The binary always runs inside its own namespaces: started any other way, it starts itself
// again through the wrapper, before any test can touch the machine's own fixed paths.
const bool kInNamespace = InCellNamespace();

// Each test starts from an empty registry, engine directory and log directory.
class Cell : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kInNamespace);
    for (const char* d : {"/var/lib/quanfeld", "/etc/quanfeld", "/var/log/quanfeld"})
      for (const auto& e : fs::directory_iterator(d)) fs::remove_all(e.path());
  }
};

class CordhubCommand : public Cell {};
class CordhubApi : public Cell {};
class CordhubCell : public Cell {};
class CordhubLifecycle : public Cell {};

constexpr int kApi = 8081, kProm = 8091, kGraf = 8092, kCaddy = 8080;

// Companions laid out as the manager expects them beside its executable. With report_fds each
// program is the stand-in that records its descriptors in front of the real one.
struct Install {
  TempDir dir;
  explicit Install(bool report_fds = false) {
    fs::create_directories(dir.path + "/prometheus");
    fs::create_directories(dir.path + "/caddy");
    fs::create_directories(dir.path + "/grafana/bin");
    for (const auto& [real, at] : Programs()) {
      if (report_fds) WrapWithFdList(at, real);
      else fs::create_symlink(real, at);
    }
  }
  // Each program and where the manager finds it.
  std::map<std::string, std::string> Programs() const {
    return {{"/usr/bin/prometheus", dir.path + "/prometheus/prometheus"},
            {"/usr/bin/caddy", dir.path + "/caddy/caddy"},
            {CORD_GRAFANA_STUB, dir.path + "/grafana/bin/grafana"}};
  }
};

// Processes whose command line mentions text: what a manager started and left behind.
std::vector<pid_t> ProcessesMentioning(const std::string& text) {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  while (dirent* e = ::readdir(d)) {
    pid_t pid = std::atoi(e->d_name);
    if (pid <= 0 || pid == ::getpid()) continue;
    std::string cmd = ReadFile("/proc/" + std::string(e->d_name) + "/cmdline");
    std::string stat = ReadFile("/proc/" + std::string(e->d_name) + "/stat");
    if (stat.find(") Z") != std::string::npos) continue;
    if (cmd.find(text) != std::string::npos) out.push_back(pid);
  }
  ::closedir(d);
  return out;
}

template <class F>
bool Eventually(F f, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return f();
}

class Hub {
 public:
  // config: the text of the manager's configuration file, written before it starts.
  explicit Hub(std::vector<std::string> extra = {}, std::vector<std::string> env = {}, const std::string& config = "") {
    if (!config.empty()) dir.Write("cordhub.yml", config);
    Start(extra, env);
  }
  // Its programs record the descriptors they start with (see Install).
  struct ReportFds {};
  explicit Hub(ReportFds) : install_(true) { Start(); }
  const Install& install() const { return install_; }
  void Start(std::vector<std::string> extra = {}, std::vector<std::string> env = {}) {
    std::vector<std::string> argv{BinDir() + "/cordhub",
                                  "-d", dir.path + "/data",
                                  "-l", dir.path + "/log",
                                  "-c", dir.path + "/cordhub.yml",
                                  "--prometheus.install-dir", install_.dir.path + "/prometheus",
                                  "--grafana.install-dir", install_.dir.path + "/grafana",
                                  "--caddy.install-dir", install_.dir.path + "/caddy"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    env.push_back("HOME=" + dir.path + "/home");
    env.push_back("XDG_DATA_HOME=" + dir.path + "/home/data");
    env.push_back("XDG_CONFIG_HOME=" + dir.path + "/home/config");
    proc = std::make_unique<Process>(argv, env);
  }
  // Serving, behind Caddy, with Prometheus ready (a SIGHUP before Prometheus has set up its
  // handlers ends it, and an addition during its restart then fails).
  bool Up(int api = kApi, int caddy = kCaddy) {
    return proc->WaitPort(api, std::chrono::seconds(20)) &&
           Eventually([&] { return Http(caddy, "GET", "/v1/ping").status == 204; }) &&
           Eventually([&] { return Http(caddy, "GET", "/prom/-/ready").status == 200; });
  }
  int Stop() {
    proc->Signal(SIGTERM);
    return proc->Wait(std::chrono::seconds(60));
  }
  std::string Log() const { return ReadFile(dir.path + "/log/cordhub.log"); }
  std::string Caddyfile() const { return ReadFile(dir.path + "/data/caddy/Caddyfile"); }
  std::string PromConf() const { return ReadFile(dir.path + "/data/prometheus/conf.yml"); }

  TempDir dir;
  std::unique_ptr<Process> proc;

 private:
  Install install_;
};

// A plain agent on the given port (listening on every address).
std::unique_ptr<Process> Agent(int port, const std::string& logdir) {
  auto p = std::make_unique<Process>(std::vector<std::string>{BinDir() + "/cordhost", "-p", std::to_string(port), "-l",
                                                              logdir, "-c", logdir + "/none.yml"});
  EXPECT_TRUE(p->WaitPort(port));
  return p;
}

std::string Base64(const std::string& in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    uint32_t n = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) n |= static_cast<unsigned char>(in[i + 1]) << 8;
    if (i + 2 < in.size()) n |= static_cast<unsigned char>(in[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += i + 2 < in.size() ? kAlphabet[n & 63] : '=';
  }
  return out;
}

HttpResponse Post(int port, const std::string& target, const std::string& body) {
  return Http(port, "POST", target, body, {{"Content-Type", "application/json"}});
}

TEST_F(CordhubCommand, HelpVersionAndFailuresWithoutUsage) {
  auto help = RunToEnd({BinDir() + "/cordhub", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("Cordane compute cell server\n\nUsage:\n  cordhub [flags]\n", 0), 0u) << help.out;
  for (const char* flag : {"--prometheus.scrape-interval", "--caddy.install-dir", "--grafana.port", "-d, --data-dir"})
    EXPECT_NE(help.out.find(flag), std::string::npos) << flag;
  EXPECT_EQ(help.out.find("admin-password"), std::string::npos);
  auto version = RunToEnd({BinDir() + "/cordhub", "-v"});
  EXPECT_EQ(version.status, 0);
  EXPECT_TRUE(std::regex_match(version.out, std::regex("cordhub version v[0-9.]+-release-[^-\n]+-[^\n]+\n"))) << version.out;

  auto bogus = RunToEnd({BinDir() + "/cordhub", "--bogus"});
  EXPECT_EQ(bogus.status, 1);
  EXPECT_EQ(bogus.err.rfind("Error: unknown flag: --bogus\n", 0), 0u) << bogus.err;
  EXPECT_EQ(bogus.err.find("Usage"), std::string::npos);

  // A data directory that cannot be made fails the start after logging; no usage either.
  TempDir d;
  d.Write("file", "x");
  auto bad = RunToEnd({BinDir() + "/cordhub", "-d", d.path + "/file/data", "-l", d.path + "/log", "-c", d.path + "/none.yml"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("Error: Failed to create data directory " + d.path + "/file/data: mkdir " + d.path +
                         "/file/data: not a directory\n"),
            std::string::npos)
      << bad.err;
  EXPECT_EQ(bad.err.find("Usage"), std::string::npos);
}

TEST_F(CordhubCommand, SettingsComeFromFlagThenEnvironmentThenFile) {
  struct Case {
    std::vector<std::string> flags;
    std::vector<std::string> env;
    int prom_port;
  } cases[] = {
      {{"--prometheus.port", "9000"}, {"CORDHUB_PROMETHEUS.PORT=9100"}, 9000},
      {{}, {"CORDHUB_PROMETHEUS.PORT=9100"}, 9100},
      {{}, {}, 9200},
  };
  for (const auto& c : cases) {
    Hub hub(c.flags, c.env, "prometheus:\n  port: 9200\ngrafana:\n  admin-password: s3cret-value\n");
    ASSERT_TRUE(hub.Up()) << hub.proc->Out() << hub.proc->Err();
    EXPECT_NE(hub.Caddyfile().find("route /prom* {\n\turi strip_prefix /prom\n\treverse_proxy localhost:" +
                                   std::to_string(c.prom_port) + "\n}\n"),
              std::string::npos)
        << hub.Caddyfile();
    std::string ini = ReadFile(hub.dir.path + "/data/grafana/conf/main.ini");
    EXPECT_NE(ini.find("admin_password = s3cret-value"), std::string::npos) << ini;
    EXPECT_EQ(fs::status(hub.dir.path + "/data/grafana/conf/main.ini").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(hub.Stop(), 0);
    EXPECT_EQ(hub.Log().find("s3cret-value"), std::string::npos);
  }
}

// The manager's API takes the same cap per client address as the agent, from its settings.
TEST_F(CordhubApi, OneAddressCannotTakeTheApiFromOthers) {
  Hub hub({}, {"CORDHUB_MAX_CONNS_PER_CLIENT=4"});
  ASSERT_TRUE(hub.proc->WaitPort(kApi, std::chrono::seconds(20))) << hub.proc->Err();
  std::vector<std::unique_ptr<Conn>> flood;
  for (int i = 0; i < 50; i++) {
    flood.push_back(std::make_unique<Conn>(kApi, "127.0.0.2"));
    ASSERT_TRUE(flood.back()->ok()) << i;
    flood.back()->Send("GET /v1/ping HTTP/1.1\r\nHo");
  }
  EXPECT_EQ(Http(kApi, "GET", "/v1/ping").status, 204);
  size_t held = 0;
  for (auto& c : flood) {
    pollfd pf{c->fd(), POLLIN, 0};
    held += ::poll(&pf, 1, 0) == 0;
  }
  EXPECT_EQ(held, 4u);
  EXPECT_EQ(hub.Stop(), 0);
  EXPECT_NE(hub.Log().find("Refusing new connections from 127.0.0.2: 4 connections from that address have not sent a whole request"),
            std::string::npos);
}

TEST_F(CordhubApi, HostRegistryAnswers) {
  TempDir logs;
  auto agent = Agent(8090, logs.path);
  auto other = Agent(9090, logs.path + "/b");
  Hub hub;
  ASSERT_TRUE(hub.Up()) << hub.proc->Out() << hub.proc->Err();

  auto r = Http(kApi, "GET", "/v1/hosts");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "null\n");
  EXPECT_EQ(Http(kApi, "GET", "/v1/ping").status, 204);

  r = Post(kApi, "/v1/hosts", R"({"address":"127.0.0.1"})");
  EXPECT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(r.body, "{\"ID\":1,\"address\":\"127.0.0.1\",\"port\":8090}\n");
  EXPECT_EQ(r.headers["content-type"], "application/json");
  r = Post(kApi, "/v1/hosts", R"({"address":"127.0.0.1","port":8090})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "host already added\n");
  r = Post(kApi, "/v1/hosts", R"({"address":"127.0.0.1","port":9090})");
  EXPECT_EQ(r.body, "{\"ID\":2,\"address\":\"127.0.0.1\",\"port\":9090}\n");
  r = Post(kApi, "/v1/hosts", R"({"address":"localhost"})");  // a name and its address are different hosts
  EXPECT_EQ(r.body, "{\"ID\":3,\"address\":\"localhost\",\"port\":8090}\n");
  r = Post(kApi, "/v1/hosts", R"({"address":"::1"})");
  EXPECT_EQ(r.body, "{\"ID\":4,\"address\":\"::1\",\"port\":8090}\n");
  r = Post(kApi, "/v1/hosts", R"({"address":"127.0.0.9","port":1})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body.rfind("Failed to ping 127.0.0.9:1: ", 0), 0u) << r.body;

  // What the configurations say about hosts 1 to 4.
  std::string caddyfile = hub.Caddyfile();
  EXPECT_NE(caddyfile.find("route /127.0.0.1-8090* {\n\turi strip_prefix /127.0.0.1-8090\n\treverse_proxy 127.0.0.1:8090\n}\n"
                           "route /127.0.0.1-9090* {\n\turi strip_prefix /127.0.0.1-9090\n\treverse_proxy 127.0.0.1:9090\n}\n"
                           "route /localhost-8090* {\n\turi strip_prefix /localhost-8090\n\treverse_proxy localhost:8090\n}\n"
                           "route /--1-8090* {\n\turi strip_prefix /--1-8090\n\treverse_proxy [::1]:8090\n}\n"),
            std::string::npos)
      << caddyfile;
  EXPECT_NE(hub.PromConf().find("[::1]:8090"), std::string::npos) << hub.PromConf();
  EXPECT_EQ(Http(kCaddy, "GET", "/--1-8090/v1/ping").status, 204);
  EXPECT_EQ(Http(kCaddy, "GET", "/127.0.0.1-9090/v1/ping").status, 204);

  struct Bad {
    std::string body;
    std::string prefix;
  } bad[] = {
      {R"({"port":8090})", ""},
      {R"({"address":1})", ""},
      {R"(not json)", "request body has an error: "},
      {R"({"address":"h","port":-1})", ""},
      {R"({"address":"10.0.0.5\nroute /x* {"})", "Invalid host address "},
      {R"({"address":"10.0.0.5:80"})", "Invalid host address "},
  };
  for (const auto& b : bad) {
    r = Post(kApi, "/v1/hosts", b.body);
    EXPECT_EQ(r.status, 400) << b.body << " -> " << r.body;
    EXPECT_EQ(r.body.rfind(b.prefix, 0), 0u) << r.body;
    EXPECT_EQ(r.body.back(), '\n');
  }

  r = Http(kApi, "GET", "/v1/hosts/2");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"ID\":2,\"address\":\"127.0.0.1\",\"port\":9090}\n");
  for (const char* id : {"99", "0"}) {
    r = Http(kApi, "GET", std::string("/v1/hosts/") + id);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "");
  }
  for (const char* id : {"abc", "-1", "18446744073709551616"}) {
    EXPECT_EQ(Http(kApi, "GET", std::string("/v1/hosts/") + id).status, 400) << id;
    EXPECT_EQ(Http(kApi, "DELETE", std::string("/v1/hosts/") + id).status, 400) << id;
  }
  EXPECT_EQ(Http(kApi, "DELETE", "/v1/hosts/2").status, 204);
  EXPECT_EQ(Http(kApi, "DELETE", "/v1/hosts/2").status, 404);
  EXPECT_EQ(hub.Caddyfile().find("127.0.0.1-9090"), std::string::npos);
  EXPECT_EQ(hub.PromConf().find("127.0.0.1:9090"), std::string::npos);
  EXPECT_TRUE(Eventually([] { return Http(kCaddy, "GET", "/127.0.0.1-9090/v1/ping").status == 404; }));
  r = Http(kApi, "GET", "/v1/hosts");
  EXPECT_EQ(r.body, "[{\"ID\":1,\"address\":\"127.0.0.1\",\"port\":8090},{\"ID\":3,\"address\":\"localhost\",\"port\":8090},"
                    "{\"ID\":4,\"address\":\"::1\",\"port\":8090}]\n");

  // Package information, read on every request.
  r = Http(kApi, "GET", "/v1/package-info");
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(r.body.find("/etc/quanfeld/package_info.json"), std::string::npos) << r.body;
  std::ofstream("/etc/quanfeld/package_info.json") << R"({"pkgName":"x","version":"1"})";
  r = Http(kApi, "GET", "/v1/package-info");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"buildTime\":\"\",\"pkgName\":\"x\",\"version\":\"1\"}\n");
  std::ofstream("/etc/quanfeld/package_info.json") << R"({"pkgName":)";
  EXPECT_EQ(Http(kApi, "GET", "/v1/package-info").status, 500);

  // The ping comes first: a registered host whose agent is down fails at the ping.
  agent->Signal(SIGTERM);
  agent->Wait();
  r = Post(kApi, "/v1/hosts", R"({"address":"127.0.0.1"})");
  EXPECT_EQ(r.body.rfind("Failed to ping 127.0.0.1:8090: ", 0), 0u) << r.body;
  EXPECT_EQ(hub.Stop(), 0);
}

// Every operation of the manager, answering well and failing, read as a client generated from
// the manager's API document reads it.
TEST_F(CordhubApi, AnswersAgreeWithTheApiDocument) {
  TempDir logs;
  auto agent = Agent(8090, logs.path);
  Hub hub;
  ASSERT_TRUE(hub.Up()) << hub.proc->Out() << hub.proc->Err();
  DocumentedAnswers answers;
  answers.AskAll(kApi, {
      {"GET", "/hosts", "/hosts"},  // none yet
      {"GET", "/ping", "/ping"},
      {"GET", "/package-info", "/package-info"},
      {"POST", "/hosts", "/hosts", R"({"address":"127.0.0.1"})"},
      {"POST", "/hosts", "/hosts", R"({"address":"127.0.0.1"})"},
      {"POST", "/hosts", "/hosts", R"({"port":8090})"},
      {"POST", "/hosts", "/hosts", "["},
      {"GET", "/hosts", "/hosts"},
      {"GET", "/hosts/{ID}", "/hosts/1"},
      {"GET", "/hosts/{ID}", "/hosts/99"},
      {"GET", "/hosts/{ID}", "/hosts/x"},
      {"DELETE", "/hosts/{ID}", "/hosts/99"},
      {"DELETE", "/hosts/{ID}", "/hosts/x"},
      {"DELETE", "/hosts/{ID}", "/hosts/1"},
  });
  EXPECT_EQ(answers.statuses(), (std::set<int>{200, 201, 204, 400, 404, 500})) << "good and failing answers both";
  std::cout << answers.Check("cordhub");
}

TEST_F(CordhubApi, ConcurrentAdditionsOfOneHostStoreOneRecord) {
  TempDir logs;
  auto agent = Agent(8090, logs.path);
  Hub hub;
  ASSERT_TRUE(hub.Up());
  std::vector<std::thread> ts;
  std::mutex mu;
  std::vector<HttpResponse> answers;
  for (int i = 0; i < 6; i++)
    ts.emplace_back([&] {
      auto r = Post(kApi, "/v1/hosts", R"({"address":"127.0.0.1"})");
      std::lock_guard lock(mu);
      answers.push_back(r);
    });
  for (auto& t : ts) t.join();
  int created = 0;
  for (const auto& a : answers) {
    if (a.status == 201) created++;
    else EXPECT_EQ(a.body, "host already added\n");
  }
  EXPECT_EQ(created, 1);
  auto list = json::parse(Http(kApi, "GET", "/v1/hosts").body);
  EXPECT_EQ(list.size(), 1u);
  EXPECT_EQ(hub.Stop(), 0);
}

TEST_F(CordhubCell, AgentsThroughCaddyPrometheusAndGrafana) {
  EngineHost a, b;
  ASSERT_TRUE(a.started() && b.started()) << a.Err() << b.Err();
  Hub hub({"--prometheus.scrape-interval", "1"});
  ASSERT_TRUE(hub.Up()) << hub.proc->Out();
  auto ra = Post(kCaddy, "/v1/hosts", json{{"address", "127.0.0.1"}, {"port", a.port()}}.dump());
  auto rb = Post(kCaddy, "/v1/hosts", json{{"address", "127.0.0.2"}, {"port", b.port()}}.dump());
  ASSERT_EQ(ra.status, 201) << ra.body;
  ASSERT_EQ(rb.status, 201) << rb.body;
  std::string routeA = "/127.0.0.1-" + std::to_string(a.port()), routeB = "/127.0.0.2-" + std::to_string(b.port());
  auto listed = Http(kCaddy, "GET", "/v1/hosts");
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(json::parse(listed.body).size(), 2u) << listed.body;
  EXPECT_TRUE(Eventually([&] { return Http(kCaddy, "GET", routeA + "/v1/ping").status == 204; }));
  EXPECT_TRUE(Eventually([&] { return Http(kCaddy, "GET", routeB + "/v1/ping").status == 204; }));
  EXPECT_EQ(Http(kCaddy, "GET", "/prom/-/healthy").status, 200);
  EXPECT_EQ(Http(kCaddy, "GET", "/graf/api/health").status, 200);
  // Without TLS or logins Grafana lets anyone view, and its administrator keeps the default password.
  EXPECT_EQ(Http(kCaddy, "GET", "/graf/d/cord-cell").status, 200);
  EXPECT_EQ(Http(kGraf, "GET", "/api/user", "", {{"Authorization", "Basic YWRtaW46cXVhbmZlbGQtaG9pc3Q="}}).body,
            R"({"login":"admin"})");  // admin:quanfeld-hoist
  EXPECT_FALSE(fs::exists(hub.dir.path + "/data/grafana/admin-password"));

  std::set<std::string> up;
  auto healthy = [&](std::set<std::string> want) {
    auto r = Http(kCaddy, "GET", "/prom/api/v1/targets");
    if (r.status != 200) return false;
    up.clear();
    const json doc = json::parse(r.body);
    for (const auto& t : doc["data"]["activeTargets"])
      if (t["health"] == "up") up.insert(t["labels"]["job"].get<std::string>() + " " + t["labels"]["instance"].get<std::string>());
    return up == want;
  };
  std::string ia = "127.0.0.1:" + std::to_string(a.port()), ib = "127.0.0.2:" + std::to_string(b.port());
  std::set<std::string> both;
  for (const char* job : {"core", "wss", "tiering"}) both.insert({std::string(job) + " " + ia, std::string(job) + " " + ib});
  EXPECT_TRUE(Eventually([&] { return healthy(both); }, std::chrono::seconds(60)))
      << ::testing::PrintToString(up) << " want " << ::testing::PrintToString(both);

  auto prom_pid = ProcessesMentioning(hub.dir.path + "/data/prometheus/conf.yml");
  EXPECT_EQ(Http(kCaddy, "DELETE", "/v1/hosts/2").status, 204);
  std::set<std::string> one;
  for (const char* job : {"core", "wss", "tiering"}) one.insert(std::string(job) + " " + ia);
  EXPECT_TRUE(Eventually([&] { return healthy(one); }, std::chrono::seconds(60)));
  EXPECT_EQ(Http(kCaddy, "GET", routeB + "/v1/ping").status, 404);
  // The reload was a signal, not a restart.
  EXPECT_EQ(ProcessesMentioning(hub.dir.path + "/data/prometheus/conf.yml"), prom_pid);
  EXPECT_EQ(hub.Stop(), 0);
}

// The cell's Prometheus forwards what it scrapes to a store that takes remote writes (a second
// Debian Prometheus here, which lets in only the cell's user with its password); the password
// reaches neither the log nor conf.yml.
TEST_F(CordhubCell, SamplesOfAnAgentReachTheRemoteStore) {
  TempDir logs, store;
  constexpr int kStore = 9095;
  Ran hash = RunToEnd({"/usr/bin/caddy", "hash-password", "--plaintext", "s3cret-rw"});
  ASSERT_EQ(hash.status, 0) << hash.err;
  while (!hash.out.empty() && (hash.out.back() == '\n' || hash.out.back() == '\r')) hash.out.pop_back();
  const std::string web = store.Write("web.yml", "basic_auth_users:\n  cell-7: '" + hash.out + "'\n");
  Process receiver({"/usr/bin/prometheus", "--config.file", store.Write("prometheus.yml", "global: {}\n"),
                    "--storage.tsdb.path", store.path + "/data", "--web.listen-address",
                    "127.0.0.1:" + std::to_string(kStore), "--web.enable-remote-write-receiver",
                    "--web.config.file", web});
  ASSERT_TRUE(receiver.WaitPort(kStore, std::chrono::seconds(30))) << receiver.Err();
  const std::map<std::string, std::string> cell7{{"Authorization", "Basic Y2VsbC03OnMzY3JldC1ydw=="}};  // cell-7:s3cret-rw
  EXPECT_EQ(Http(kStore, "GET", "/api/v1/query?query=up").status, 401);
  EXPECT_EQ(Http(kStore, "GET", "/api/v1/query?query=up", "", {{"Authorization", "Basic Y2VsbC03Ondyb25n"}}).status,
            401);  // cell-7:wrong
  EXPECT_EQ(Http(kStore, "GET", "/api/v1/query?query=up", "", cell7).status, 200);
  auto agent = Agent(8090, logs.path);
  Hub hub({"--prometheus.scrape-interval", "1"}, {"CORDHUB_PROMETHEUS.REMOTE_WRITE_PASSWORD=s3cret-rw"},
          "prometheus:\n  remote-write-url: http://127.0.0.1:" + std::to_string(kStore) +
              "/api/v1/write\n  remote-write-username: cell-7\n");
  ASSERT_TRUE(hub.Up()) << hub.proc->Out();
  auto added = Post(kApi, "/v1/hosts", json{{"address", "127.0.0.1"}, {"port", 8090}}.dump());
  ASSERT_EQ(added.status, 201) << added.body;
  // A figure only the agent exports, labelled with the agent as Prometheus scraped it.
  std::string last;
  EXPECT_TRUE(Eventually(
      [&] {
        auto r = Http(kStore, "GET", "/api/v1/query?query=cpu_time_avg_seconds%7Bjob%3D%22core%22%7D", "", cell7);
        last = r.body;
        return r.status == 200 && r.body.find("\"instance\":\"127.0.0.1:8090\"") != std::string::npos;
      },
      std::chrono::seconds(90)))
      << last;
  std::string pw = ReadFile(hub.dir.path + "/data/prometheus/remote_write_password");
  EXPECT_EQ(pw, "s3cret-rw");
  EXPECT_EQ(fs::status(hub.dir.path + "/data/prometheus/remote_write_password").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(hub.Stop(), 0);
  EXPECT_EQ(hub.PromConf().find("s3cret-rw"), std::string::npos);
  EXPECT_EQ(hub.Log().find("s3cret-rw"), std::string::npos);
  EXPECT_EQ(ReadFile(hub.dir.path + "/log/prometheus.log").find("s3cret-rw"), std::string::npos);
  receiver.Signal(SIGTERM);
  EXPECT_EQ(receiver.Wait(std::chrono::seconds(30)), 0);
}

// The whole cell with TLS and logins everywhere: an agent that asks for a client certificate of
// the cell and a login, a manager with its own web configuration, and an entry point with TLS
// and a login. Everything works through the entry point and cordctl, and the password shows in
// no log, no generated file (but its own 0600 files) and no command line.
TEST_F(CordhubCell, SecuredCellWorksAndKeepsThePasswordToItself) {
  TempDir pki, logs;
  ASSERT_EQ(RunToEnd({SourceDir() + "/scripts/cell-pki.sh", pki.path}).status, 0);
  const std::string password = "s3cret-cell-pw";
  const std::string hash = BcryptHash(password);
  ASSERT_FALSE(hash.empty());
  const std::string web = pki.Write("web.yml", "tls_server_config:\n  cert_file: server.pem\n  key_file: server.key\n"
                                               "  client_auth_type: RequireAndVerifyClientCert\n  client_ca_file: ca.pem\n"
                                               "basic_auth_users:\n  cell: " + hash + "\n");
  Process agent({BinDir() + "/cordhost", "-p", "8090", "-l", logs.path, "-c", logs.path + "/none.yml",
                 "--web.config.file", web});
  ASSERT_TRUE(agent.WaitPort(8090)) << agent.Out();
  // The manager's own port needs the same client certificate: the entry point presents it.
  Hub hub({"--prometheus.scrape-interval", "1", "--web.config.file", web, "--agent.ca-file", pki.path + "/ca.pem",
           "--agent.cert-file", pki.path + "/client.pem", "--agent.key-file", pki.path + "/client.key",
           "--agent.username", "cell", "--caddy.login-user", "cell", "--caddy.login-hash", hash, "--caddy.cert-file",
           pki.path + "/server.pem", "--caddy.key-file", pki.path + "/server.key"},
          {"CORDHUB_AGENT.PASSWORD=" + password});
  auto curl = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = {"/usr/bin/curl", "-sS", "--max-time", "10", "--cacert", pki.path + "/ca.pem", "-w", "\n%{http_code}"};
    argv.insert(argv.end(), args.begin(), args.end());
    Ran r = RunToEnd(argv);
    auto nl = r.out.rfind('\n');
    return std::pair<std::string, std::string>{r.out.substr(nl + 1), r.out.substr(0, nl)};
  };
  const std::string entry = "https://localhost:8080";
  const std::string login = "cell:" + password;
  ASSERT_TRUE(Eventually([&] { return curl({"-u", login, entry + "/v1/ping"}).first == "204"; }, std::chrono::seconds(40)))
      << hub.proc->Out();
  EXPECT_TRUE(Eventually([&] { return curl({"-u", login, entry + "/prom/-/ready"}).first == "200"; }));
  // The entry point asks everyone for the login, and plain HTTP reaches nothing.
  EXPECT_EQ(curl({entry + "/v1/hosts"}).first, "401");
  EXPECT_EQ(curl({"-u", "cell:wrong", entry + "/v1/hosts"}).first, "401");
  EXPECT_EQ(curl({entry + "/index.html"}).first, "401");
  EXPECT_NE(Http(kApi, "GET", "/v1/ping").status, 204);

  // The manager pings the agent over TLS with the cell's certificate and login.
  auto added = curl({"-u", login, "-H", "Content-Type: application/json", "-d", R"({"address":"127.0.0.1","port":8090})",
                     entry + "/v1/hosts"});
  ASSERT_EQ(added.first, "201") << added.second << hub.Log();
  EXPECT_TRUE(Eventually([&] { return curl({"-u", login, entry + "/127.0.0.1-8090/v1/ping"}).first == "204"; }));
  auto docs = curl({"-u", login, entry + "/127.0.0.1-8090/docs"});
  EXPECT_EQ(docs.first, "200") << docs.second;

  std::set<std::string> up, want = {"core", "wss", "tiering"};
  std::string last;
  EXPECT_TRUE(Eventually(
      [&] {
        auto r = curl({"-u", login, entry + "/prom/api/v1/targets"});
        last = r.second;
        if (r.first != "200") return false;
        up.clear();
        const json doc = json::parse(r.second);
        for (const auto& t : doc["data"]["activeTargets"])
          if (t["health"] == "up" && t["scrapeUrl"].get<std::string>().starts_with("https://127.0.0.1:8090/"))
            up.insert(t["labels"]["job"].get<std::string>());
        return up == want;
      },
      std::chrono::seconds(60)))
      << last << ::testing::PrintToString(up);
  // The cell's Prometheus is on loopback only.
  EXPECT_FALSE(ProcessesMentioning("127.0.0.1:8091").empty());

  // cordctl finds the agent's TLS through its configuration and takes the password from the
  // environment.
  TempDir ctl;
  std::ofstream("/etc/quanfeld/cordhost.yml")
      << "port: 8090\nlog-dir: " << ctl.path << "/\nweb.config.file: " << web << "\ncordctl:\n  ca-file: " << pki.path
      << "/ca.pem\n  cert-file: " << pki.path << "/client.pem\n  key-file: " << pki.path
      << "/client.key\n  username: cell\n";
  Ran meminfo = RunToEnd({BinDir() + "/cordctl", "show-meminfo"}, {"CORDCTL_PASSWORD=" + password});
  EXPECT_EQ(meminfo.status, 0) << meminfo.out << meminfo.err;
  EXPECT_NE(meminfo.out.find("NUMA"), std::string::npos) << meminfo.out;
  Ran wrong = RunToEnd({BinDir() + "/cordctl", "show-meminfo"}, {"CORDCTL_PASSWORD=nope"});
  EXPECT_NE(wrong.status, 0);

  // Nowhere in the clear but its own 0600 files.
  for (auto [file, secret_ok] : std::vector<std::pair<std::string, bool>>{
           {hub.dir.path + "/data/prometheus/conf.yml", false},
           {hub.dir.path + "/data/caddy/Caddyfile", false},
           {hub.dir.path + "/data/prometheus/agent_password", true},
       }) {
    EXPECT_EQ(ReadFile(file).find(password) != std::string::npos, secret_ok) << file;
  }
  EXPECT_EQ(fs::status(hub.dir.path + "/data/caddy/agent_login").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(hub.dir.path + "/data/prometheus/agent_password").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(ProcessesMentioning(password).empty());
  EXPECT_EQ(hub.Stop(), 0);
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0);
  for (const std::string& log : {hub.Log(), ReadFile(hub.dir.path + "/log/prometheus.log"),
                                 ReadFile(hub.dir.path + "/log/caddy.log"), ReadFile(logs.path + "/cordhost.log"),
                                 ReadFile(ctl.path + "/cordctl.log")}) {
    EXPECT_EQ(log.find(password), std::string::npos) << log.substr(0, 2000);
  }
}

// A cell whose entry point alone asks for a login: nothing behind it answers on another address
// or without a login, Grafana signs in whom the entry point let in, and its administrator
// password is made for the cell, kept private and kept from one start to the next. With a login
// of its own the manager listens on every address again.
TEST_F(CordhubCell, LoginAtTheEntryPointShutsTheSideDoors) {
  // A local address that is not loopback, as the management host's own network address is.
  const std::string other = "10.9.0.1";
  ASSERT_EQ(RunToEnd({"/usr/sbin/ip", "addr", "replace", other + "/32", "dev", "lo"}).status, 0);
  const std::string hash = BcryptHash("s3cret");
  ASSERT_FALSE(hash.empty());
  const std::map<std::string, std::string> login{{"Authorization", "Basic Y2VsbDpzM2NyZXQ="}};  // cell:s3cret
  const std::vector<std::string> flags{"--caddy.login-user", "cell", "--caddy.login-hash", hash};
  Hub hub(flags);
  ASSERT_TRUE(hub.proc->WaitPort(kApi, std::chrono::seconds(20))) << hub.proc->Out();
  ASSERT_TRUE(Eventually([&] { return Http(kCaddy, "GET", "/v1/ping", "", login).status == 204; })) << hub.proc->Out();
  ASSERT_TRUE(Eventually([&] { return Http(kGraf, "GET", "/api/health").status == 200; })) << hub.proc->Out();
  EXPECT_EQ(Http(kCaddy, "GET", "/v1/ping").status, 401);

  // The manager's port: on loopback for the entry point, not on the host's other address.
  EXPECT_NE(hub.Log().find("The manager's API listens on loopback only: the entry point asks for a login and the "
                           "manager has none of its own\n"),
            std::string::npos)
      << hub.Log();
  EXPECT_EQ(Http(kApi, "GET", "/v1/ping").status, 204);
  EXPECT_EQ(HttpAt(other, kApi, "GET", "/v1/ping").status, 0) << "the manager's port answers on " << other;

  // Grafana: on loopback only, nobody let in anonymously; through the entry point as the
  // login's user, whatever user a client names itself.
  EXPECT_EQ(HttpAt(other, kGraf, "GET", "/api/health").status, 0);
  EXPECT_EQ(Http(kGraf, "GET", "/d/cord-cell").status, 401);
  EXPECT_EQ(Http(kGraf, "GET", "/api/user").status, 401);
  EXPECT_EQ(Http(kCaddy, "GET", "/graf/d/cord-cell").status, 401);
  EXPECT_EQ(Http(kCaddy, "GET", "/graf/d/cord-cell", "", {{"X-WEBAUTH-USER", "admin"}}).status, 401);
  EXPECT_EQ(Http(kCaddy, "GET", "/graf/d/cord-cell", "", login).status, 200);
  auto me = Http(kCaddy, "GET", "/graf/api/user", "", login);
  EXPECT_EQ(me.status, 200);
  EXPECT_EQ(me.body, R"({"login":"cell"})");
  auto forged = login;
  forged["X-WEBAUTH-USER"] = "admin";
  EXPECT_EQ(Http(kCaddy, "GET", "/graf/api/user", "", forged).body, R"({"login":"cell"})");

  // The administrator password: made for this cell, owner-only, and the one Grafana takes.
  const std::string pwFile = hub.dir.path + "/data/grafana/admin-password";
  const auto owner = fs::perms::owner_read | fs::perms::owner_write;
  std::string pw = ReadFile(pwFile);
  ASSERT_EQ(pw.size(), 33u) << pw;
  pw.pop_back();
  EXPECT_EQ(fs::status(pwFile).permissions() & fs::perms::all, owner);
  const std::string admin = "Basic " + Base64("admin:" + pw);
  EXPECT_EQ(Http(kGraf, "GET", "/api/user", "", {{"Authorization", admin}}).body, R"({"login":"admin"})");
  EXPECT_EQ(Http(kGraf, "GET", "/api/user", "", {{"Authorization", "Basic YWRtaW46cXVhbmZlbGQtaG9pc3Q="}}).status,
            401);  // admin:quanfeld-hoist
  EXPECT_NE(hub.Log().find("Generated a Grafana administrator password; it is in " + pwFile + "\n"), std::string::npos);
  for (const char* f : {"/data/caddy/Caddyfile", "/data/grafana/conf/main.ini"}) {
    EXPECT_EQ(fs::status(hub.dir.path + f).permissions() & fs::perms::all, owner) << f;
  }
  EXPECT_EQ(hub.Stop(), 0);

  // The next start keeps the password and makes its file private again.
  fs::permissions(pwFile, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  hub.Start(flags);
  ASSERT_TRUE(hub.proc->WaitPort(kApi, std::chrono::seconds(20))) << hub.proc->Out();
  ASSERT_TRUE(Eventually([&] { return Http(kGraf, "GET", "/api/health").status == 200; }));
  EXPECT_EQ(ReadFile(pwFile), pw + "\n");
  EXPECT_EQ(fs::status(pwFile).permissions() & fs::perms::all, owner);
  EXPECT_EQ(Http(kGraf, "GET", "/api/user", "", {{"Authorization", admin}}).status, 200);
  EXPECT_NE(hub.Log().find("The Grafana administrator password is in " + pwFile + "\n"), std::string::npos);
  EXPECT_EQ(hub.Stop(), 0);

  // The manager with a login of its own: every address, asking for that login.
  const std::string web = hub.dir.Write("web.yml", "basic_auth_users:\n  cell: " + hash + "\n");
  std::vector<std::string> own = flags;
  own.insert(own.end(), {"--web.config.file", web});
  hub.Start(own);
  ASSERT_TRUE(hub.proc->WaitPort(kApi, std::chrono::seconds(20))) << hub.proc->Out();
  EXPECT_TRUE(Eventually([&] { return Http(kCaddy, "GET", "/v1/ping", "", login).status == 204; }));
  EXPECT_EQ(HttpAt(other, kApi, "GET", "/v1/ping").status, 401);
  EXPECT_EQ(HttpAt(other, kApi, "GET", "/v1/ping", login).status, 204);
  EXPECT_NE(hub.Log().find("The manager's API listens on every address behind its own login\n"), std::string::npos);
  EXPECT_EQ(hub.Stop(), 0);

  for (const std::string& log : {hub.Log(), ReadFile(hub.dir.path + "/log/caddy.log")}) {
    EXPECT_EQ(log.find(pw), std::string::npos);
  }
}

// Prometheus, Caddy (its run and its reloads) and Grafana start with /dev/null and their output
// pipe, and with nothing else of the manager: not its clients' connections, its listener, its
// log or its database. Starts at launch, reloads and restarts all happen while the manager holds
// open connections.
TEST_F(CordhubCell, ProgramsGetOnlyTheirStandardDescriptors) {
  TempDir logs;
  auto agent = Agent(8090, logs.path);
  Hub hub(Hub::ReportFds{});
  ASSERT_TRUE(hub.Up()) << hub.proc->Out();
  auto held = HoldConnections(kApi);
  // What a leak would hand on is there to hand on: the log, the database, the listener and the
  // connections.
  const std::vector<std::string> files = {hub.dir.path + "/log/cordhub.log", "/var/lib/quanfeld/cell.db"};
  EXPECT_TRUE(Eventually([&] { return Holds(hub.proc->pid(), held.size(), files); }))
      << ::testing::PrintToString(OpenFds(hub.proc->pid()));
  // A host added reloads Caddy (a run of its program) and Prometheus.
  ASSERT_EQ(Post(kApi, "/v1/hosts", R"({"address":"127.0.0.1"})").status, 201);
  // Supervised programs that end are started again.
  const auto programs = hub.install().Programs();
  const std::string prometheus = programs.at("/usr/bin/prometheus"), caddy = programs.at("/usr/bin/caddy"),
                    grafana = programs.at(CORD_GRAFANA_STUB);
  for (const auto& at : {prometheus, grafana}) {
    auto pids = ProcessesMentioning(at);
    ASSERT_EQ(pids.size(), 1u) << at;
    ::kill(pids[0], SIGKILL);
  }
  EXPECT_TRUE(Eventually([&] { return FdListsOf(prometheus).size() >= 2 && FdListsOf(grafana).size() >= 2; }));
  ASSERT_TRUE(hub.Up()) << hub.proc->Out();
  // Prometheus and Grafana: a start and a restart; Caddy: its run and a reload.
  const std::map<std::string, size_t> least = {{prometheus, 2}, {grafana, 2}, {caddy, 2}};
  for (const auto& [at, n] : least) {
    auto runs = FdListsOf(at);
    EXPECT_GE(runs.size(), n) << at;
    for (const auto& fds : runs) {
      EXPECT_EQ(Beyond012(fds), std::vector<std::string>{}) << at;
      EXPECT_EQ(fds.count(0) ? fds.at(0) : "", "/dev/null") << at;
    }
  }
  EXPECT_EQ(hub.Stop(), 0);
}

// Every descriptor the manager holds is close-on-exec, so no way of starting a program (its own
// or a library's) hands one on.
TEST_F(CordhubCell, EveryDescriptorOfTheManagerIsCloseOnExec) {
  TempDir logs;
  auto agent = Agent(8090, logs.path);
  Hub hub;
  ASSERT_TRUE(hub.Up()) << hub.proc->Out();
  auto held = HoldConnections(kApi);
  ASSERT_EQ(Post(kApi, "/v1/hosts", R"({"address":"127.0.0.1"})").status, 201);
  EXPECT_TRUE(Eventually([&] { return Holds(hub.proc->pid(), held.size(), {"/var/lib/quanfeld/cell.db"}); }))
      << ::testing::PrintToString(OpenFds(hub.proc->pid()));
  EXPECT_EQ(NotCloseOnExec(hub.proc->pid()), std::vector<std::string>{});
  EXPECT_EQ(hub.Stop(), 0);
}

TEST_F(CordhubLifecycle, RestartKeepsRegistrySequenceAndConfigurations) {
  TempDir logs;
  auto agent = Agent(8090, logs.path);
  Hub hub;
  ASSERT_TRUE(hub.Up());
  for (const char* body : {R"({"address":"127.0.0.1"})", R"({"address":"127.0.0.2"})", R"({"address":"127.0.0.3"})"})
    ASSERT_EQ(Post(kApi, "/v1/hosts", body).status, 201);
  ASSERT_EQ(Http(kApi, "DELETE", "/v1/hosts/3").status, 204);
  std::string hosts = Http(kApi, "GET", "/v1/hosts").body, caddyfile = hub.Caddyfile(), conf = hub.PromConf();

  EXPECT_EQ(hub.Stop(), 0);
  std::string log = hub.Log();
  auto g = log.find("Stopped Grafana"), p = log.find("Stopped Prometheus"), c = log.find("Stopped Caddy"),
       d = log.find("Closed database /var/lib/quanfeld/cell.db");
  ASSERT_NE(g, std::string::npos) << log;
  EXPECT_TRUE(g < p && p < c && c < d && d != std::string::npos) << log;
  EXPECT_TRUE(ProcessesMentioning(hub.dir.path).empty());

  hub.Start();
  ASSERT_TRUE(hub.Up());
  EXPECT_EQ(Http(kApi, "GET", "/v1/hosts").body, hosts);
  EXPECT_EQ(hub.Caddyfile(), caddyfile);
  EXPECT_EQ(hub.PromConf(), conf);
  auto r = Post(kApi, "/v1/hosts", R"({"address":"127.0.0.3"})");
  EXPECT_EQ(r.body, "{\"ID\":4,\"address\":\"127.0.0.3\",\"port\":8090}\n");
  EXPECT_EQ(hub.Stop(), 0);
}

TEST_F(CordhubLifecycle, KilledInABurstLosesNoAnsweredChange) {
  TempDir logs;
  auto agent = Agent(8090, logs.path);
  Hub hub;
  ASSERT_TRUE(hub.Up());
  std::mutex mu;
  std::map<uint64_t, std::string> answered;  // ID -> address, of additions answered 201
  std::set<uint64_t> deleted;
  std::atomic<bool> stop{false};
  std::vector<std::thread> ts;
  for (int t = 0; t < 3; t++)
    ts.emplace_back([&, t] {
      for (int i = 0; !stop; i++) {
        std::string address = "127.0." + std::to_string(t) + "." + std::to_string(i % 250 + 1);
        auto r = Post(kApi, "/v1/hosts", json{{"address", address}}.dump());
        if (r.status != 201) continue;
        uint64_t id = json::parse(r.body)["ID"];
        {
          std::lock_guard lock(mu);
          answered[id] = address;
        }
        if (i % 3 == 0 && Http(kApi, "DELETE", "/v1/hosts/" + std::to_string(id)).status == 204) {
          std::lock_guard lock(mu);
          deleted.insert(id);
        }
      }
    });
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return answered.size() >= 20;
  }, std::chrono::seconds(120)));
  hub.proc->Signal(SIGKILL);
  hub.proc->Wait();
  stop = true;
  for (auto& t : ts) t.join();
  // The supervised children die with the manager.
  EXPECT_TRUE(Eventually([&] { return ProcessesMentioning(hub.dir.path).empty(); }, std::chrono::seconds(10)));

  hub.Start();
  ASSERT_TRUE(hub.Up()) << hub.proc->Out();
  std::map<uint64_t, std::string> stored;
  uint64_t max_id = 0;
  for (const auto& h : json::parse(Http(kApi, "GET", "/v1/hosts").body)) {
    stored[h["ID"]] = h["address"];
    max_id = std::max<uint64_t>(max_id, h["ID"]);
  }
  for (const auto& [id, address] : answered) {
    max_id = std::max(max_id, id);
    if (deleted.count(id)) {
      EXPECT_EQ(stored.count(id), 0u) << id;
    } else {
      EXPECT_EQ(stored[id], address) << id;
    }
  }
  auto r = Post(kApi, "/v1/hosts", R"({"address":"127.0.9.9"})");
  ASSERT_EQ(r.status, 201);
  EXPECT_GT(json::parse(r.body)["ID"].get<uint64_t>(), max_id);
  EXPECT_EQ(hub.Stop(), 0);
}

TEST_F(CordhubLifecycle, TakenPortStopsTheManagerWithTheOperatorMessage) {
  for (int taken : {kCaddy, kProm}) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(taken);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::listen(fd, 8);
    Hub hub;
    int status = hub.proc->Wait(std::chrono::seconds(60));
    ::close(fd);
    EXPECT_EQ(status, 0) << taken;
    std::string log = hub.Log();
    EXPECT_NE(log.find(" port is in use. Please modify /etc/quanfeld/cordhub.yml, and restart the service with "
                       "'systemctl daemon-reload && systemctl restart cordhub'."),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Stopped Grafana"), std::string::npos) << log;
    EXPECT_NE(log.find("Closed database"), std::string::npos) << log;
    EXPECT_TRUE(Eventually([&] { return ProcessesMentioning(hub.dir.path).empty(); }, std::chrono::seconds(10)));
  }
}

TEST_F(CordhubLifecycle, SecondManagerWaitsAndDamagedRecordsAreReported) {
  TempDir logs;
  auto agent = Agent(8090, logs.path);
  Hub first;
  ASSERT_TRUE(first.Up());
  ASSERT_EQ(Post(kApi, "/v1/hosts", R"({"address":"127.0.0.1"})").status, 201);
  Hub second({"-p", "9081", "--caddy.port", "9080", "--prometheus.port", "9091", "--grafana.port", "9092"});
  EXPECT_TRUE(Eventually([&] { return second.Log().find("Waiting for another process") != std::string::npos; }));
  EXPECT_FALSE(second.proc->WaitPort(9081, std::chrono::milliseconds(500)));
  EXPECT_EQ(first.Stop(), 0);
  ASSERT_TRUE(second.Up(9081, 9080)) << second.Log();
  EXPECT_EQ(Http(9081, "GET", "/v1/hosts").body, "[{\"ID\":1,\"address\":\"127.0.0.1\",\"port\":8090}]\n");
  EXPECT_EQ(second.Stop(), 0);

  // A record damaged on disk: listed as an error, skipped at start, and removable.
  {
    auto db = registry::DB::Open("/var/lib/quanfeld/cell.db");
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->Update([](registry::Txn& tx) -> Result<void> {
      auto b = tx.GetBucket("ComputeHosts");
      if (!b) return Fail(b.error());
      return b->Put("7", "{\"ID\":\"seven\"");
    }));
  }
  first.Start();
  ASSERT_TRUE(first.Up()) << first.Log();
  auto r = Http(kApi, "GET", "/v1/hosts");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body.rfind("Failed to decode compute host record", 0), 0u) << r.body;
  EXPECT_EQ(Http(kApi, "GET", "/v1/hosts/7").status, 500);
  EXPECT_EQ(Http(kApi, "GET", "/v1/hosts/1").status, 200);
  EXPECT_EQ(Http(kApi, "DELETE", "/v1/hosts/7").status, 204);
  EXPECT_EQ(Http(kApi, "GET", "/v1/hosts").status, 200);
  EXPECT_EQ(first.Stop(), 0);
}

// Full disks, each in a tmpfs of its own size over the fixed place.
class CordhubFullDisk : public Cell {
 protected:
  // Remounted small; set back at the end, or later tests would find it full.
  static void Shrink(const char* dir, const char* size) {
    ASSERT_EQ(::mount("tmpfs", dir, nullptr, MS_REMOUNT, (std::string("mode=0755,size=") + size).c_str()), 0)
        << dir << ": " << std::strerror(errno);
  }
  void TearDown() override {
    for (const char* d : {"/var/lib/quanfeld", "/var/log/quanfeld"}) {
      fs::remove(std::string(d) + "/filler");
      ::mount("tmpfs", d, nullptr, MS_REMOUNT, "mode=0755,size=50%");
    }
  }
  // Fills the file system of dir to the last byte; removing dir/filler makes room again.
  static void FillUp(const std::string& dir) {
    int fd = ::open((dir + "/filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    std::string block(4096, 'f');
    for (size_t n = block.size(); n > 0; n /= 2) {
      while (::write(fd, block.data(), n) == static_cast<ssize_t>(n)) {
      }
    }
    EXPECT_EQ(errno, ENOSPC);
    ::close(fd);
  }
};

// With the log partition full both servers answer every request in time and the lines are
// lost, not queued without end; once there is room the first line that goes in says how many
// were lost, once.
TEST_F(CordhubFullDisk, FullLogPartitionStopsNoServer) {
  Shrink("/var/log/quanfeld", "2m");
  auto agent = Agent(8090, "/var/log/quanfeld");
  Hub hub({"-l", "/var/log/quanfeld"});
  ASSERT_TRUE(hub.Up()) << hub.proc->Out() << hub.proc->Err();
  FillUp("/var/log/quanfeld");

  // Agents' and the manager's own requests, each logged, the failed additions at length.
  for (int i = 0; i < 300; i++) {
    ASSERT_EQ(Http(8090, "GET", "/v1/ping").status, 204) << i;
    if (i % 10 == 0) {
      ASSERT_EQ(Http(8090, "GET", "/v1/core/metrics").status, 200) << i;
    }
    ASSERT_EQ(Http(kApi, "GET", "/v1/hosts").status, 200) << i;
    ASSERT_EQ(Http(kCaddy, "GET", "/v1/ping").status, 204) << i;
    if (i % 50 == 0) {
      ASSERT_EQ(Post(kApi, "/v1/hosts", R"({"address":"127.0.0.9","port":1})").status, 500) << i;
    }
  }
  // An addition still changes the registry, Prometheus and Caddy: only the logs are full.
  auto added = Post(kApi, "/v1/hosts", R"({"address":"127.0.0.1"})");
  ASSERT_EQ(added.status, 201) << added.body;
  EXPECT_TRUE(Eventually([&] { return Http(kCaddy, "GET", "/127.0.0.1-8090/v1/ping").status == 204; }));
  const std::string full_hub = ReadFile("/var/log/quanfeld/cordhub.log"),
                    full_agent = ReadFile("/var/log/quanfeld/cordhost.log");

  fs::remove("/var/log/quanfeld/filler");
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(Http(8090, "GET", "/v1/ping").status, 204);
    EXPECT_EQ(Http(kApi, "GET", "/v1/ping").status, 204);
  }
  const std::regex notice(
      "\\n\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d (\\d+) log lines from \\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d "
      "on could not be written to this log: no space left on device\\n");
  for (const auto& [name, full] : {std::pair{std::string("cordhub.log"), full_hub},
                                   std::pair{std::string("cordhost.log"), full_agent}}) {
    SCOPED_TRACE(name);
    std::string log;
    auto said = [&] { return log.find("could not be written"); };
    ASSERT_TRUE(Eventually([&] {
      log = ReadFile("/var/log/quanfeld/" + name);
      return said() != std::string::npos && log.find("/v1/ping", said()) != std::string::npos;
    })) << log.substr(log.size() > 2000 ? log.size() - 2000 : 0);
    // What was written stays as it was (the last page of the file may have taken a few more
    // lines), and the gap is said once, on a line of its own, after it.
    EXPECT_EQ(full.find("could not be written"), std::string::npos);
    ASSERT_EQ(log.compare(0, full.size(), full), 0);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(log, m, notice)) << log.substr(said() > 1000 ? said() - 1000 : 0, 2000);
    EXPECT_GE(static_cast<size_t>(m.position(0)) + 1, full.size());
    EXPECT_GE(std::stoull(m[1]), 200u);
    EXPECT_EQ(log.find("could not be written", said() + 1), std::string::npos);
  }
  EXPECT_EQ(hub.Stop(), 0);
}

// With the data partition full an addition fails with the system's word for it, and the
// registry, the Prometheus and the Caddy configuration are as they were, with no temporary
// files left; with room again the same addition goes through.
TEST_F(CordhubFullDisk, FullDataPartitionFailsAnAdditionCleanly) {
  TempDir logs;
  auto a = Agent(8090, logs.path);
  auto b = Agent(9090, logs.path + "/b");
  Shrink("/var/lib/quanfeld", "4m");
  Hub hub({"-d", "/var/lib/quanfeld/data"});
  ASSERT_TRUE(hub.Up()) << hub.proc->Out() << hub.proc->Err();
  ASSERT_EQ(Post(kApi, "/v1/hosts", R"({"address":"127.0.0.1"})").status, 201);
  auto caddyfile = [] { return ReadFile("/var/lib/quanfeld/data/caddy/Caddyfile"); };
  auto promconf = [] { return ReadFile("/var/lib/quanfeld/data/prometheus/conf.yml"); };
  auto entries = [] {
    std::set<std::string> out;
    for (const char* d : {"/var/lib/quanfeld", "/var/lib/quanfeld/data/caddy", "/var/lib/quanfeld/data/prometheus"})
      for (const auto& e : fs::directory_iterator(d)) out.insert(e.path().string());
    return out;
  };
  const std::string hosts = Http(kApi, "GET", "/v1/hosts").body, caddy = caddyfile(), prom = promconf();
  const auto files = entries();
  FillUp("/var/lib/quanfeld");

  for (int i = 0; i < 3; i++) {
    auto r = Post(kApi, "/v1/hosts", R"({"address":"127.0.0.1","port":9090})");
    EXPECT_EQ(r.status, 500) << r.body;
    EXPECT_NE(r.body.find("no space left on device"), std::string::npos) << r.body;
    EXPECT_EQ(Http(kApi, "GET", "/v1/hosts").body, hosts);
    EXPECT_EQ(caddyfile(), caddy);
    EXPECT_EQ(promconf(), prom);
    auto now = entries();
    now.erase("/var/lib/quanfeld/filler");
    EXPECT_EQ(now, files);
    // Still serving, and the host it has still routed.
    EXPECT_EQ(Http(kCaddy, "GET", "/127.0.0.1-8090/v1/ping").status, 204);
  }

  fs::remove("/var/lib/quanfeld/filler");
  auto r = Post(kApi, "/v1/hosts", R"({"address":"127.0.0.1","port":9090})");
  EXPECT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(r.body, "{\"ID\":2,\"address\":\"127.0.0.1\",\"port\":9090}\n");
  EXPECT_NE(promconf().find("127.0.0.1:9090"), std::string::npos);
  EXPECT_TRUE(Eventually([&] { return Http(kCaddy, "GET", "/127.0.0.1-9090/v1/ping").status == 204; }));
  EXPECT_EQ(hub.Stop(), 0);
}

}  // namespace
}  // namespace cord::test
