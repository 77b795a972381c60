#include "proc/proc.h"

#include <gtest/gtest.h>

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
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(Run, MissingProgramAndWorkingDirectory) {
  auto r = proc::Run({"/nonexistent/tool"});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Short().find("no such file or directory"), std::string::npos);
  Options o;
  o.cwd = "/";
  o.extra_env = {"CORD_X=1"};
  auto w = proc::Run({"/bin/sh", "-c", "pwd; echo $CORD_X"}, o);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->out, "/\n1\n");
}

}  // namespace
}  // namespace cord::proc
