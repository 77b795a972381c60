/*
 * Checks how numastat's text becomes DRAM and CXL byte counts, and how the calls that run numastat
 * batch, retry and fail. The parser tests pass text straight to ParseNumastat and
 * ParseNumastatProcesses. The StandIn tests write a shell script named numastat into a temporary
 * directory and point tools_dir at it, so that each test decides the output, the exit status and
 * what is logged about the runs. The last two tests run /usr/bin/numastat and are skipped where it
 * is missing. The very last compares separate runs with each other, so its child processes must be
 * asleep before it measures.
 */
#include "cordhost/tiering/memusage.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

namespace cord::tiering {
namespace {

// A file that cannot be opened gives an empty string, not a failure. The polling of /proc further
// down relies on this, since a process can end between two reads.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Fixture(const std::string& name) { return ReadAll(std::string(CORD_TESTDATA) + "/" + name); }

// Values are in units of 1048576 bytes, and fractions are dropped only after adding. 2.42 gives
// 2537553 (from 2537553.92) and 0.30 gives 314572 (from 314572.8), but with both on DRAM nodes the
// sum 2.72 gives 2852126, one more than the two truncated parts together.
TEST(ParseNumastat, Splits) {
  // The node number in the header decides the kind, not the column's position: with Node 3 and
  // Node 7 as columns and {7} as CXL, 0.50 becomes 524288 DRAM bytes and 0.25 becomes 262144 CXL
  // bytes. Without a header there are no nodes to add up, so the result is 0 and 0 without an
  // error.
  struct Case {
    std::string name, text;
    std::set<uint32_t> cxl;
    uint64_t dram, cxlBytes;
  } cases[] = {
      // The row total 2.72 is not used.
      {"two nodes, node 1 is CXL", Fixture("numastat_two_nodes.txt"), {1}, 2537553, 314572},
      {"no CXL nodes", Fixture("numastat_two_nodes.txt"), {}, 2852126, 0},
      {"twelve nodes in one row", Fixture("numastat_12_nodes_wide.txt"), {8, 9, 10, 11}, 18266193, 121687244},
      {"twelve nodes split into blocks", Fixture("numastat_12_nodes_80_columns.txt"), {8, 9, 10, 11}, 18266193,
       121687244},
      {"no header", "Total 5.00 5.00\n", {}, 0, 0},
      {"extra values are ignored", " Node 0 Node 1 Total\nTotal 1.00 2.00 3.00 6.00\n", {1}, 1048576, 2097152},
      {"later Total row wins", " Node 0 Total\nTotal 1.00 1.00\nTotal 2.00 2.00\n", {}, 2097152, 0},
      {"blank and ragged lines", "\n\n   \n\t Node 3   Node 7 Total\r\nTotal\t0.50 0.25\t0.75\n", {7}, 524288, 262144},
  };
  for (const auto& c : cases) {
    auto u = ParseNumastat(c.text, c.cxl);
    ASSERT_TRUE(u) << c.name << ": " << u.error().Short();
    EXPECT_EQ(u->dram, c.dram) << c.name;
    EXPECT_EQ(u->cxl, c.cxlBytes) << c.name;
  }
}

// The last number of a Total row counts as the row total, so 2.42 2.72 under two nodes leaves one
// value for two nodes. The texts nan, -1.00 and 1e300 are all valid floating-point numbers, so
// they must be turned down by their value, before a conversion to uint64_t that could not
// represent them.
TEST(ParseNumastat, BadOutputIsAnError) {
  struct Case {
    std::string name, text, want;
  } cases[] = {
      {"missing column", " Node 0 Node 1 Total\nTotal 2.42 2.72\n", "1 values for 2 nodes"},
      {"no Total row", " Node 0 Node 1 Total\nHeap 1.00 1.00 2.00\n", "no Total row"},
      {"not a number", " Node 0 Total\nTotal abc 1.00\n", "Failed to parse numastat value abc of node 0"},
      {"not finite", " Node 0 Total\nTotal nan 1.00\n", "value nan"},
      {"negative", " Node 0 Total\nTotal -1.00 1.00\n", "value -1.00"},
      {"beyond 64 bits", " Node 0 Total\nTotal 1e300 1e300\n", "beyond 64 bits"},
  };
  for (const auto& c : cases) {
    auto u = ParseNumastat(c.text, {});
    ASSERT_FALSE(u) << c.name;
    // Matching a part of the message ties the test to the reason and the offending value, while
    // the text around them may change.
    EXPECT_NE(u.error().Short().find(c.want), std::string::npos) << c.name << ": " << u.error().Short();
  }
}

TEST(ParseNumastatProcesses, RowsOfSeveralProcesses) {
  auto rows = ParseNumastatProcesses(Fixture("numastat_processes_two_nodes.txt"), {1});
  ASSERT_TRUE(rows) << rows.error().Short();
  ASSERT_EQ(rows->size(), 3u);
  // The same split as the one-process table of the same figures; the row total is not used.
  EXPECT_EQ(rows->at(4711).dram, 2537553u);
  // PID 4711 has 2.42 and 0.30 again, so the byte counts must be truncated in the same way as in
  // ParseNumastat, or a batch and a lone run would disagree.
  EXPECT_EQ(rows->at(4711).cxl, 314572u);
  EXPECT_EQ(rows->at(5506).dram, 4236247u);
  EXPECT_EQ(rows->at(5506).cxl, 1048576u);
  EXPECT_EQ(rows->at(1).cxl, 0u);

  // Output without per-process rows is a success with an empty map, which lets the caller give
  // those PIDs runs of their own. A table that is there but damaged is an error. The row "7 1.00
  // 2.00" has a number for each node but none for Total, so it is refused instead of being read
  // with a column missing.
  struct Case {
    std::string name, text, want;  // want: "" for no rows, else the error's text
  } cases[] = {
      // What numastat prints when one PID of its list has gone.
      {"no table", "\nPer-node process memory usage (in MBs)\n", ""},
      {"a one-process table", Fixture("numastat_two_nodes.txt"), ""},
      {"blocks", "PID Node 0 Total\n1 (a) 1.00 1.00\nPID Node 1 Total\n1 (a) 3.00 3.00\n", "into blocks"},
      {"no row total", "PID Node 0 Node 1\n1 (a) 1.00 2.00\n", "no row-total column"},
      {"short row", "PID Node 0 Node 1 Total\n7 1.00 2.00\n", "PID 7 has 2 values for 2 nodes"},
      {"not a number", "PID Node 0 Total\n7 (a) x 1.00\n", "value x of node 0"},
  };
  for (const auto& c : cases) {
    auto r = ParseNumastatProcesses(c.text, {});
    if (c.want.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().Short();
      EXPECT_TRUE(r->empty()) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_NE(r.error().Short().find(c.want), std::string::npos) << c.name << ": " << r.error().Short();
    }
  }
}

// Each test gets its own directory with its own numastat script, so scripts and logs of different
// tests cannot mix.
class StandIn : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the directory's final name over the XXXXXX, so this must be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/cordhost-numastat-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    opts_.tools_dir = dir_;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  void Tool(const std::string& body) {
    // The temporary stream is closed at the end of this statement. That matters because Linux
    // refuses to execute a file that is still open for writing. A second call in the same test
    // replaces the earlier script.
    std::ofstream(dir_ + "/numastat") << "#!/bin/sh\n" << body << "\n";
    std::filesystem::permissions(dir_ + "/numastat", std::filesystem::perms::owner_all);
  }
  std::string dir_;
  MemUsageOptions opts_;
};

TEST_F(StandIn, RunsWithTheArgumentsAndAWideScreen) {
  // Each check has its own exit status, so a failure shows which one broke: 9 for the arguments, 8
  // for the screen width, 7 for the locale. A wide screen keeps the table from being split into
  // blocks, and the C locale keeps the decimal point and the messages as the parsers expect them.
  Tool("[ \"$1 $2 $#\" = \"-p 4711 2\" ] || exit 9\n"
       "[ \"$NUMASTAT_WIDTH\" -ge 100000 ] || exit 8\n"
       "[ \"$LC_ALL\" = C ] || exit 7\n"
       "cat '" + std::string(CORD_TESTDATA) + "/numastat_two_nodes.txt'");
  auto u = GetProcessMemUsage(4711, {1}, opts_);
  ASSERT_TRUE(u) << u.error().Short();
  EXPECT_EQ(u->dram, 2537553u);
  EXPECT_EQ(u->cxl, 314572u);
}

TEST_F(StandIn, Failures) {
  // $2 is the PID, because the arguments are "-p 42". The script's standard error must end up in
  // the error text after the exit status.
  Tool("echo \"Can't read /proc/$2/numa_maps\" >&2; exit 1");
  auto u = GetProcessMemUsage(42, {}, opts_);
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().Short(), "Error executing numastat command: exit status 1: Can't read /proc/42/numa_maps");

  // exec makes sleep the direct child, with no shell in between. The 300 ms limit is far below the
  // 30 s sleep, so returning within 10 s proves that the call did not wait for the child to end by
  // itself.
  Tool("exec sleep 30");
  opts_.timeout = std::chrono::milliseconds(300);
  auto start = std::chrono::steady_clock::now();
  u = GetProcessMemUsage(42, {}, opts_);
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().Short(), "'numastat -p 42' timed out within 300ms");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));

  // With the script gone, the child cannot be started at all. Only the start of the message is
  // checked, as the rest depends on how starting it fails.
  std::filesystem::remove(dir_ + "/numastat");
  u = GetProcessMemUsage(42, {}, opts_);
  ASSERT_FALSE(u);
  EXPECT_NE(u.error().Short().find("Error executing numastat command: "), std::string::npos) << u.error().Short();
}

// Several PIDs per run; a PID the run leaves out, a run that fails and a lone PID each get a
// run of their own, whose result (split or failure) is the one reported.
TEST_F(StandIn, ManyProcessesInFewRuns) {
  std::string log = dir_ + "/runs";
  // Two arguments mean a lone PID: 13 fails and the others print the fixture. A longer list fails
  // if it holds 21, and otherwise prints a row for each PID but 12 and 13. Batch rows say 1.00 and
  // 2.00 while the fixture gives 2537553 and 314572, so the numbers tell which kind of run a
  // result came from.
  Tool("echo \"$*\" >> '" + log + "'\n"
       "[ $# -eq 2 ] && { [ $2 = 13 ] && exit 1; exec cat '" + std::string(CORD_TESTDATA) + "/numastat_two_nodes.txt'; }\n"
       "case \" $* \" in *\" 21 \"*) exit 1;; esac\n"
       "echo 'PID  Node 0  Node 1  Total'; shift\n"
       "for p; do [ $p = 12 ] || [ $p = 13 ] || echo \"$p (sleep) 1.00 2.00 3.00\"; done");
  opts_.pids_per_run = 3;
  // The second 11 is dropped before the list is cut up, which leaves eight PIDs in runs of three,
  // three and two.
  auto got = GetProcessesMemUsage({10, 11, 12, 20, 21, 22, 30, 11, 13}, {1}, opts_);
  // Runs: [10 11 12] (12 left out), [20 21 22] (fails), [30 13] (13 left out); then 12, 20, 21,
  // 22 and 13 alone, where 13 fails.
  ASSERT_EQ(got.size(), 8u);
  for (uint32_t pid : {10u, 11u, 30u}) {
    ASSERT_TRUE(got.at(pid)) << pid;
    EXPECT_EQ(got.at(pid)->dram, 1048576u) << pid;
    EXPECT_EQ(got.at(pid)->cxl, 2097152u) << pid;
  }
  for (uint32_t pid : {12u, 20u, 21u, 22u}) {
    ASSERT_TRUE(got.at(pid)) << pid;
    EXPECT_EQ(got.at(pid)->dram, 2537553u) << pid;
    EXPECT_EQ(got.at(pid)->cxl, 314572u) << pid;
  }
  ASSERT_FALSE(got.at(13));
  EXPECT_EQ(got.at(13).error().Short(), "Error executing numastat command: exit status 1");
  std::istringstream runs(ReadAll(log));
  // A multiset leaves the order of the runs open, as they may overlap, but still counts a run that
  // was made twice.
  std::multiset<std::string> lines;
  for (std::string l; std::getline(runs, l);) lines.insert(l);
  EXPECT_EQ(lines, (std::multiset<std::string>{"-p 10 11 12", "-p 20 21 22", "-p 30 13", "-p 12", "-p 20", "-p 21",
                                                "-p 22", "-p 13"}));
}

// numastat names on standard error the processes whose memory maps it could not read (another
// user's without CAP_SYS_PTRACE, or one that has gone) and still ends with status 0: alone it
// prints no table, among others a row of zeros. They fail with its reason rather than read as
// processes without memory, straight from a run of many PIDs.
TEST_F(StandIn, ProcessesNumastatCannotReadFailWithItsReason) {
  std::string log = dir_ + "/runs";
  // The first loop reports unreadable PIDs on standard error. A lone unreadable PID then gets no
  // table, and in a list it gets a row of zeros, which would pass for a process without memory if
  // standard error were not looked at.
  Tool("echo \"$*\" >> '" + log + "'\n"
       "shift; echo; echo 'Per-node process memory usage (in MBs)'; table=yes\n"
       "for p; do case $p in\n"
       "  7|8) echo \"Can't read /proc/$p/numa_maps: Permission denied\" >&2; table=no;;\n"
       "  9) echo \"Can't read /proc/$p/numa_maps: No such file or directory\" >&2; table=no;;\n"
       "esac; done\n"
       "if [ $# -eq 1 ]; then [ $table = yes ] && cat '" + std::string(CORD_TESTDATA) + "/numastat_two_nodes.txt'; exit 0; fi\n"
       "echo 'PID   Node 0   Node 1   Total'; echo '----'\n"
       "for p; do case $p in\n"
       "  7|8|9) echo \"$p (x)  0.00  0.00  0.00\";;\n"
       "  *) echo \"$p (x)  2.42  0.30  2.72\";;\n"
       "esac; done\n"
       "exit 0");
  struct Case {
    uint32_t pid;
    int errnum;
    std::string text;
  };
  const std::vector<Case> cases = {
      {7, EACCES, "Failed to read the memory maps of process 7, which takes CAP_SYS_PTRACE: numastat: /proc/7/numa_maps: "
                  "permission denied"},
      {9, ENOENT, "numastat: /proc/9/numa_maps: no such file or directory"},
  };
  for (const auto& c : cases) {
    auto one = GetProcessMemUsage(c.pid, {1}, opts_);
    ASSERT_FALSE(one) << c.pid;
    EXPECT_EQ(one.error().Short(), c.text);
    EXPECT_EQ(one.error().Errnum(), c.errnum) << c.pid;
  }
  // Drops the entries of the lone runs above, so that the log holds just the batch.
  std::filesystem::remove(log);
  opts_.pids_per_run = 5;
  auto many = GetProcessesMemUsage({5, 7, 8, 9, 6}, {1}, opts_);
  ASSERT_EQ(many.size(), 5u);
  for (const auto& c : cases) {
    ASSERT_FALSE(many.at(c.pid)) << c.pid;
    EXPECT_EQ(many.at(c.pid).error().Short(), c.text);
  }
  ASSERT_FALSE(many.at(8));
  EXPECT_EQ(many.at(8).error().Errnum(), EACCES);
  // 5 comes before the unreadable PIDs and 6 after them, so neither may be affected by its
  // neighbours' failures.
  for (uint32_t pid : {5u, 6u}) {
    ASSERT_TRUE(many.at(pid)) << pid << ": " << many.at(pid).error().Short();
    EXPECT_EQ(many.at(pid)->dram, 2537553u) << pid;
  }
  std::istringstream runs(ReadAll(log));
  std::multiset<std::string> lines;
  for (std::string l; std::getline(runs, l);) lines.insert(l);
  // One run for all five: a PID with a stated reason is settled and is not run again, unlike one
  // that is simply left out.
  EXPECT_EQ(lines, (std::multiset<std::string>{"-p 5 7 8 9 6"}));
}

TEST(GetProcessMemUsage, RealNumastatOnThisProcess) {
  if (::access("/usr/bin/numastat", X_OK) != 0) GTEST_SKIP() << "numastat is not installed";
  MemUsageOptions o;
  o.tools_dir = "/usr/bin";
  auto dram = GetProcessMemUsage(::getpid(), {}, o);
  ASSERT_TRUE(dram) << dram.error().Short();
  EXPECT_GT(dram->dram, 0u);
  EXPECT_EQ(dram->cxl, 0u);
  // Calling node 0 CXL must move its bytes to the other field. The zero DRAM below holds when this
  // process has no pages on other nodes.
  auto cxl = GetProcessMemUsage(::getpid(), {0}, o);
  ASSERT_TRUE(cxl) << cxl.error().Short();
  EXPECT_EQ(cxl->dram, 0u);
  EXPECT_GT(cxl->cxl, 0u);
}

// The split of many processes from one run is the split each gets from a run of its own, for
// processes of different sizes and one that has gone.
TEST(GetProcessesMemUsage, RealNumastatGivesEachProcessItsOwnSplit) {
  if (::access("/usr/bin/numastat", X_OK) != 0) GTEST_SKIP() << "numastat is not installed";
  std::vector<pid_t> children;
  std::vector<uint32_t> pids;
  // The last two shells hold strings of 3000000 and 9000000 bytes, so the splits differ in size.
  // tr replaces the zero bytes because a shell variable cannot hold them. Without exec the shell
  // stays alive as the parent of its sleep and keeps the string.
  const char* programs[] = {"exec sleep 60", "x=$(head -c 3000000 /dev/zero | tr '\\0' a); sleep 60",
                            "x=$(head -c 9000000 /dev/zero | tr '\\0' b); sleep 60"};
  for (int i = 0; i < 9; i++) {
    pid_t pid = ::fork();
    // Its own process group lets the cleanup kill the shell together with the sleep it started.
    // _exit ends a child whose exec failed without running the test program's exit handlers.
    if (pid == 0) {
      ::setpgid(0, 0);
      ::execl("/bin/sh", "sh", "-c", programs[i % 3], nullptr);
      ::_exit(127);
    }
    children.push_back(pid);
    pids.push_back(static_cast<uint32_t>(pid));
  }
  // This child is reaped at once, so its PID no longer has an entry under /proc, not even as a
  // zombie.
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  // Wait until each sleeps, or has built its string and waits for its sleep.
  auto sleeping = [](pid_t pid) {
    std::string p = std::to_string(pid);
    if (ReadAll("/proc/" + p + "/comm") == "sleep\n") return true;
    // A shell starts its sleep only after the assignment is done, so a child named sleep shows
    // that the string is complete.
    std::istringstream kids(ReadAll("/proc/" + p + "/task/" + p + "/children"));
    for (std::string k; kids >> k;)
      if (ReadAll("/proc/" + k + "/comm") == "sleep\n") return true;
    return false;
  };
  for (pid_t pid : children) {
    // Waits up to about 10 s for each child, in 1000 steps of 10 ms.
    for (int i = 0; i < 1000 && !sleeping(pid); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(sleeping(pid)) << pid;
  }
  MemUsageOptions o;
  o.tools_dir = "/usr/bin";
  std::vector<uint32_t> with_gone = pids;
  with_gone.push_back(static_cast<uint32_t>(gone));
  // Nine or ten PIDs fit into one run at the default of 64. Adding the ended process makes that
  // run useless for the others as well, so the second list exercises the fallback to lone runs.
  for (const std::set<uint32_t>& cxl : {std::set<uint32_t>{}, std::set<uint32_t>{0}}) {
    for (const auto& list : {pids, with_gone}) {
      auto many = GetProcessesMemUsage(list, cxl, o);
      ASSERT_EQ(many.size(), list.size());
      for (uint32_t pid : list) {
        auto one = GetProcessMemUsage(pid, cxl, o);
        // Both ways must agree on failure too, which is what the ended process checks. Exact
        // equality below is possible only because the children sleep and their memory stays as it
        // is.
        ASSERT_EQ(static_cast<bool>(one), static_cast<bool>(many.at(pid))) << pid;
        if (!one) continue;
        EXPECT_EQ(many.at(pid)->dram, one->dram) << pid;
        EXPECT_EQ(many.at(pid)->cxl, one->cxl) << pid;
      }
    }
  }
  // The negative PID addresses the whole group, and waitpid then reaps the direct child.
  for (pid_t pid : children) {
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
}

}  // namespace
}  // namespace cord::tiering
