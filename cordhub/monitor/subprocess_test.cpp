// The supervisor's rules, shown with tiny shell programs and a recorded self-signal.
#include "cordhub/monitor/subprocess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "lib/log/log.h"
#include "tests/support/support.h"

namespace cord::monitor {
namespace {

using namespace std::chrono_literals;

// Moves one character past each hit, so overlapping matches count too: "aa" is found twice in
// "aaa".
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) n++;
  return n;
}

// Running, not a zombie waiting for a parent that does not reap.
bool Alive(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return false;
  // The command name stands in parentheses and may itself hold spaces or ')', so the last ')' is
  // the one that ends it. In "7 (a) b) S 1" the state letter S is two characters after it.
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// Polls every 20 ms and asks once more after the limit, so a condition that came true during the
// last sleep still counts. It only returns the outcome; the caller chooses between EXPECT and
// ASSERT.
template <class F>
bool Eventually(F f, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return f();
}

// Sends the manager's log to a file in a temporary directory, shortens the supervisor's waits and
// replaces its self-signal with a counter. Without that replacement a port conflict would send
// SIGTERM to the test process itself.
class Supervisor : public ::testing::Test {
 protected:
  void SetUp() override {
    log_fd_ = ::open((dir_ + "/cordhub.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    log::ToFile(log_fd_);
    opts_.restart_pause = 50ms;
    opts_.stop_grace = 500ms;
    opts_.signal_self = [this]() -> Result<void> {
      self_signals_++;
      return {};
    };
  }
  void TearDown() override {
    // Logging leaves the descriptor before it is closed; a later line could otherwise go to a
    // closed or reused number.
    log::ToStderr();
    ::close(log_fd_);
  }
  // Returns a full path. Its slash makes the supervisor run the file directly instead of searching
  // PATH, hence the interpreter line and the execute permission.
  std::string Script(const std::string& name, const std::string& body) {
    std::string p = dir_ + "/" + name;
    std::ofstream(p) << "#!/bin/sh\n" << body;
    ::chmod(p.c_str(), 0755);
    return p;
  }
  std::string ManagerLog() {
    log::Flush();
    return test::ReadFile(dir_ + "/cordhub.log");
  }
  // Gives 0 while the file is missing or empty, so a test can poll until the script has written
  // its process ID.
  pid_t FirstPid(const std::string& file) {
    std::ifstream in(file);
    pid_t p = 0;
    in >> p;
    return p;
  }

  // Declared before dir_, which is initialised from it.
  test::TempDir tmp_;
  const std::string dir_ = tmp_.path;
  int log_fd_ = -1;
  Options opts_;
  // Atomic because the supervisor's loop thread increments it while the test thread reads it.
  std::atomic<int> self_signals_{0};
};

TEST_F(Supervisor, CleanExitIsRestartedWithoutAnErrorLine) {
  std::string prog = Script("quick", "echo ran >> \"$1\"\n");
  std::string runs = dir_ + "/runs";
  auto p = MonitoredProcess::New(std::nullopt, prog, {runs}, opts_);
  ASSERT_TRUE(p) << p.error().Long();
  // A run after the first starts only once its "Restarting" line was logged, so three marks from
  // the script mean at least two such lines.
  EXPECT_TRUE(Eventually([&] { return Count(test::ReadFile(runs), "ran") >= 3; }));
  ASSERT_TRUE((*p)->Close());
  std::string log = ManagerLog();
  EXPECT_GE(Count(log, "Restarting [" + prog + " " + runs + "]"), 2u) << log;
  EXPECT_EQ(Count(log, "Failed"), 0u) << log;
  EXPECT_EQ(Count(log, "Shutting down process monitor for " + prog), 1u) << log;
  EXPECT_EQ(self_signals_, 0);
}

// Covers both ways a run can fail: exec reports an error, so there is never a process ID to
// signal, or the program starts and ends with a nonzero status. Neither is a port conflict, so the
// loop logs the error, pauses and starts again.
TEST_F(Supervisor, FailuresAreLoggedAndRetried) {
  struct Case {
    std::string prog, expect, cause;
  } cases[] = {
      {dir_ + "/missing", "Failed to start command [" + dir_ + "/missing -x]\n",
       "fork/exec " + dir_ + "/missing: no such file or directory"},
      {Script("fails", "exit 3\n"), "Failed to execute command [" + dir_ + "/fails -x]\n", "exit status 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prog);
    auto p = MonitoredProcess::New(std::nullopt, c.prog, {"-x"}, opts_);
    ASSERT_TRUE(p);
    EXPECT_TRUE(Eventually([&] { return Count(ManagerLog(), "Restarting [" + c.prog + " -x]") >= 2; }));
    EXPECT_TRUE((*p)->Close());
    EXPECT_NE(ManagerLog().find(c.expect), std::string::npos) << ManagerLog();
    EXPECT_NE(ManagerLog().find(c.cause), std::string::npos) << ManagerLog();
  }
  EXPECT_EQ(self_signals_, 0);
}

// Both streams share one pipe, so the reader finds the phrase in either. The loop then signals the
// manager once and ends without a restart, leaving the program running; Close waits the 500 ms
// grace and kills its process group.
TEST_F(Supervisor, PortConflictStopsTheManagerWithTheOperatorMessage) {
  // Either stream, and a program that lingers after saying so: Close still ends it.
  for (std::string redirect : {"", ">&2"}) {
    SCOPED_TRACE(redirect);
    self_signals_ = 0;
    // The redirect text has 0 or 3 characters, so the rounds use prom0 and prom3 and don't read
    // each other's files.
    std::string copy = dir_ + "/prom" + std::to_string(redirect.size()) + ".log";
    std::string prog = Script("prom" + std::to_string(redirect.size()),
                              "echo $$ > \"$1\"\necho starting\necho 'listen tcp :9091: bind: address already in use' " +
                                  redirect + "\necho after\nexec sleep 30\n");
    std::string pidfile = dir_ + "/pid" + std::to_string(redirect.size());
    auto p = MonitoredProcess::New(copy, prog, {pidfile}, opts_);
    ASSERT_TRUE(p);
    ASSERT_TRUE(Eventually([&] { return self_signals_ == 1; }));
    // The script writes its process ID before the conflict line, so the file is filled by the time
    // the self-signal is counted.
    pid_t pid = FirstPid(pidfile);
    auto t0 = std::chrono::steady_clock::now();
    auto res = (*p)->Close();
    // Far below the script's 30-second sleep, so the program can't have ended by itself.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    ASSERT_FALSE(res);
    EXPECT_TRUE(IsUnrecoverable(res.error()));
    EXPECT_EQ(res.error().Short(), prog +
                                       " port is in use. Please modify /etc/quanfeld/cordhub.yml, and restart the "
                                       "service with 'systemctl daemon-reload && systemctl restart cordhub'.");
    EXPECT_FALSE(Alive(pid));
    // Reading goes on after the conflict is reported, so the later line is copied as well.
    EXPECT_EQ(test::ReadFile(copy), "starting\nlisten tcp :9091: bind: address already in use\nafter\n");
    EXPECT_EQ(self_signals_, 1);
    EXPECT_EQ(Count(ManagerLog(), "Restarting [" + prog), 0u);
  }
  // Decided by the kind alone: the same words from anywhere else change nothing.
  EXPECT_FALSE(IsUnrecoverable(Error::New("Failed to start command [x]")));
  EXPECT_FALSE(IsUnrecoverable(Error::New("/x port is in use. Please modify /etc/quanfeld/cordhub.yml, and restart "
                                          "the service with 'systemctl daemon-reload && systemctl restart cordhub'.")));
}

// When the self-signal fails, its error takes the place of the conflict as the final result, and
// the operator message is found only in the log. The script exits right after its line, but a run
// keeps the first result delivered, so that exit doesn't hide the conflict.
TEST_F(Supervisor, FailedSelfSignalIsTheFinalResult) {
  opts_.signal_self = [] { return Result<void>(Fail("Failed to send SIGTERM to the current process")); };
  auto p = MonitoredProcess::New(std::nullopt, Script("conflict", "echo 'address already in use'\n"), {}, opts_);
  ASSERT_TRUE(p);
  EXPECT_TRUE(Eventually([&] { return Count(ManagerLog(), "port is in use") > 0; }));
  auto res = (*p)->Close();
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Short(), "Failed to send SIGTERM to the current process");
}

// 70000 characters exceed the 65536 limit, so the reader gives up on the output, sends SIGTERM and
// reaps the program before the loop may go on.
TEST_F(Supervisor, OverlongLineStopsTheRunBeforeTheNextStarts) {
  std::string pids = dir_ + "/pids";
  std::string prog = Script("long", "echo $$ >> \"$1\"\nhead -c 70000 /dev/zero | tr '\\0' a\necho\nexec sleep 30\n");
  auto p = MonitoredProcess::New(std::nullopt, prog, {pids}, opts_);
  ASSERT_TRUE(p);
  ASSERT_TRUE(Eventually([&] { return Count(test::ReadFile(pids), "\n") >= 2; }));
  pid_t first = FirstPid(pids);
  // Checked without polling: the second process ID can appear only after the first run was reaped.
  EXPECT_FALSE(Alive(first));
  ASSERT_TRUE((*p)->Close());
  EXPECT_NE(ManagerLog().find("Failed to read command output of [" + prog + " " + pids + "]"), std::string::npos);
  std::istringstream all(test::ReadFile(pids));
  for (pid_t pid; all >> pid;) EXPECT_FALSE(Alive(pid)) << pid;
}

TEST_F(Supervisor, LinesAreCopiedWhole) {
  // A line just under the limit, a carriage return dropped, a last line without a newline.
  std::string copy = dir_ + "/out.log";
  std::string prog = Script("lines",
                            "head -c 65000 /dev/zero | tr '\\0' b; echo\nprintf 'dos\\r\\n'\nprintf 'tail'\nexec sleep 30\n");
  auto p = MonitoredProcess::New(copy, prog, {}, opts_);
  ASSERT_TRUE(p);
  // Waits for "dos" and not for "tail": a last line without a newline stays in the reader's buffer
  // until the pipe ends, which happens here when Close stops the program.
  EXPECT_TRUE(Eventually([&] { return test::ReadFile(copy).ends_with("dos\n"); }));
  ASSERT_TRUE((*p)->Close());
  EXPECT_EQ(test::ReadFile(copy), std::string(65000, 'b') + "\ndos\ntail\n");
  // The program dies of SIGTERM, yet no failure is logged, because a loop that is stopping drops
  // the run's result.
  EXPECT_EQ(Count(ManagerLog(), "Failed"), 0u) << ManagerLog();
}

TEST_F(Supervisor, SignalReachesTheRunAndCloseTerminatesItOnce) {
  std::string copy = dir_ + "/out.log";
  std::string pidfile = dir_ + "/pid";
  // The traps are set before "ready" is printed, so a signal sent after that line meets a handler.
  // The shell runs a trap once its current command ends, and the short sleep keeps that well
  // within the grace period.
  std::string prog = Script("server", "trap 'echo hup' HUP\ntrap 'echo term; exit 0' TERM\necho $$ > \"$1\"\n"
                                      "echo ready\nwhile :; do sleep 0.05; done\n");
  auto p = MonitoredProcess::New(copy, prog, {pidfile}, opts_);
  ASSERT_TRUE(p);
  ASSERT_TRUE(Eventually([&] { return test::ReadFile(copy).find("ready") != std::string::npos; }));
  pid_t pid = FirstPid(pidfile);
  EXPECT_EQ((*p)->Pid(), pid);
  ASSERT_TRUE((*p)->Signal(SIGHUP));
  EXPECT_TRUE(Eventually([&] { return test::ReadFile(copy).find("hup") != std::string::npos; }));
  // The same process ID shows that the program handled the signal in place and was not restarted.
  EXPECT_EQ((*p)->Pid(), pid);
  ASSERT_TRUE((*p)->Close());
  EXPECT_FALSE(Alive(pid));
  EXPECT_EQ(test::ReadFile(copy), "ready\nhup\nterm\n");
}

// The process ID is written after the trap is set, so the program already ignores SIGTERM when
// Close is called. After 500 ms SIGKILL follows, and Close still succeeds: its result tells
// whether SIGTERM could be sent, not how the program ended.
TEST_F(Supervisor, CloseKillsAProgramThatIgnoresSigterm) {
  std::string pidfile = dir_ + "/pid";
  std::string prog = Script("stubborn", "trap '' TERM\necho $$ > \"$1\"\nwhile :; do sleep 0.05; done\n");
  auto p = MonitoredProcess::New(std::nullopt, prog, {pidfile}, opts_);
  ASSERT_TRUE(p);
  ASSERT_TRUE(Eventually([&] { return FirstPid(pidfile) != 0; }));
  pid_t pid = FirstPid(pidfile);
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE((*p)->Close());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_FALSE(Alive(pid));
}

// A failed exec leaves the run's process ID at 0, which Signal treats as success and Pid as no
// process. Close doesn't hang either, since the failed start delivers a result that wakes the
// loop.
TEST_F(Supervisor, SignalWithoutAStartedProgramSendsNothing) {
  auto p = MonitoredProcess::New(std::nullopt, dir_ + "/missing", {}, opts_);
  ASSERT_TRUE(p);
  EXPECT_TRUE((*p)->Signal(SIGHUP));
  EXPECT_FALSE((*p)->Pid());
  EXPECT_TRUE((*p)->Close());
}

// The log file is opened before the loop thread is created, so the error comes straight from New
// and no program is started.
TEST_F(Supervisor, UnwritableLogFile) {
  auto p = MonitoredProcess::New(dir_ + "/no/such/dir/x.log", "/bin/true", {}, opts_);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Short(), "Failed to create log file " + dir_ + "/no/such/dir/x.log: no such file or directory");
}

TEST_F(Supervisor, ProgramGetsOnlyItsStandardDescriptors) {
  // Held without close-on-exec, as a library or another thread of the manager may hold them.
  const int file = ::open("/dev/zero", O_RDONLY);
  int held[2];
  ASSERT_EQ(::pipe(held), 0);
  std::string copy = dir_ + "/out.log";
  auto p = MonitoredProcess::New(copy, test::FdListTool(), {}, opts_);
  ASSERT_TRUE(p);
  // A restarted run as well as the first.
  EXPECT_TRUE(Eventually([&] { return Count(test::ReadFile(copy), "0 /dev/null\n") >= 2; }));
  ASSERT_TRUE((*p)->Close());
  const std::string seen = test::ReadFile(copy);
  auto fds = test::ParseFdList(seen);
  // The fork copies the descriptors held above; they are missing from the list because the child
  // marks everything from 3 up close-on-exec just before exec.
  EXPECT_EQ(test::Beyond012(fds), std::vector<std::string>{}) << seen;
  EXPECT_EQ(fds[0], "/dev/null");
  EXPECT_TRUE(fds[1].starts_with("pipe:[") && fds[2] == fds[1]) << seen;
  for (int fd : {file, held[0], held[1]}) ::close(fd);
}

TEST_F(Supervisor, ChildDiesWithAManagerKilledOutright) {
  // A stand-in manager in a forked process, killed with SIGKILL: its program must not live on.
  std::string pidfile = dir_ + "/pid";
  // exec keeps the shell's process ID, so the number in the file is also that of sleep.
  std::string prog = Script("orphan", "echo $$ > \"$1\"\nexec sleep 30\n");
  // Forked before a supervisor exists here, so its threads live only in the new process and die
  // with it. The program asked the kernel for SIGKILL on the death of the thread that started it.
  pid_t mgr = ::fork();
  if (mgr == 0) {
    auto p = MonitoredProcess::New(std::nullopt, prog, {pidfile}, opts_);
    ::pause();
    ::_exit(0);
  }
  ASSERT_TRUE(Eventually([&] { return FirstPid(pidfile) != 0; }));
  pid_t child = FirstPid(pidfile);
  ::kill(mgr, SIGKILL);
  ::waitpid(mgr, nullptr, 0);
  // The program is not this process's child and can't be waited for here, so its state is polled.
  // The 5-second limit is well short of the 30-second sleep, so a natural end can't pass for a
  // kill.
  EXPECT_TRUE(Eventually([&] { return !Alive(child); }, 5s));
}

}  // namespace
}  // namespace cord::monitor
