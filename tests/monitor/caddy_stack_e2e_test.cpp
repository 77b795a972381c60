// The real Caddy run by the manager's instance in front of a stand-in manager, the real
// Prometheus, the Grafana stand-in and a running agent; routes added and deleted by reloads.
// Caddy's admin endpoint is one per network namespace, so the test runs in private namespaces.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "cordhub/caddy/instance.h"
#include "cordhub/grafana/instance.h"
#include "cordhub/prometheus/instance.h"
#include "lib/proc/proc.h"
#include "tests/support/support.h"

namespace cord::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Initialised before main runs, so it is settled before a fixture picks a port or starts a thread;
// SetUp turns a false result into a test failure.
const bool kPrivateNet = InCellNamespace();

// The manager's own API: answers every request with its name.
class StandInManager {
 public:
  StandInManager() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    port_ = FreePort();
    a.sin_port = htons(static_cast<uint16_t>(port_));
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    // Started last, once the socket listens: the thread reads fd_ without a lock, and nothing
    // changes fd_ while it runs.
    th_ = std::thread([this] {
      // Connections are served one after another, so a client that connects and sends nothing
      // holds up those behind it.
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        // A failed accept is the way out of the loop; the destructor brings one about.
        if (c < 0) return;
        char buf[8192];
        (void)!::read(c, buf, sizeof buf);
        // The length is that of "manager", 7 bytes. One response per connection, hence
        // "Connection: close": a proxy must not keep the connection for its next request.
        const std::string r = "HTTP/1.1 200 OK\r\nContent-Length: 7\r\nConnection: close\r\n\r\nmanager";
        (void)!::write(c, r.data(), r.size());
        ::close(c);
      }
    });
  }
  // The shutdown wakes the thread blocked in accept, which then returns. The descriptor is closed
  // only after the join, so the thread can't accept on a number that has been reused.
  ~StandInManager() {
    ::shutdown(fd_, SHUT_RDWR);
    th_.join();
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1, port_ = 0;
  std::thread th_;
};

// Polls f every 100 ms. The limit is checked between calls only, so a slow f can overrun it, and f
// is not tried again once the time is up.
template <class F>
bool Eventually(F f, std::chrono::seconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

class CaddyStack : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kPrivateNet);
    // Caddy keeps its state under these; not under /root.
    for (const char* v : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME"}) ::setenv(v, (tmp_.path + "/home").c_str(), 1);
    fs::create_directories(tmp_.path + "/home");
    fs::create_directories(tmp_.path + "/opt/grafana/bin");
    // Caddy and Prometheus sit directly in the install directory the tests pass, while Grafana is
    // given its own, with the binary under bin.
    fs::create_symlink("/usr/bin/caddy", tmp_.path + "/opt/caddy");
    fs::create_symlink("/usr/bin/prometheus", tmp_.path + "/opt/prometheus");
    fs::create_symlink(CORD_BINARY_DIR "/tools/grafana-stub/bin/grafana", tmp_.path + "/opt/grafana/bin/grafana");
    opts_.stop_grace = 10s;
    // Counts the request to stop instead of signalling, which would hit the test process itself.
    opts_.signal_self = [this]() -> Result<void> {
      self_signals_++;
      return {};
    };
  }
  // Each caller names its own data directory, so two instances can exist side by side; both have
  // the same three upstreams and differ in data, hosts and listening port.
  Result<std::unique_ptr<caddy::Instance>> StartCaddy(const std::string& data, std::vector<hub::ComputeHost> hosts,
                                                      int port) {
    return caddy::Instance::New(tmp_.path + "/opt", tmp_.path + "/" + data, tmp_.path, static_cast<uint32_t>(mgr_.port()),
                                static_cast<uint32_t>(port), static_cast<uint32_t>(prom_port_),
                                static_cast<uint32_t>(graf_port_), std::move(hosts), opts_);
  }
  // caddy adapt and validate accept the file as written.
  void ExpectValid(const std::string& cfg) {
    for (const char* cmd : {"adapt", "validate"}) {
      proc::Options o;
      o.timeout = 60s;
      auto r = proc::Run({"/usr/bin/caddy", cmd, "--config", cfg}, o);
      // Separates a command that could not be run from one that ran and rejected the file. The
      // assertion leaves this helper only; the calling test goes on.
      ASSERT_TRUE(r);
      EXPECT_TRUE(r->Success()) << cmd << ": " << r->err << ReadFile(cfg);
    }
  }

  TempDir tmp_;
  StandInManager mgr_;
  int port_ = FreePort(), prom_port_ = FreePort(), graf_port_ = FreePort();
  monitor::Options opts_;
  // Atomic, as the callback may run on another thread than the one polling the count.
  std::atomic<int> self_signals_{0};
};

TEST_F(CaddyStack, RoutesToManagerPrometheusGrafanaAndAgents) {
  const int agent_port = FreePort();
  Process agent({BinDir() + "/cordhost", "-p", std::to_string(agent_port), "-l", tmp_.path, "-c",
                 tmp_.path + "/none.yml"});
  ASSERT_TRUE(agent.WaitPort(agent_port)) << agent.Err();
  auto prom = prometheus::Instance::New(tmp_.path + "/opt", tmp_.path + "/prometheus", tmp_.path + "/prometheus.log",
                                        static_cast<uint32_t>(prom_port_), 30, 30, 20, {}, opts_);
  ASSERT_TRUE(prom);
  auto graf = grafana::Instance::New(tmp_.path + "/opt/grafana", tmp_.path + "/grafana", tmp_.path,
                                     static_cast<uint32_t>(graf_port_), static_cast<uint32_t>(prom_port_),
                                     static_cast<uint32_t>(port_), "x", opts_);
  ASSERT_TRUE(graf);
  // Starts without hosts, so the agent is reachable only through the routes added below.
  auto cadd = StartCaddy("caddy", {}, port_);
  ASSERT_TRUE(cadd) << cadd.error().Long();
  auto& c = **cadd;
  ExpectValid(c.ConfigPath());

  auto get = [&](const std::string& path) { return Http(port_, "GET", path); };
  ASSERT_TRUE(Eventually([&] { return get("/v1/anything").body == "manager"; }, 30s));
  EXPECT_TRUE(Eventually([&] { return get("/prom/-/healthy").status == 200; }, 60s));
  EXPECT_TRUE(Eventually([&] { return get("/graf/api/health").body.find("\"database\":\"ok\"") != std::string::npos; },
                         30s));

  const std::string ping = "/127.0.0.1-" + std::to_string(agent_port) + "/v1/ping";
  // With no route for the agent the request falls through to the manager. The agent itself answers
  // a ping with 204, which tells the two apart.
  EXPECT_EQ(get(ping).body, "manager");
  ASSERT_TRUE(c.AddTargetProxy({1, "127.0.0.1", static_cast<uint32_t>(agent_port)}));
  // Same port, other address: the path has a dash for each colon, so "::1" with port 8090 would be
  // /--1-8090.
  ASSERT_TRUE(c.AddTargetProxy({2, "::1", static_cast<uint32_t>(agent_port)}));
  ExpectValid(c.ConfigPath());
  // Asked once, without polling: the new route must be in force when AddTargetProxy returns.
  EXPECT_EQ(get(ping).status, 204);
  EXPECT_EQ(get("/--1-" + std::to_string(agent_port) + "/v1/ping").status, 204);

  // The id is 0 here but was 1 when added, so the deletion has to go by address and port.
  ASSERT_TRUE(c.DeleteTargetProxy({0, "127.0.0.1", static_cast<uint32_t>(agent_port)}));
  auto after = get(ping);
  EXPECT_EQ(after.status, 200);
  EXPECT_EQ(after.body, "manager");
  // The other route shares the port, so this fails if the deletion matched on the port alone.
  EXPECT_EQ(get("/--1-" + std::to_string(agent_port) + "/v1/ping").status, 204);

  // A Caddy whose port is taken stops the manager. (Another Caddy would not do: Caddy shares
  // its listening ports between its own processes.)
  auto second = StartCaddy("caddy2", {}, mgr_.port());
  // Creation succeeds although the port is taken; the failure shows later, through signal_self and
  // then as the error from Close.
  ASSERT_TRUE(second);
  // Exactly one signal also means that the instances started earlier have not asked for a stop.
  EXPECT_TRUE(Eventually([&] { return self_signals_ == 1; }, 30s));
  auto res = (*second)->Close();
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Short().starts_with(tmp_.path + "/opt/caddy port is in use. ")) << res.error().Short();
  // The first Caddy must still serve after the second one's failure.
  EXPECT_EQ(get(ping).body, "manager");

  EXPECT_TRUE(c.Close());
  EXPECT_TRUE((*graf)->Close());
  EXPECT_TRUE((*prom)->Close());
  // Status 0 means no answer came: nothing serves Caddy's port any more.
  EXPECT_EQ(get("/").status, 0);
}

TEST_F(CaddyStack, ReloadWithoutARunningCaddyFails) {
  // Caddy stopped (between two runs, say): the reload finds no admin endpoint.
  auto cadd = caddy::Instance::New(tmp_.path + "/opt", tmp_.path + "/caddy", tmp_.path, 1, static_cast<uint32_t>(port_),
                                   2, 3, {}, opts_);
  ASSERT_TRUE(cadd);
  // The instance object outlives its process, and its configuration path is still used below.
  ASSERT_TRUE((*cadd)->Close());
  auto r = (*cadd)->AddTargetProxy({1, "10.0.0.5", 8090});
  ASSERT_FALSE(r);
  // The message holds the full command and its exit status, which shows that the reload was really
  // run and failed by itself.
  EXPECT_EQ(r.error().Short(), "Failed to execute command [" + tmp_.path + "/opt/caddy reload --config " +
                                   (*cadd)->ConfigPath() + "]: exit status 1");
}

}  // namespace
}  // namespace cord::test
