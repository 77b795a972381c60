// The agent and the engine's programs under exactly the rights their systemd units give them
// (user, bounding set, ambient capabilities, no_new_privs, read from the unit files), on a real
// kernel with tiered memory: each job works on a busy process of another user, and a job whose
// right is dropped says so and yields no figure or move rather than a wrong one. Runs inside the
// guest (guest.sh).
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <sstream>

#include "tests/guest/guest.h"

namespace cord::test::guest {
namespace {

using nlohmann::json;

const std::string kHostUnit = std::string(CORD_SOURCE_DIR) + "/packaging/host/cordhost.service";
const std::string kEngineUnit = std::string(CORD_SOURCE_DIR) + "/packaging/engine/cordane-engine@.service";

// The words of KEY= in a unit file, all its lines together.
std::vector<std::string> UnitWords(const std::string& unit, const std::string& key) {
  std::istringstream in(ReadFile(unit));
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + "=", 0) != 0) continue;
    std::istringstream words(line.substr(key.size() + 1));
    for (std::string w; words >> w;) out.push_back(w);
  }
  return out;
}

// The unit's capabilities, less drop.
std::vector<std::string> UnitCaps(const std::string& unit, const std::string& drop = "") {
  auto caps = UnitWords(unit, "CapabilityBoundingSet");
  std::erase(caps, drop);
  return caps;
}

uint64_t Mask(const std::vector<std::string>& caps) {
  static const std::map<std::string, int> kBits{
      {"CAP_DAC_OVERRIDE", 1}, {"CAP_DAC_READ_SEARCH", 2}, {"CAP_NET_BIND_SERVICE", 10},
      {"CAP_SYS_MODULE", 16},  {"CAP_SYS_PTRACE", 19},     {"CAP_SYS_ADMIN", 21},
      {"CAP_SYS_NICE", 23}};
  uint64_t m = 0;
  for (const auto& c : caps) m |= uint64_t(1) << kBits.at(c);
  return m;
}

// argv started as systemd starts the unit's ExecStart, with its capabilities less drop. The units
// name no User=, so the program runs as root with only these in every set.
std::vector<std::string> UnderUnit(const std::string& unit, std::vector<std::string> argv, const std::string& drop = "") {
  EXPECT_TRUE(UnitWords(unit, "User").empty()) << unit << " names a user: run it as that user here";
  EXPECT_EQ(UnitWords(unit, "AmbientCapabilities"), UnitWords(unit, "CapabilityBoundingSet")) << unit;
  std::string set = "-all";
  for (auto c : UnitCaps(unit, drop)) {
    std::transform(c.begin(), c.end(), c.begin(), [](unsigned char ch) { return std::tolower(ch); });
    set += ",+" + c.substr(4);
  }
  std::vector<std::string> run{"/usr/bin/setpriv", "--bounding-set=" + set, "--inh-caps=" + set, "--ambient-caps=" + set};
  if (UnitWords(unit, "NoNewPrivileges") == std::vector<std::string>{"yes"}) run.push_back("--no-new-privs");
  run.push_back("--");
  run.insert(run.end(), argv.begin(), argv.end());
  return run;
}

// The capability sets and NoNewPrivs of a process.
std::map<std::string, uint64_t> StatusOf(pid_t pid) { return CapStatus(ReadFile("/proc/" + std::to_string(pid) + "/status")); }

void ExpectExactly(pid_t pid, const std::vector<std::string>& caps, const std::string& what) {
  auto s = StatusOf(pid);
  for (const char* set : {"CapEff", "CapPrm", "CapBnd", "CapAmb"}) {
    EXPECT_EQ(s[set], Mask(caps)) << what << " " << set;
  }
  EXPECT_EQ(s["NoNewPrivs"], 1u) << what;
}

// A program under a unit's rights; SIGTERM at the end.
class Confined {
 public:
  Confined(const std::string& unit, std::vector<std::string> argv, const std::string& drop = "")
      : proc_(std::make_unique<Process>(UnderUnit(unit, std::move(argv), drop))) {}
  ~Confined() {
    proc_->Signal(SIGTERM);
    proc_->Wait();
  }
  pid_t pid() const { return proc_->pid(); }
  bool WaitPort(int port) { return proc_->WaitPort(port, std::chrono::seconds(60)); }
  bool Running() const { return ::kill(proc_->pid(), 0) == 0 && ::waitpid(proc_->pid(), nullptr, WNOHANG) == 0; }
  std::string Log() const { return proc_->Out() + proc_->Err(); }
  bool Says(const std::string& text) const { return Log().find(text) != std::string::npos; }

 private:
  std::unique_ptr<Process> proc_;
};

HttpResponse Call(const std::string& method, const std::string& path, const std::string& body = "") {
  std::map<std::string, std::string> h;
  if (!body.empty()) h["Content-Type"] = "application/json";
  return Http(kAgentPort, method, path, body, h);
}

// A busy process of user nobody: 128 MiB, the first 16 MiB written over and over.
class OthersHog : public Hog {
 public:
  OthersHog() : Hog(Launcher{{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"}}, 128, 16, {"busy"}) {}
  std::string Pid() const { return std::to_string(pid()); }
  // Its mapping's share on the CPU-less node, from its page tables as root reads them.
  double CxlShare() const {
    const auto nodes = PageNodes(pid(), addr(), 128);
    return double(Count(nodes, 1)) / double(nodes.size());
  }
};

class GuestPrivilege : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(InGuest()) << "this program runs inside the guest: tests/guest/guest.sh";
    std::ofstream("/etc/quanfeld/cordhost.yml") << "port: " << kAgentPort << "\nlog-dir: /var/log/quanfeld\n";
  }
  void SetUp() override {
    // A fresh document each time: no targets left from before.
    std::ofstream("/etc/quanfeld/cordtier_cfg.json") << EngineDocument().dump(2);
    ASSERT_EQ(ReadSysctl(kNumaBalancing), "1") << "the kernel's default";
  }
  static std::unique_ptr<Confined> Agent(const std::string& drop = "") {
    auto a = std::make_unique<Confined>(kHostUnit, std::vector<std::string>{BinDir() + "/cordhost"}, drop);
    EXPECT_TRUE(a->WaitPort(kAgentPort)) << a->Log();
    return a;
  }
  static std::vector<std::unique_ptr<Confined>> Engine(const std::string& drop = "") {
    std::vector<std::unique_ptr<Confined>> all;
    for (const char* p : {"memory_profiler", "data_mover", "decision_engine_bw"}) {
      all.push_back(std::make_unique<Confined>(
          kEngineUnit,
          std::vector<std::string>{std::string(CORD_BINARY_DIR) + "/engine/bin/" + p, "--config-dir", "/etc/quanfeld",
                                   "--interval-ms", "500"},
          drop));
      EXPECT_TRUE(Eventually([&] { return all.back()->Says("started"); })) << p << ": " << all.back()->Log();
    }
    return all;
  }
  static std::string Logs(const std::vector<std::unique_ptr<Confined>>& all) {
    std::string s;
    for (const auto& c : all) s += c->Log();
    return s;
  }
  static json Listed(pid_t pid) {
    auto r = Call("GET", "/v1/core/processes");
    json all = json::parse(r.body, nullptr, false);
    if (!all.is_array()) return nullptr;
    for (const auto& p : all) {
      if (p["PID"] == pid) return p;
    }
    return nullptr;
  }
  static std::optional<double> Wss(pid_t pid) {
    return Sample(Call("GET", "/v1/wss/metrics").body, "wss_total_bytes", "pid", std::to_string(pid));
  }
};

// Every job, each by the program the unit runs, with exactly the unit's rights.
TEST_F(GuestPrivilege, EveryJobWorksWithTheUnitsRights) {
  auto agent = Agent();
  ExpectExactly(agent->pid(), UnitCaps(kHostUnit), "cordhost");
  OthersHog hog;
  ASSERT_TRUE(hog.ready());

  // numastat reads the other user's numa_maps.
  json p;
  ASSERT_TRUE(Eventually([&] { return (p = Listed(hog.pid())).is_object() && p.contains("DRAMUsage"); }))
      << p.dump() << agent->Log();
  EXPECT_EQ(p["user"], "nobody");
  EXPECT_GT(p["DRAMUsage"].get<double>(), 120 * kMiB) << p.dump();

  // lstopo and the cxl tool: the CXL device on the CPU-less node, with whatever health the kernel's
  // tool gives root.
  json topo = json::parse(Call("GET", "/v1/core/topology").body, nullptr, false);
  ASSERT_TRUE(topo.is_object()) << agent->Log();
  ASSERT_EQ(topo["CXLMems"].size(), 1u) << topo.dump(1) << agent->Log();
  EXPECT_EQ(topo["CXLMems"][0]["NUMANodeID"], 1);
  const bool rootSeesHealth = RunToEnd({"/usr/bin/cxl", "list", "-MH"}).out.find("\"health\"") != std::string::npos;
  EXPECT_EQ(topo["CXLMems"][0].contains("health"), rootSeesHealth) << topo["CXLMems"][0].dump();

  // The kernel's NUMA balancing, off and back on.
  ASSERT_EQ(Call("POST", "/v1/tiering/numa-balancing", json{{"numa-enabled", 0}}.dump()).status, 204) << agent->Log();
  EXPECT_EQ(ReadSysctl(kNumaBalancing), "0");
  ASSERT_EQ(Call("POST", "/v1/tiering/numa-balancing", json{{"numa-enabled", 1}}.dump()).status, 204) << agent->Log();
  EXPECT_EQ(ReadSysctl(kNumaBalancing), "1");

  // The engine reads the target's pages, moves half of them to the CPU-less node and measures
  // its working set from its soft-dirty bits.
  auto engine = Engine();
  for (const auto& e : engine) ExpectExactly(e->pid(), UnitCaps(kEngineUnit), "engine");
  ASSERT_EQ(Call("POST", "/v1/tiering/config", json{{"enable", false}, {"policy", "bandwidth"}, {"DRAMCXLRatio", 0.5}}.dump())
                .status,
            204);
  ASSERT_EQ(Call("POST", "/v1/tiering/process/" + hog.Pid()).status, 204);
  EXPECT_TRUE(Eventually([&] { return std::abs(hog.CxlShare() - 0.5) <= 0.05; }, std::chrono::seconds(120)))
      << hog.CxlShare() << "\n" << Logs(engine);
  ASSERT_EQ(Call("POST", "/v1/wss/processes/" + hog.Pid() + "?duration=0").status, 200);
  // The 16 MiB it writes, once the moves that follow the share have settled: a period in which
  // pages were still moving once read 25.3 MiB under load (the steady figure is 16.0 MiB).
  double wss = -1;
  EXPECT_TRUE(Eventually([&] {
    wss = Wss(hog.pid()).value_or(-1);
    return wss > 14 * kMiB && wss < 24 * kMiB;
  })) << wss;

  for (const std::string& log : {agent->Log(), Logs(engine)}) {
    EXPECT_EQ(log.find("Without "), std::string::npos) << log;
    EXPECT_EQ(log.find("ermission denied"), std::string::npos) << log;
    EXPECT_EQ(log.find("not permitted"), std::string::npos) << log;
  }
  for (const auto& e : engine) EXPECT_TRUE(e->Running()) << e->Log();
  Call("DELETE", "/v1/wss/processes/" + hog.Pid());
  Call("DELETE", "/v1/tiering/process/" + hog.Pid());
}

// The agent with one of its capabilities dropped: it says which at start, and the job that needs
// it fails with the reason instead of answering with a wrong figure.
TEST_F(GuestPrivilege, AgentWithoutARightSaysSoAndGivesNoWrongFigure) {
  OthersHog hog;
  ASSERT_TRUE(hog.ready());
  {
    auto agent = Agent("CAP_SYS_PTRACE");
    ExpectExactly(agent->pid(), UnitCaps(kHostUnit, "CAP_SYS_PTRACE"), "cordhost");
    EXPECT_TRUE(agent->Says("Without CAP_SYS_PTRACE: numastat cannot read the memory maps")) << agent->Log();
    json p;
    ASSERT_TRUE(Eventually([&] { return (p = Listed(hog.pid())).is_object(); })) << agent->Log();
    // Some kernels open the maps to CAP_SYS_ADMIN as well: then the figures must be the true ones.
    const std::string opens = "/usr/bin/head -c 1 /proc/" + hog.Pid() + "/numa_maps >/dev/null";
    if (RunToEnd(UnderUnit(kHostUnit, {"/bin/sh", "-c", opens}, "CAP_SYS_PTRACE")).status == 0) {
      std::cout << "this kernel opens another user's numa_maps without CAP_SYS_PTRACE\n";
      EXPECT_GT(p.value("DRAMUsage", 0.0), 120 * kMiB) << p.dump();
    } else {
      // Listed, but without figures: no zero that reads as a process without memory.
      EXPECT_FALSE(p.contains("DRAMUsage") && p["DRAMUsage"].is_number() && p["DRAMUsage"] == 0) << p.dump();
      EXPECT_FALSE(p.contains("CXLUsage") && p["CXLUsage"].is_number() && p["CXLUsage"] == 0) << p.dump();
      EXPECT_TRUE(Eventually([&] {
        return agent->Says("Failed to read the memory maps of process " + hog.Pid() + ", which takes CAP_SYS_PTRACE");
      })) << agent->Log();
    }
    Ran ns = RunToEnd(UnderUnit(kHostUnit, {"/usr/bin/numastat", "-p", hog.Pid()}, "CAP_SYS_PTRACE"));
    std::cout << "processes without CAP_SYS_PTRACE: " << p.dump() << "\nnumastat without it: status " << ns.status
              << "\n" << ns.out << ns.err << "\n";
  }
  {
    auto agent = Agent("CAP_SYS_ADMIN");
    EXPECT_TRUE(agent->Says("Without CAP_SYS_ADMIN: the kernel's NUMA balancing cannot be switched")) << agent->Log();
    auto r = Call("POST", "/v1/tiering/numa-balancing", json{{"numa-enabled", 0}}.dump());
    EXPECT_GE(r.status, 400) << r.body;
    EXPECT_NE(r.body.find("takes user ID 0 and CAP_SYS_ADMIN, which the agent lacks"), std::string::npos) << r.body;
    EXPECT_EQ(ReadSysctl(kNumaBalancing), "1");
    std::cout << "numa-balancing without CAP_SYS_ADMIN: " << r.status << " " << r.body << "\n";
  }
}

// The engine with one of its capabilities dropped: the target's pages stay where they are, no
// working set is reported for it, and the log says why.
TEST_F(GuestPrivilege, EngineWithoutARightSaysSoAndMovesOrMeasuresNothing) {
  struct Case {
    std::string drop, startNote;
  };
  const Case cases[] = {
      {"CAP_SYS_PTRACE", "Without CAP_SYS_PTRACE: the memory maps of other processes are closed"},
      {"CAP_DAC_OVERRIDE", "Without CAP_DAC_OVERRIDE: the page tables and soft-dirty bits of other users' processes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.drop);
    std::ofstream("/etc/quanfeld/cordtier_cfg.json") << EngineDocument().dump(2);
    OthersHog hog;
    ASSERT_TRUE(hog.ready());
    auto agent = Agent();
    auto engine = Engine(c.drop);
    for (const auto& e : engine) {
      ExpectExactly(e->pid(), UnitCaps(kEngineUnit, c.drop), "engine");
      EXPECT_TRUE(e->Says(c.startNote)) << e->Log();
    }
    ASSERT_EQ(Call("POST", "/v1/tiering/config", json{{"enable", false}, {"policy", "bandwidth"}, {"DRAMCXLRatio", 0.5}}.dump())
                  .status,
              204);
    ASSERT_EQ(Call("POST", "/v1/tiering/process/" + hog.Pid()).status, 204);
    ASSERT_EQ(Call("POST", "/v1/wss/processes/" + hog.Pid() + "?duration=0").status, 200);
    // The profiler and the bandwidth mode's mover each name the target they cannot read.
    EXPECT_TRUE(Eventually([&] { return engine[0]->Says(hog.Pid()) && engine[2]->Says(hog.Pid()); })) << Logs(engine);
    std::this_thread::sleep_for(std::chrono::seconds(5));
    EXPECT_LT(hog.CxlShare(), 0.01) << Logs(engine);
    EXPECT_FALSE(Wss(hog.pid())) << Call("GET", "/v1/wss/metrics").body;
    for (const auto& e : engine) EXPECT_TRUE(e->Running()) << e->Log();
    std::cout << c.drop << " dropped, the engine says:\n" << Logs(engine) << "\n";
  }
}

}  // namespace
}  // namespace cord::test::guest
