/*
 * Checks GetAllProcesses first against a fabricated proc tree with stub tools, then against the
 * real machine. The fixture points the options at a FakeHost folder, and tests fill it with
 * processes before calling List, which returns the records by PID and can hand back the log. Since
 * the listing samples twice, the pause hook is where a test changes the tree between the samples.
 * The real-machine tests spawn children, skip themselves when lstopo or numastat is absent, and
 * must reap what they start.
 */
#include "cordhost/core/process.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "lib/log/log.h"
#include "cordhost/topology/fake_host_test.h"
#include "cordhost/topology/text.h"
#include "cordhost/topology/topology.h"
#include "cordhost/tiering/memusage.h"
#include "lib/fs/fs.h"

namespace cord::core {
namespace {

using topology::testing::FakeHost;

// Node 0 sits inside a Package and node 1 directly under the Machine beside a CXLMem device, so
// the expected figures count node 0 as DRAM and node 1 as CXL.
const char* kCXLHost = R"(<topology><object type="Machine" os_index="0">
  <object type="Package" os_index="0"><object type="NUMANode" os_index="0" local_memory="8"/></object>
  <object type="NUMANode" os_index="1" local_memory="8"/>
  <object type="PCIDev" pci_busid="0000:0d:00.0"><object type="OSDev" name="mem0" subtype="CXLMem"/></object>
</object></topology>)";

// Asks the real kernel, not the fake tree, because start times in stat are counted from the
// machine's boot.
long Uptime() {
  struct sysinfo si{};
  ::sysinfo(&si);
  return si.uptime;
}

// Defaults describe a sleeping, root-owned child of PID 1 with an empty command line. Tests name
// just what differs, and designated initializers must follow the field order here.
struct FakeProc {
  std::string comm{};
  std::string state = "S";
  uint32_t ppid = 1;
  // Total ticks; Write splits them into user and system time.
  uint64_t cpu = 0;
  // Clock ticks since boot.
  uint64_t start = 0;
  // Raw bytes, with NULs between the arguments as in the real file.
  std::string cmdline{};
  // A whole line with its newline, so that an empty string removes the line from status
  // altogether.
  std::string uidLine = "Uid:\t0\t0\t0\t0\n";
};

// Overwrites the process's four files, so a second call with the same PID changes what the next
// sample sees.
void Write(const FakeHost& h, uint32_t pid, const FakeProc& p) {
  std::string dir = fmt::format("proc/{}/", pid);
  // The two halves keep the sum for odd totals: 25 ticks become 12 and 13. They land in fields 14
  // and 15 of stat, and the start time in field 22.
  h.Write(dir + "stat", fmt::format("{} ({}) {} {} {} {} 0 -1 4194560 0 0 0 0 {} {} 0 0 20 0 1 0 {} 100 200\n", pid,
                                    p.comm, p.state, p.ppid, pid, pid, p.cpu / 2, p.cpu - p.cpu / 2, p.start));
  h.Write(dir + "comm", p.comm + "\n");
  h.Write(dir + "cmdline", p.cmdline);
  h.Write(dir + "status", fmt::format("Name:\t{}\nUmask:\t0022\nState:\t{}\nPPid:\t{}\n{}Gid:\t0\t0\t0\t0\n", p.comm,
                                      p.state, p.ppid, p.uidLine));
}

class Processes : public ::testing::Test {
 protected:
  void SetUp() override {
    h_.Lstopo(kCXLHost);
    h_.NodeCPUs(0, {"cpu0"});
    // The first argument is an option, so $2 is the first PID of a run. A run that begins with 12
    // fails; other runs print the same canned table whatever PIDs they were given.
    h_.Tool("numastat", "[ \"$2\" = 12 ] && { echo \"Can't read /proc/12/numa_maps\" >&2; exit 1; }\n"
                        "exec cat '" CORD_SOURCE_DIR "/cordhost/tiering/testdata/numastat_two_nodes.txt'");
    o_.proc_root = h_.Path("proc");
    o_.topology = h_.opts;
    o_.memusage.tools_dir = h_.opts.tools_dir;
    // A start 100 seconds ago at 100 ticks a second: with an uptime of 5000 s this gives 490000.
    start_ = static_cast<uint64_t>(Uptime() - 100) * 100;
  }

  // Runs the listing with the agent's log going to a file; returns the records by PID.
  std::map<uint32_t, api::Process> List(std::string* logText = nullptr) {
    std::string logPath = h_.Path("agent.log");
    int fd = ::open(logPath.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    log::ToStdoutAndFile(fd);
    auto r = GetAllProcesses(o_);
    // Logging leaves the file before its descriptor is closed, so no later line goes to a closed
    // descriptor.
    log::ToStderr();
    ::close(fd);
    // A failed listing fails the test but still returns, with an empty map, so callers must not
    // assume an entry exists.
    EXPECT_TRUE(r) << r.error().Short();
    if (logText) *logText = fs::ReadFile(logPath).value_or("");
    std::map<uint32_t, api::Process> out;
    if (r) {
      for (auto& p : *r) out[p.PID] = p;
    }
    return out;
  }

  FakeHost h_;
  ProcessOptions o_;
  uint64_t start_ = 0;
};

// Each fake process stands for one rule. Kept are 1, 11 and 12; left out are kthreadd and its
// child, the zombie, the one without a Uid line, and those that leave, arrive or change identity
// during the window.
TEST_F(Processes, ListingRules) {
  // The explicit length keeps the embedded NULs, at which a plain C string would end. The 20 bytes
  // end in three NULs, which must not show up as trailing spaces in the expected "/sbin/init
  // splash".
  Write(h_, 1, {.comm = "systemd", .ppid = 0, .cpu = 10, .start = start_, .cmdline = std::string("/sbin/init\0splash\0\0", 20)});
  Write(h_, 2, {.comm = "kthreadd", .ppid = 0, .start = start_});
  Write(h_, 3, {.comm = "kworker/0:1", .ppid = 2, .start = start_});
  Write(h_, 10, {.comm = "defunct", .state = "Z", .start = start_});
  // The name holds a space and parentheses, so stat cannot be split at the first ")" or at blanks.
  // The unusual user ID is expected back as a number.
  Write(h_, 11, {.comm = "my (odd) name", .cpu = 100, .start = start_, .uidLine = "Uid:\t4000000\t0\t0\t0\n"});
  Write(h_, 12, {.comm = "no-numa-maps", .start = start_, .cmdline = std::string("x\0", 2)});
  Write(h_, 13, {.comm = "leaves", .start = start_});
  Write(h_, 15, {.comm = "no-uid", .start = start_, .uidLine = ""});
  Write(h_, 16, {.comm = "reused", .start = start_});
  h_.Write("proc/self/stat", "not a process");
  // Unrelated to Uptime(): the start time checked below must not be derived from this file.
  h_.Write("proc/uptime", "12345.67 1.00\n");

  // Runs between the two samples. The real sleep gives the CPU percentage a known minimum window.
  o_.pause = [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    Write(h_, 11, {.comm = "my (odd) name", .cpu = 150, .start = start_, .uidLine = "Uid:\t4000000\t0\t0\t0\n"});
    std::filesystem::remove_all(h_.Path("proc/13"));
    Write(h_, 14, {.comm = "newcomer", .start = start_ + 1000});
    // The same PID with a start 50 seconds later is another process, so its two samples must not
    // be combined.
    Write(h_, 16, {.comm = "reused", .start = start_ + 5000});
  };
  std::string logText;
  auto procs = List(&logText);

  // The map yields PIDs in ascending order, so this checks which processes are listed and not the
  // order of the listing.
  std::vector<uint32_t> pids;
  for (const auto& [pid, p] : procs) pids.push_back(pid);
  EXPECT_EQ(pids, (std::vector<uint32_t>{1, 11, 12}));

  const auto& init = procs[1];
  EXPECT_EQ(init.PPID, 0u);
  EXPECT_EQ(init.name, "systemd");
  EXPECT_EQ(init.cmdline, "/sbin/init splash");
  EXPECT_EQ(init.user, "root");
  EXPECT_EQ(init.DRAMUsage, 2537553u);  // node 0 of the numastat table
  EXPECT_EQ(init.CXLUsage, 314572u);    // node 1, the CXL node
  EXPECT_EQ(init.CPUUsagePercentage, 0);
  std::tm tm{};
  ASSERT_NE(::strptime(init.startTime.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm), nullptr) << init.startTime;
  // strptime accepts text after the match, so the length is checked too: "2000-01-01T00:00:00Z"
  // has 20 characters.
  EXPECT_EQ(init.startTime.size(), 20u);
  // timegm reads the fields as UTC, as the Z demands. Three seconds allow for rounding and the
  // test's own running time.
  EXPECT_NEAR(static_cast<double>(::timegm(&tm)), static_cast<double>(std::time(nullptr) - 100), 3);

  const auto& odd = procs[11];
  EXPECT_EQ(odd.name, "my (odd) name");
  EXPECT_EQ(odd.cmdline, "");
  EXPECT_EQ(odd.user, "4000000");
  // 50 ticks over a little more than 0.2 s.
  EXPECT_GT(odd.CPUUsagePercentage, 100);
  // From 100 to 150 ticks is 0.5 s of CPU time; over at least 0.2 s that is at most 250 percent,
  // and a slower machine only lowers it.
  EXPECT_LE(odd.CPUUsagePercentage, 250);

  // An unknown split is absent rather than 0, and the process stays listed.
  EXPECT_FALSE(procs[12].DRAMUsage.has_value());
  EXPECT_FALSE(procs[12].CXLUsage.has_value());
  EXPECT_NE(logText.find("Failed to get memory usage of process 12: Error executing numastat command: exit status 1: "
                         "Can't read /proc/12/numa_maps"),
            std::string::npos)
      << logText;
  EXPECT_NE(logText.find("/15/status"), std::string::npos) << logText;
  // Processes that come, go or are replaced, and names that are not PIDs, are ordinary and must
  // leave no log line.
  for (auto quiet : {"/13/", "/14/", "/16/", "/self/"}) EXPECT_EQ(logText.find(quiet), std::string::npos) << logText;
}

// Inside a container there is no kthreadd: the remembered parent stays 0.
TEST_F(Processes, WithoutKthreaddEveryChildOfPIDZeroIsLeftOut) {
  // PIDs 1 and 6 have parent 0, equal to the remembered value, and drop out; 5 has parent 1 and
  // stays. In ListingRules PID 1 is kept because kthreadd is there.
  Write(h_, 1, {.comm = "init", .ppid = 0, .start = start_});
  Write(h_, 5, {.comm = "app", .ppid = 1, .start = start_});
  Write(h_, 6, {.comm = "other-root", .ppid = 0, .start = start_});
  // A callable that does nothing, since an empty std::function would mean the one-second wait.
  o_.pause = [] {};
  auto procs = List();
  ASSERT_EQ(procs.size(), 1u);
  EXPECT_EQ(procs.begin()->first, 5u);
}

// Many PIDs per numastat run, a bounded number of runs at once, and every process its own row.
TEST_F(Processes, NumastatRunsAreBatchedBoundedAndEveryProcessGetsItsSplit) {
  for (uint32_t pid = 100; pid < 124; pid++) Write(h_, pid, {.comm = "worker", .start = start_});
  std::string running = h_.Path("running"), peaks = h_.Path("peaks");
  std::filesystem::create_directories(running);
  // Each run makes a folder named after its shell's PID, records how many exist, and sleeps so
  // that overlapping runs see each other. After shift only PIDs remain, and each gets its own row:
  // 100 has 1.00 on node 0, 123 has 24.00.
  h_.Tool("numastat", "mkdir '" + running + "/'$$\n" + "ls '" + running + "' | wc -l >> '" + peaks + "'\n" +
                          "sleep 0.05\nrmdir '" + running + "/'$$\n" +
                          "echo 'PID  Node 0  Node 1  Total'; shift\n"
                          "for p; do echo \"$p (worker) $((p - 99)).00 0.50 0.00\"; done\n");
  o_.memusage.max_numastat = 3;
  o_.memusage.pids_per_run = 5;
  o_.pause = [] {};
  auto procs = List();
  ASSERT_EQ(procs.size(), 24u);
  for (const auto& [pid, p] : procs) {
    // The table is in MiB, so PID 100 gives 1048576 bytes and 0.50 gives 524288. The Total column
    // is 0.00, so the split must come from the node columns.
    EXPECT_EQ(p.DRAMUsage, (pid - 99) * 1048576u) << pid;
    EXPECT_EQ(p.CXLUsage, 524288u) << pid;
  }
  auto text = fs::ReadFile(peaks);
  ASSERT_TRUE(text);
  int most = 0, runs = 0;
  // One count per line; wc ends each with a newline, which the step to nl + 1 relies on.
  for (size_t i = 0; i < text->size();) {
    size_t nl = text->find('\n', i);
    most = std::max(most, std::stoi(text->substr(i, nl - i)));
    runs++;
    i = nl + 1;
  }
  EXPECT_EQ(runs, 5) << "24 PIDs, 5 per run";
  // Only an upper bound, since scheduling may keep the runs from overlapping fully.
  EXPECT_LE(most, 3);
}

TEST_F(Processes, UnreadableProcOrTopologyFailsTheRequest) {
  o_.proc_root = h_.Path("no-such-proc");
  auto r = GetAllProcesses(o_);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Short().find("no such file or directory"), std::string::npos);

  o_.proc_root = h_.Path("proc");
  // Replaces the fixture's topology with one that has no Machine.
  h_.Lstopo("<topology><object type=\"Package\" os_index=\"0\"/></topology>");
  r = GetAllProcesses(o_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Short(), "No Machine object in topology");
}

// Takes argv by value because args points into its strings, and ends args with the null that
// posix_spawn needs. The first argument must be a path, as PATH is not searched. The caller has to
// wait for the child.
pid_t Spawn(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  ::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ);
  return pid;
}

// The real /proc, lstopo and numastat of this machine.
TEST(ProcessesOnThisMachine, ChildrenAreListedUntilTheyEnd) {
  for (auto tool : {"/usr/bin/lstopo", "/usr/bin/numastat"}) {
    if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed";
  }
  pid_t stays = Spawn({"/bin/sleep", "30"});
  pid_t leaves = Spawn({"/bin/sleep", "0.3"});
  ASSERT_GT(stays, 0);
  ASSERT_GT(leaves, 0);
  // Reaps the short-lived child while the main thread is inside the listing; unreaped, it would
  // stay in /proc as a zombie instead of disappearing.
  std::thread reaper([leaves] { ::waitpid(leaves, nullptr, 0); });
  ProcessOptions o;
  o.topology.tools_dir = "/usr/bin";
  o.memusage.tools_dir = "/usr/bin";
  auto r = GetAllProcesses(o);
  // Joining and cleaning up come before the assertions, because a failed ASSERT returns at once
  // and destroying a joinable thread ends the program.
  reaper.join();
  ::kill(stays, SIGTERM);
  ::waitpid(stays, nullptr, 0);
  ASSERT_TRUE(r) << r.error().Short();

  const api::Process* found = nullptr;
  for (const auto& p : *r) {
    EXPECT_NE(p.PID, static_cast<uint32_t>(leaves));
    if (p.PID == static_cast<uint32_t>(stays)) found = &p;
  }
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->name, "sleep");
  EXPECT_EQ(found->cmdline, "/bin/sleep 30");
  EXPECT_EQ(found->PPID, static_cast<uint32_t>(::getpid()));
  EXPECT_EQ(found->user, ::getpwuid(::getuid())->pw_name);
  EXPECT_GT(found->DRAMUsage.value_or(0), 0u);
  // Demands a present 0, which an absent figure would not satisfy.
  EXPECT_EQ(found->CXLUsage, 0u);
  EXPECT_LT(found->CPUUsagePercentage, 50);
}

// Each listed process's split is the one its own "numastat -p PID" gives, for processes of
// different sizes listed together.
TEST(ProcessesOnThisMachine, EachSplitIsThatOfItsOwnNumastatRun) {
  for (auto tool : {"/usr/bin/lstopo", "/usr/bin/numastat"}) {
    if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed";
  }
  std::vector<pid_t> children;
  FakeHost dir;  // only its folder, for the pipes
  for (int i = 0; i < 12; i++) {
    // Each shell builds a string of its own size, says so through its pipe, then waits in
    // opening the pipe for reading, which no writer ever ends.
    std::string program = "x=$(head -c " + std::to_string(400000 * i + 1) + " /dev/zero | tr '\\0' a); echo > $0; read y < $0";
    std::string fifo = dir.Path("fifo" + std::to_string(i));
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The argument after the program becomes $0, which is how the shell knows its pipe.
    pid_t pid = Spawn({"/bin/sh", "-c", program, fifo});
    ASSERT_GT(pid, 0);
    children.push_back(pid);
    // Opening blocks until the shell opens its end, after its string is built, so memory has
    // settled before the listing.
    std::ifstream(fifo).get();
  }
  ProcessOptions o;
  o.topology.tools_dir = "/usr/bin";
  o.memusage.tools_dir = "/usr/bin";
  // Twelve children cannot fit in one run of five, so rows from several runs have to be matched to
  // the right PIDs.
  o.memusage.pids_per_run = 5;
  o.pause = [] {};
  auto r = GetAllProcesses(o);
  ASSERT_TRUE(r) << r.error().Short();
  auto cxl = topology::GetCXLNumaSet(o.topology);
  ASSERT_TRUE(cxl);
  std::set<uint64_t> sizes;
  for (pid_t pid : children) {
    auto own = tiering::GetProcessMemUsage(static_cast<uint32_t>(pid), *cxl, o.memusage);
    ASSERT_TRUE(own) << own.error().Short();
    auto p = std::find_if(r->begin(), r->end(), [&](const api::Process& x) { return x.PID == static_cast<uint32_t>(pid); });
    ASSERT_NE(p, r->end()) << pid;
    EXPECT_EQ(p->DRAMUsage, own->dram) << pid;
    EXPECT_EQ(p->CXLUsage, own->cxl) << pid;
    sizes.insert(own->dram);
  }
  // With equal sizes, figures swapped between processes would go unnoticed.
  EXPECT_GE(sizes.size(), 6u) << "the processes differ in size";
  for (pid_t pid : children) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
}

}  // namespace
}  // namespace cord::core
