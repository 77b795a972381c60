#include "lib/caps/caps.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "lib/log/log.h"
#include "tests/support/support.h"

namespace cord::caps {
namespace {

uint64_t Mask(std::initializer_list<int> caps) {
  uint64_t m = 0;
  for (int c : caps) m |= uint64_t(1) << c;
  return m;
}

std::map<std::string, uint64_t> StatusOf(const std::string& text) { return test::CapStatus(text); }

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs body in a child process (capabilities are changed for good) and returns what it returned.
std::string InChild(const std::function<std::string()>& body) { return test::InFreshChild(body); }

// What a program run from the child holds: the status of a shell that prints its own.
std::string ChildOfChild() {
  FILE* f = ::popen("cat /proc/self/status", "r");
  if (f == nullptr) return "";
  std::string out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  ::pclose(f);
  return out;
}

class Caps : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0 || !Holds(CAP_SETPCAP)) GTEST_SKIP() << "needs root with CAP_SETPCAP";
  }
};

// Root keeps only what it was told to, in every set, and so does whatever it runs; it can
// neither take a dropped capability back nor gain one through a set-user-ID program.
TEST_F(Caps, RootKeepsOnlyWhatItIsTold) {
  const uint64_t keep = Mask({CAP_DAC_OVERRIDE, CAP_NET_BIND_SERVICE});
  std::string text = InChild([] {
    auto r = DropAllBut({CAP_DAC_OVERRIDE, CAP_NET_BIND_SERVICE});
    std::string self = Slurp("/proc/self/status");
    const bool back = ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, CAP_SYS_ADMIN, 0, 0) == 0;
    return std::string(r && *r ? "dropped" : "kept") + (back ? " back" : "") + "\n--\n" + self + "\n--\n" +
           ChildOfChild();
  });
  ASSERT_EQ(text.substr(0, text.find('\n')), "dropped") << text;
  auto self = StatusOf(text.substr(text.find("--\n") + 3));
  auto child = StatusOf(text.substr(text.rfind("--\n") + 3));
  for (const char* set : {"CapEff", "CapPrm", "CapBnd"}) {
    EXPECT_EQ(self[set], keep) << set;
    EXPECT_EQ(child[set], keep) << set << " of a program it runs";
  }
  EXPECT_EQ(self["CapInh"], 0u);
  EXPECT_EQ(self["CapAmb"], 0u);
  EXPECT_EQ(self["NoNewPrivs"], 1u);
  EXPECT_EQ(child["NoNewPrivs"], 1u);
}

// A process that holds nothing beyond what it keeps is left as it is: no no_new_privs, no
// change to its bounding set (an ordinary user's process has a full one and nothing to drop).
TEST_F(Caps, NothingToDropChangesNothing) {
  std::string text = InChild([] {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) return std::string("setuid failed");
    std::string before = Slurp("/proc/self/status");
    auto r = DropAllBut({});
    return std::string(!r ? "failed: " + r.error().Short() : *r ? "dropped" : "kept") + "\n--\n" + before +
           "\n--\n" + Slurp("/proc/self/status");
  });
  ASSERT_EQ(text.substr(0, text.find('\n')), "kept") << text;
  auto before = StatusOf(text.substr(text.find("--\n") + 3));
  auto after = StatusOf(text.substr(text.rfind("--\n") + 3));
  EXPECT_EQ(after["CapPrm"], 0u);
  EXPECT_EQ(after["CapBnd"], before["CapBnd"]);
  EXPECT_EQ(after["NoNewPrivs"], 0u);
}

// A right the process lacks is named with what goes wrong; one it holds is not.
TEST_F(Caps, MissingRightsAreLoggedWithWhatFails) {
  std::string text = InChild([] {
    char path[] = "/tmp/caps-log-XXXXXX";
    int fd = ::mkstemp(path);
    if (fd < 0 || !DropAllBut({CAP_SYS_PTRACE})) return std::string("setup failed");
    log::ToStdoutAndFile(fd);
    const std::array<Right, 3> rights{{{CAP_SYS_PTRACE, "no maps of others"},
                                       {CAP_SYS_ADMIN, "no frame numbers"},
                                       {kRootUser, "no kernel.numa_balancing"}}};
    LogMissing(rights);
    log::Flush();
    log::ToStderr();
    std::string out = Slurp(path);
    ::unlink(path);
    return out;
  });
  EXPECT_EQ(text.find("CAP_SYS_PTRACE"), std::string::npos) << text;
  EXPECT_NE(text.find("Without CAP_SYS_ADMIN: no frame numbers\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("user ID 0"), std::string::npos) << "runs as root:\n" << text;
}

}  // namespace
}  // namespace cord::caps
