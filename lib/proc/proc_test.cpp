/*
 * Runs real programs, mostly /bin/sh, through proc::Run and checks what comes back: streams, exit
 * code, time-out, start failure, directory and environment. The last test runs a
 * descriptor-listing tool from several threads at once to see what a child inherits.
 */
#include "lib/proc/proc.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "tests/support/support.h"

namespace cord::proc {
namespace {

TEST(Run, CapturesBothStreamsAndTheExitCode) {
  auto r = proc::Run({"/bin/sh", "-c", "echo out; echo err >&2; exit 3"});
  ASSERT_TRUE(r) << r.error().Short();
  EXPECT_EQ(r->out, "out\n");
  EXPECT_EQ(r->err, "err\n");
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_FALSE(r->Success());
}

TEST(Run, LargeOutputOnBothPipesDoesNotDeadlock) {
  // Each stream is far larger than a default Linux pipe buffer, and standard output is filled
  // first, so a reader waiting on standard error alone would hang.
  auto r = proc::Run({"/bin/sh", "-c", "head -c 1000000 /dev/zero; head -c 1000000 /dev/zero >&2"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out.size(), 1000000u);
  EXPECT_EQ(r->err.size(), 1000000u);
}

TEST(Run, TimeoutKillsTheWholeGroup) {
  Options o;
  o.timeout = std::chrono::milliseconds(200);
  auto start = std::chrono::steady_clock::now();
  // The grandchild holds the pipe too; it must not keep us waiting.
  auto r = proc::Run({"/bin/sh", "-c", "sleep 30 & sleep 30"}, o);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->timed_out);
  // The bound is far above the 200 ms time-out yet well below the 30 s sleeps, so it fails only if
  // Run waited for one of them.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(Run, MissingProgramAndWorkingDirectory) {
  auto r = proc::Run({"/nonexistent/tool"});
  ASSERT_FALSE(r);
  // A failed exec comes back as the spawn call's own error, not as an exit code in Output.
  EXPECT_NE(r.error().Short().find("no such file or directory"), std::string::npos);
  Options o;
  o.cwd = "/";
  o.extra_env = {"CORD_X=1"};
  auto w = proc::Run({"/bin/sh", "-c", "pwd; echo $CORD_X"}, o);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->out, "/\n1\n");
}

// Descriptors opened without close-on-exec (as a library or another thread may open them) stay
// in the server; the tool sees /dev/null and its own two pipes, even while other tools run.
TEST(Run, ToolGetsOnlyItsStandardDescriptors) {
  const int file = ::open("/dev/zero", O_RDONLY);
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_TRUE(file >= 0 && sock >= 0);
  // The vector has its full size before the threads start, so each thread writes to its own
  // element through a stable reference.
  std::vector<Result<Output>> runs(4);
  std::vector<std::thread> threads;
  for (auto& r : runs) threads.emplace_back([&r] { r = proc::Run({test::FdListTool()}); });
  for (auto& t : threads) t.join();
  for (auto& r : runs) {
    ASSERT_TRUE(r) << r.error().Short();
    ASSERT_TRUE(r->Success()) << r->err;
    auto fds = test::ParseFdList(r->out);
    EXPECT_EQ(test::Beyond012(fds), std::vector<std::string>{}) << r->out;
    EXPECT_EQ(fds[0], "/dev/null");
    // The pipe names carry inode numbers, so differing names show that the two streams are not
    // merged.
    EXPECT_TRUE(fds[1].starts_with("pipe:[") && fds[2].starts_with("pipe:[") && fds[1] != fds[2]) << r->out;
  }
  for (int fd : {file, pipefd[0], pipefd[1], sock}) ::close(fd);
}

}  // namespace
}  // namespace cord::proc
