// GET /v1/core/topology and /v1/core/processes of a running agent.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/support/support.h"

namespace cord::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// An agent started from dir (its tools beside it), optionally inside a private mount namespace
// where fakeEtc is mounted over /etc.
class Agent {
 public:
  // The "-c" file lies in the fresh log directory, where nothing creates it, so the agent runs
  // without a configuration file. With fakeEtc set, the same arguments are rebuilt into a shell
  // command, each in single quotes so that a space in a path doesn't split it.
  explicit Agent(const std::string& dir, const std::string& fakeEtc = "") : port_(FreePort()) {
    std::vector<std::string> argv = {dir + "/cordhost", "-p", std::to_string(port_), "-l", logs_.path, "-c",
                                     logs_.path + "/none.yml"};
    if (!fakeEtc.empty()) {
      // unshare and the shell both replace themselves by exec, so the agent keeps the PID that
      // Process started: pid() and the SIGTERM in the destructor reach the agent and not a
      // wrapper. The mount is seen only in the new namespace, and "&&" keeps the agent from
      // running against the real /etc if it fails.
      std::string cmd = "mount --bind '" + fakeEtc + "' /etc && exec";
      for (const auto& a : argv) cmd += " '" + a + "'";
      argv = {"/usr/bin/unshare", "-m", "/bin/sh", "-c", cmd};
    }
    proc_ = std::make_unique<Process>(argv);
    // The result is kept instead of asserted because a constructor can't use ASSERT macros. Each
    // test has to check started() before it sends a request.
    started_ = proc_->WaitPort(port_);
  }
  ~Agent() {
    proc_->Signal(SIGTERM);
    proc_->Wait();
  }
  bool started() const { return started_; }
  std::string Err() const { return proc_->Out() + proc_->Err(); }
  pid_t pid() const { return proc_->pid(); }
  int port() const { return port_; }
  HttpResponse Get(const std::string& path) const { return Http(port_, "GET", path); }
  std::string LogPath() const { return logs_.path + "/cordhost.log"; }
  std::string Log() const { return ReadFile(LogPath()); }

 private:
  // Declared before proc_, so it is destroyed after it: the log directory outlives the process
  // that writes there.
  TempDir logs_;
  int port_;
  std::unique_ptr<Process> proc_;
  bool started_ = false;
};

// parse throws on text that isn't JSON, so the tests assert the status first, which also puts the
// body in the failure message.
Json Body(const HttpResponse& r) { return Json::parse(r.body); }

std::set<uint32_t> SysNodeCPUs(int node) {
  std::set<uint32_t> out;
  for (const auto& e : fs::directory_iterator("/sys/devices/system/node/node" + std::to_string(node))) {
    std::string n = e.path().filename();
    // The node directory also holds entries such as cpulist and cpumap. Asking for a digit after
    // "cpu" leaves those out, so "cpu12" gives 12 and "cpumap" is skipped.
    if (n.size() > 3 && n.starts_with("cpu") && std::isdigit(static_cast<unsigned char>(n[3]))) {
      out.insert(static_cast<uint32_t>(std::stoul(n.substr(3))));
    }
  }
  return out;
}

// Runs against the real tools and hardware, so it compares with what the kernel reports instead of
// with fixed values.
TEST(ObserveWithThisMachinesTools, TopologyAndProcesses) {
  for (auto tool : {"lstopo", "numastat", "cxl"}) {
    ASSERT_TRUE(fs::exists(BinDir() + "/" + tool)) << tool << " is not linked beside the agent";
  }
  Agent agent(BinDir());
  ASSERT_TRUE(agent.started()) << agent.Err();

  auto topo = agent.Get("/v1/core/topology");
  ASSERT_EQ(topo.status, 200) << topo.body;
  EXPECT_EQ(topo.headers["content-type"], "application/json");
  Json m = Body(topo);
  ASSERT_TRUE(m["CPUPackages"].is_array());
  ASSERT_TRUE(m["NUMANodes"].is_array());
  EXPECT_TRUE(m.contains("CXLMems"));
  std::set<uint32_t> listed;
  for (const auto& n : m["NUMANodes"]) {
    // A node whose CPUs value isn't an array adds nothing to the set.
    if (n["CPUs"].is_array()) {
      for (const auto& c : n["CPUs"]) listed.insert(c.get<uint32_t>());
    }
  }
  // The CPUs of all listed nodes together are compared with node 0 alone, which holds on a machine
  // whose CPUs are all in node 0.
  EXPECT_EQ(listed, SysNodeCPUs(0));
  EXPECT_TRUE(m["OSName"].is_string());
  EXPECT_GT(m["uptime"].get<double>(), 0);

  // A process with a known command line to look for. It sleeps for longer than the request takes,
  // and it is ended and reaped before the first assertion on the answer, so a failing assertion
  // can't leave it behind.
  pid_t child = -1;
  char* argv[] = {const_cast<char*>("/bin/sleep"), const_cast<char*>("30"), nullptr};
  ASSERT_EQ(::posix_spawn(&child, "/bin/sleep", nullptr, nullptr, argv, environ), 0);
  auto procs = agent.Get("/v1/core/processes");
  ::kill(child, SIGTERM);
  ::waitpid(child, nullptr, 0);
  ASSERT_EQ(procs.status, 200) << procs.body;
  Json list = Body(procs);
  ASSERT_TRUE(list.is_array());
  // Both start as JSON null, so is_object() further down tells whether the PID was found in the
  // list.
  Json self, sleeper;
  for (const auto& p : list) {
    if (p["PID"] == agent.pid()) self = p;
    if (p["PID"] == child) sleeper = p;
  }
  ASSERT_TRUE(self.is_object()) << "the agent does not list itself";
  EXPECT_EQ(self["name"], "cordhost");
  // The agent was spawned directly by this test process, without a shell in between, so its parent
  // is the test.
  EXPECT_EQ(self["PPID"], ::getpid());
  EXPECT_GT(self["DRAMUsage"].get<uint64_t>(), 0u);
  EXPECT_EQ(self["CXLUsage"], 0);
  ASSERT_TRUE(sleeper.is_object());
  EXPECT_EQ(sleeper["cmdline"], "/bin/sleep 30");
  EXPECT_TRUE(sleeper["startTime"].get<std::string>().ends_with("Z"));
}

// The agent copied into a folder of its own with stand-in tools beside it.
class StandInTools : public ::testing::Test {
 protected:
  // Each test starts its Agent after this has run, so a test can still replace a tool or the
  // topology file before the agent first uses it.
  void SetUp() override {
    fs::copy_file(BinDir() + "/cordhost", dir_.path + "/cordhost");
    if (fs::exists(BinDir() + "/frontend")) fs::copy(BinDir() + "/frontend", dir_.path + "/frontend", fs::copy_options::recursive);
    // The script reads lstopo.xml when it is run, so a test changes the topology by overwriting
    // that file and can leave the script alone.
    Tool("lstopo", "exec cat '" + dir_.path + "/lstopo.xml'");
    Tool("cxl", "exec cat '" CORD_TOPOLOGY_TESTDATA "/cxl_list_one.json'");
    // The script ignores its arguments, so every process gets the same memory figures, whichever
    // PID is asked about.
    Tool("numastat", "exec cat '" CORD_MEMUSAGE_TESTDATA "/numastat_two_nodes.txt'");
    fs::copy_file(CORD_TOPOLOGY_TESTDATA "/cxl_one_package.xml", dir_.path + "/lstopo.xml");
  }
  // Writing a name again replaces the earlier script, which is how a test overrides a tool from
  // SetUp. The execute permission has to be set afterwards, since a newly written file doesn't
  // have it.
  void Tool(const std::string& name, const std::string& body) {
    dir_.Write(name, "#!/bin/sh\n" + body + "\n");
    fs::permissions(dir_.path + "/" + name, fs::perms::owner_all);
  }
  TempDir dir_;
};

TEST_F(StandInTools, CXLHostTopologyAndMemorySplit) {
  Agent agent(dir_.path);
  ASSERT_TRUE(agent.started()) << agent.Err();
  auto topo = agent.Get("/v1/core/topology");
  ASSERT_EQ(topo.status, 200) << topo.body;
  Json got = Body(topo);
  std::ifstream in(CORD_TOPOLOGY_TESTDATA "/cxl_one_package.want.json");
  Json want = Json::parse(in);
  // What this machine itself contributes.
  for (auto k : {"IPs", "OSName", "OSVersion", "uptime"}) {
    EXPECT_TRUE(got.contains(k)) << k;
    got.erase(k);
    want.erase(k);
  }
  // The CPU list comes from the running machine even with a canned topology, so it is copied into
  // the expected document. The check after the comparison makes sure that what was copied is at
  // least an array.
  want["NUMANodes"][0]["CPUs"] = got["NUMANodes"][0]["CPUs"];
  EXPECT_EQ(got, want) << got.dump(1);
  EXPECT_TRUE(got["NUMANodes"][0]["CPUs"].is_array());

  auto procs = agent.Get("/v1/core/processes");
  ASSERT_EQ(procs.status, 200) << procs.body;
  bool seen = false;
  for (const auto& p : Body(procs)) {
    // The canned figures are the same for every process, so looking at one is enough, and the
    // agent is sure to be running. The seen flag fails the test if the loop never reaches it.
    if (p["PID"] != agent.pid()) continue;
    seen = true;
    EXPECT_EQ(p["DRAMUsage"], 2537553);  // node 0
    EXPECT_EQ(p["CXLUsage"], 314572);    // node 1 carries the CXL device
  }
  EXPECT_TRUE(seen);
}

TEST_F(StandInTools, BrokenLstopoFailsBothEndpoints) {
  // echo exits with 0, so the error has to come from decoding the output and not from the exit
  // status.
  Tool("lstopo", "echo 'not a topology'");
  // The sleep is longer than the 15 seconds that Conn::Read waits for data. If the processes
  // endpoint waited for numastat before reporting the lstopo error, the request would end with
  // status 0 instead of 500.
  Tool("numastat", "exec sleep 30");
  Agent agent(dir_.path);
  ASSERT_TRUE(agent.started()) << agent.Err();
  for (auto path : {"/v1/core/topology", "/v1/core/processes"}) {
    auto r = agent.Get(path);
    EXPECT_EQ(r.status, 500) << path;
    EXPECT_NE(r.body.find("Failed to decode lstopo output"), std::string::npos) << path << ": " << r.body;
  }
}

TEST_F(StandInTools, OperatorFilesUnderEtc) {
  if (::geteuid() != 0 || !fs::exists("/usr/bin/unshare")) GTEST_SKIP() << "needs root and unshare";
  fs::copy_file(CORD_TOPOLOGY_TESTDATA "/cxl_two_packages.xml", dir_.path + "/lstopo.xml",
                fs::copy_options::overwrite_existing);
  TempDir etc;
  // The bind mount hides the whole of /etc, so the files for user and group lookups are copied
  // into the replacement.
  for (auto f : {"passwd", "group", "nsswitch.conf"}) {
    if (fs::exists(std::string("/etc/") + f)) fs::copy_file(std::string("/etc/") + f, etc.path + "/" + f);
  }
  etc.Write("os-release", "NAME=\"Cordane Test OS\"\nVERSION=\"7 (e2e)\"\n");
  fs::create_directories(etc.path + "/quanfeld");
  // The map links mem1 to the CPU-less node 2 through an annotation, user attributes name a rack.
  etc.Write("quanfeld/cxl_map.json", R"([{"PCIBusID": "0000:e0:00.0", "DAXName": "dax1.0"}])");
  // The second entry has no PCIBusID, so it names no device: its "none" must not turn up on the
  // other memory, which is checked to have no userDefined at all.
  etc.Write("quanfeld/cxl_user_defined.json", R"([{"PCIBusID": "0000:e0:00.0", "rack": "r7"}, {"rack": "none"}])");
  {
    // The block ends the first agent before the map file is rewritten for the second one.
    Agent agent(dir_.path, etc.path);
    ASSERT_TRUE(agent.started()) << agent.Err();
    auto topo = agent.Get("/v1/core/topology");
    ASSERT_EQ(topo.status, 200) << topo.body;
    Json m = Body(topo);
    EXPECT_EQ(m["OSName"], "Cordane Test OS");
    EXPECT_EQ(m["OSVersion"], "7 (e2e)");
    Json mem0 = m["CXLMems"][1];
    EXPECT_EQ(mem0["name"], "mem0");
    EXPECT_EQ(mem0["mode"], "devdax");
    EXPECT_EQ(mem0["DAXDevice"], "dax1.0");
    EXPECT_EQ(mem0["online"], false);
    // Only the extra attributes are passed on; the PCIBusID used for matching is left out.
    EXPECT_EQ(mem0["userDefined"], Json::parse(R"({"rack":"r7"})"));
    EXPECT_FALSE(m["CXLMems"][0].contains("userDefined"));
  }
  // JSON cut off in the middle. The agent must still start and answer, and the error shows up in
  // the topology request, naming the path as the agent sees it under its own /etc.
  etc.Write("quanfeld/cxl_map.json", "[{\"PCIBusID\": ");
  Agent agent(dir_.path, etc.path);
  ASSERT_TRUE(agent.started()) << agent.Err();
  auto topo = agent.Get("/v1/core/topology");
  EXPECT_EQ(topo.status, 500);
  EXPECT_NE(topo.body.find("Failed to decode CXL map file /etc/quanfeld/cxl_map.json"), std::string::npos) << topo.body;
}

template <class F>
bool Eventually(F f, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last try after the deadline, so a condition that came true during the final sleep still
  // counts, and f runs at least once even with a limit of zero.
  return f();
}

// Requests that run every tool, from several request threads at once.
void RunTheTools(const Agent& agent) {
  // Two of the four requests ask for the processes, so the same tools can also be running twice at
  // the same time.
  std::vector<std::thread> ts;
  for (auto path : {"/v1/core/topology", "/v1/core/processes", "/v1/core/metrics", "/v1/core/processes"})
    ts.emplace_back([&agent, path] { EXPECT_EQ(agent.Get(path).status, 200) << path; });
  for (auto& t : ts) t.join();
}

// The tools start with /dev/null and their output pipes, and with nothing else of the agent:
// not its client connections, its listener or its log file.
TEST_F(StandInTools, ToolsGetOnlyTheirStandardDescriptors) {
  const std::vector<std::string> tools = {"lstopo", "cxl", "numastat"};
  for (const auto& tool : tools) {
    fs::rename(dir_.path + "/" + tool, dir_.path + "/" + tool + ".sh");
    WrapWithFdList(dir_.path + "/" + tool, dir_.path + "/" + tool + ".sh");
  }
  Agent agent(dir_.path);
  ASSERT_TRUE(agent.started()) << agent.Err();
  // The connections have to stay open until the tools have run, so held must live to the end of
  // the test.
  auto held = HoldConnections(agent.port());
  // What a leak would hand on is there to hand on: the log file, the listener and the
  // connections.
  EXPECT_TRUE(Eventually([&] { return Holds(agent.pid(), held.size(), {agent.LogPath()}); }))
      << ::testing::PrintToString(OpenFds(agent.pid()));
  RunTheTools(agent);

  for (const auto& tool : tools) {
    auto runs = FdListsOf(dir_.path + "/" + tool);
    // Without this, a tool that was never started would pass, as the loop below would have nothing
    // to check.
    ASSERT_FALSE(runs.empty()) << tool << " never ran";
    for (const auto& fds : runs) {
      EXPECT_EQ(Beyond012(fds), std::vector<std::string>{}) << tool;
      // The count comes first because at() throws when descriptor 0 is missing; a missing one then
      // shows up as a plain mismatch.
      EXPECT_EQ(fds.count(0) ? fds.at(0) : "", "/dev/null") << tool;
    }
  }
}

// Every descriptor the agent holds is close-on-exec, so no way of starting a program (its own
// or a library's) hands one on.
TEST_F(StandInTools, EveryDescriptorOfTheAgentIsCloseOnExec) {
  Agent agent(dir_.path);
  ASSERT_TRUE(agent.started()) << agent.Err();
  // Holding connections first puts accepted sockets among the descriptors under test, next to the
  // listener and the log file.
  auto held = HoldConnections(agent.port());
  EXPECT_TRUE(Eventually([&] { return Holds(agent.pid(), held.size(), {agent.LogPath()}); }))
      << ::testing::PrintToString(OpenFds(agent.pid()));
  RunTheTools(agent);
  EXPECT_EQ(NotCloseOnExec(agent.pid()), std::vector<std::string>{});
}

}  // namespace
}  // namespace cord::test
