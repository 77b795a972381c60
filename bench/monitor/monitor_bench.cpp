// Time from a target change to the outside program acting on it: AddScrapeTarget until the
// target is listed by Prometheus's API, AddTargetProxy until Caddy forwards the first request to
// the agent; beside a bare `caddy reload` of the same file and our own share (file write and
// signal). Run by run.sh in a private network namespace with a running agent.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "cordhub/caddy/instance.h"
#include "cordhub/prometheus/instance.h"
#include "lib/proc/proc.h"

using namespace cord;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Status code and body of GET path on 127.0.0.1:port; status 0 when nothing answered.
std::pair<int, std::string> Get(int port, const std::string& path) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return {0, ""};
  }
  // "Connection: close" makes the server end the stream after its answer, which is what ends the
  // read loop below.
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  (void)!::write(fd, req.data(), req.size());
  std::string resp;
  char buf[65536];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) resp.append(buf, static_cast<size_t>(n));
  ::close(fd);
  // In "HTTP/1.1 200" the code starts at offset 9 and ends at byte 12, so anything shorter holds
  // no status and counts as no answer.
  if (resp.size() < 12) return {0, ""};
  auto body = resp.find("\r\n\r\n");
  return {std::atoi(resp.c_str() + 9), body == std::string::npos ? "" : resp.substr(body + 4)};
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Sorts its own copy, so the caller's order is kept. It needs at least one value; for an even
// count it takes the upper of the middle two, such as the third of four.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Calls f until it returns true or the limit has passed. The limit is checked only between calls,
// so a slow f can overrun it. Times measured through this function are coarse by the 2 ms pause
// plus one call of f.
template <class F>
bool WaitFor(F f, std::chrono::seconds limit) {
  auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return false;
}

void Print(const char* what, const std::vector<double>& v) {
  std::printf("%-52s median %8.2f ms  min %8.2f ms  max %8.2f ms  (n=%zu)\n", what, Median(v),
              *std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end()), v.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s WORKDIR AGENT_PORT RUNS\n", argv[0]);
    return 2;
  }
  const std::string work = argv[1];
  const int agent_port = std::atoi(argv[2]);
  const int runs = std::atoi(argv[3]);
  // A private network namespace: every port is free.
  const int prom_port = 18091, caddy_port = 18080, mgr_port = 18081;
  monitor::Options opts;
  // Replaces the signal hook with one that does nothing and reports success, so nothing sent
  // through it reaches this program.
  opts.signal_self = [] { return Result<void>(); };

  auto prom = prometheus::Instance::New(work + "/opt", work + "/prometheus", work + "/prometheus.log",
                                        static_cast<uint32_t>(prom_port), 30, 30, 20, {}, opts);
  auto cadd = caddy::Instance::New(work + "/opt", work + "/caddy", work, static_cast<uint32_t>(mgr_port),
                                   static_cast<uint32_t>(caddy_port), static_cast<uint32_t>(prom_port), 1, {}, opts);
  if (!prom || !cadd) {
    std::fprintf(stderr, "start: %s\n", (!prom ? prom.error() : cadd.error()).Short().c_str());
    return 1;
  }
  // The first check asks Prometheus directly and the second goes through Caddy's /prom path, so
  // passing both shows that the two programs and the proxying between them work before anything is
  // timed.
  if (!WaitFor([&] { return Get(prom_port, "/-/ready").first == 200; }, 60s) ||
      !WaitFor([&] { return Get(caddy_port, "/prom/-/ready").first == 200; }, 60s)) {
    std::fprintf(stderr, "Prometheus or Caddy did not come up\n");
    return 1;
  }

  std::vector<double> add_call, add_seen, save, proxy_call, proxy_first, bare_reload;
  const std::string target = "127.0.0.1:" + std::to_string(agent_port);
  const hub::ComputeHost host{1, "127.0.0.1", static_cast<uint32_t>(agent_port)};
  const std::string route = "/" + hub::RouteName(host.address, host.PortOrDefault()) + "/v1/ping";
  for (int i = 0; i < runs; i++) {
    auto t0 = Clock::now();
    // The comma expression prints the error and then yields 1 as main's exit code.
    if (auto r = (*prom)->AddScrapeTarget(target); !r) return std::fprintf(stderr, "%s\n", r.error().Short().c_str()), 1;
    auto t1 = Clock::now();
    if (!WaitFor([&] { return Get(prom_port, "/api/v1/targets").second.find(target) != std::string::npos; }, 60s)) {
      return std::fprintf(stderr, "target never listed\n"), 1;
    }
    auto t2 = Clock::now();
    // Both times start at t0, so the time until the target is listed includes the call itself.
    add_call.push_back(Ms(t1 - t0));
    add_seen.push_back(Ms(t2 - t0));
    (void)(*prom)->DeleteScrapeTarget(target);
    // The target must be gone from the list before the next run, or that run's search would match
    // the old entry at once and report far too short a time.
    WaitFor([&] { return Get(prom_port, "/api/v1/targets").second.find(target) == std::string::npos; }, 60s);

    // Times the write on its own, before the route is added, so that it can be set against the
    // full AddTargetProxy call.
    auto s0 = Clock::now();
    (void)(*cadd)->SaveConfig();
    save.push_back(Ms(Clock::now() - s0));

    auto c0 = Clock::now();
    if (auto r = (*cadd)->AddTargetProxy(host); !r) return std::fprintf(stderr, "%s\n", r.error().Short().c_str()), 1;
    auto c1 = Clock::now();
    // 204 is the agent's answer to a ping, so seeing it on Caddy's port means the request was
    // forwarded all the way.
    if (!WaitFor([&] { return Get(caddy_port, route).first == 204; }, 30s)) {
      return std::fprintf(stderr, "route never answered\n"), 1;
    }
    auto c2 = Clock::now();
    proxy_call.push_back(Ms(c1 - c0));
    proxy_first.push_back(Ms(c2 - c0));

    // The route is deleted only after this step, so the bare reload reads the file with the route
    // still in it. The time includes starting the caddy process and waiting for it to exit.
    auto b0 = Clock::now();
    proc::Options reload;
    reload.timeout = 30s;
    auto bare = proc::Run({work + "/opt/caddy", "reload", "--config", (*cadd)->ConfigPath()}, reload);
    if (!bare || !bare->Success()) return std::fprintf(stderr, "bare reload failed\n"), 1;
    bare_reload.push_back(Ms(Clock::now() - b0));
    (void)(*cadd)->DeleteTargetProxy(host);
  }
  // Print takes a median, minimum and maximum, so each list must hold a value; RUNS has to be at
  // least 1.
  Print("AddScrapeTarget call (our share: write + SIGHUP)", add_call);
  Print("AddScrapeTarget -> target listed in /api/v1/targets", add_seen);
  Print("Caddyfile write (our share of AddTargetProxy)", save);
  Print("AddTargetProxy call (write + caddy reload)", proxy_call);
  Print("AddTargetProxy -> first request forwarded (204)", proxy_first);
  Print("bare caddy reload of the same file", bare_reload);
  (void)(*cadd)->Close();
  (void)(*prom)->Close();
  return 0;
}
