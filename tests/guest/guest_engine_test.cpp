// The tiering engine on a real kernel with tiered memory: pages really move between node 0 and
// the CPU-less node 1 as the agent's tiering endpoints ask, working sets come from soft-dirty
// bits, and nothing else is touched. Runs inside the guest (guest.sh).
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "guest.h"

namespace cord::test::guest {
namespace {

using nlohmann::json;

class Engine {
 public:
  Engine() {
    for (const char* p : {"memory_profiler", "data_mover", "decision_engine_bw"}) {
      procs_.push_back(std::make_unique<Process>(std::vector<std::string>{
          std::string(CORD_BINARY_DIR) + "/engine/bin/" + p, "--config-dir", "/etc/quanfeld", "--interval-ms", "500"}));
    }
  }
  ~Engine() {
    for (auto& p : procs_) {
      p->Signal(SIGTERM);
      p->Wait();
    }
  }
  bool Running() {
    for (auto& p : procs_) {
      if (::kill(p->pid(), 0) != 0 || ::waitpid(p->pid(), nullptr, WNOHANG) != 0) return false;
    }
    return true;
  }
  std::string Log() const {
    std::string all;
    for (auto& p : procs_) all += p->Out() + p->Err();
    return all;
  }

 private:
  std::vector<std::unique_ptr<Process>> procs_;
};

class GuestEngine : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(InGuest()) << "this program runs inside the guest: tests/guest/guest.sh";
    agent_ = new Agent();
    engine_ = new Engine();
  }
  static void TearDownTestSuite() {
    delete engine_;
    delete agent_;
  }
  void SetUp() override {
    ASSERT_TRUE(agent_->started()) << agent_->Log();
    ASSERT_TRUE(engine_->Running()) << engine_->Log();
  }
  void TearDown() override { EXPECT_TRUE(engine_->Running()) << engine_->Log(); }

  static void Ratio(double share) {
    const std::string body = json{{"enable", false}, {"policy", "bandwidth"}, {"DRAMCXLRatio", share}}.dump();
    ASSERT_EQ(agent_->Call("POST", "/v1/tiering/config", body).status, 204) << agent_->Log();
  }
  static double CxlShare(pid_t pid) {
    auto n = NumastatNodes(pid);
    return n.size() == 2 && n[0] + n[1] > 0 ? n[1] / (n[0] + n[1]) : -1;
  }
  static std::string Pid(pid_t pid) { return std::to_string(pid); }

  static Agent* agent_;
  static Engine* engine_;
};
Agent* GuestEngine::agent_ = nullptr;
Engine* GuestEngine::engine_ = nullptr;

TEST_F(GuestEngine, HoldsTheDramShareOfATargetAndLeavesOthersAlone) {
  Hog target(400, {"--localalloc"}), bystander(64, {"--membind=0"});
  ASSERT_TRUE(target.ready() && bystander.ready());
  ASSERT_LT(CxlShare(target.pid()), 0.02);

  Ratio(0.5);
  ASSERT_EQ(agent_->Call("POST", "/v1/tiering/process/" + Pid(target.pid())).status, 204);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(Eventually([&] {
    const double s = CxlShare(target.pid());
    return s >= 0.45 && s <= 0.55;
  })) << CxlShare(target.pid()) << "\n" << engine_->Log();
  std::cout << "half of 400 MiB on the CPU-less node after "
            << std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() << " s\n";

  // Once the share is held nothing moves any more: moved pages must not look hot and come back.
  const std::string moves = "/var/lib/quanfeld/engine/moves/pages.csv";
  std::this_thread::sleep_for(std::chrono::seconds(4));
  const std::string settled = ReadFile(moves);
  std::this_thread::sleep_for(std::chrono::seconds(4));
  EXPECT_EQ(ReadFile(moves), settled) << "the engine kept moving pages after the share was held";

  // The agent reports the movement from the mover's counters.
  const std::string metrics = agent_->Call("GET", "/v1/tiering/metrics").body;
  EXPECT_GT(Sample(metrics, "total_moved_pages_per_second", "pid", Pid(target.pid())).value_or(0), 0) << metrics;
  EXPECT_GT(Sample(metrics, "process_cxl_usage_bytes", "pid", Pid(target.pid())).value_or(0), 180 * kMiB) << metrics;

  Ratio(1.0);
  EXPECT_TRUE(Eventually([&] { return CxlShare(target.pid()) < 0.01; })) << CxlShare(target.pid());
  EXPECT_EQ(NodesOf(bystander.pid(), bystander.addr(), 64)[0], (64u << 20) / 4096) << "the bystander was moved";
  ASSERT_EQ(agent_->Call("DELETE", "/v1/tiering/process/" + Pid(target.pid())).status, 204);
}

TEST_F(GuestEngine, WorkingSetFromWrittenPagesAndHotPagesOnDram) {
  Hog hog(300, {"--localalloc"}, 50);
  ASSERT_TRUE(hog.ready());
  auto wss = [&] {
    return Sample(agent_->Call("GET", "/v1/wss/metrics").body, "wss_total_bytes", "pid", Pid(hog.pid()));
  };
  ASSERT_EQ(agent_->Call("POST", "/v1/wss/processes/" + Pid(hog.pid()) + "?duration=0").status, 200);
  // Under emulation the first round may end before the process has rewritten all 50 MiB once.
  ASSERT_TRUE(Eventually([&] { return wss().value_or(0) > 45 * kMiB; })) << wss().value_or(0) << engine_->Log();
  // Every round's working set: the 50 MiB it keeps writing and a few pages of stack and libraries.
  for (int i = 0; i < 3; i++) {
    EXPECT_NEAR(wss().value_or(0), 50 * kMiB, 5 * kMiB);
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
  }

  Ratio(0.2);
  ASSERT_EQ(agent_->Call("POST", "/v1/tiering/process/" + Pid(hog.pid())).status, 204);
  EXPECT_TRUE(Eventually([&] {
    const auto hot = NodesOf(hog.pid(), hog.addr(), 50);
    const auto all = NodesOf(hog.pid(), hog.addr(), 300);
    return hot[0] >= hot[1] * 50 && all[1] >= (230u << 20) / 4096;
  })) << "hot on node 0/1: " << NodesOf(hog.pid(), hog.addr(), 50)[0] << "/" << NodesOf(hog.pid(), hog.addr(), 50)[1]
      << ", all on node 1: " << NodesOf(hog.pid(), hog.addr(), 300)[1] << "\n" << engine_->Log();
  // While it is tiered its working set is still measured. In a round that moves pages some of the
  // moved ones read as written, so the figure settles once the placement has.
  EXPECT_TRUE(Eventually([&] { return std::abs(wss().value_or(0) - 50 * kMiB) < 5 * kMiB; })) << wss().value_or(0);

  ASSERT_EQ(agent_->Call("DELETE", "/v1/wss/processes/" + Pid(hog.pid())).status, 200);
  ASSERT_EQ(agent_->Call("DELETE", "/v1/tiering/process/" + Pid(hog.pid())).status, 204);
}

TEST_F(GuestEngine, ATargetThatEndsAndADamagedDocumentAreSurvived) {
  Ratio(0.3);
  pid_t gone = 0;
  {
    Hog hog(200, {"--localalloc"});
    ASSERT_TRUE(hog.ready());
    gone = hog.pid();
    ASSERT_EQ(agent_->Call("POST", "/v1/tiering/process/" + Pid(gone)).status, 204);
    Eventually([&] { return CxlShare(gone) > 0.05; }, std::chrono::seconds(20));
    hog.Kill();
  }
  EXPECT_TRUE(Eventually([&] { return engine_->Log().find("target " + Pid(gone) + " has ended") != std::string::npos; }))
      << engine_->Log();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  // One line says so, and no error names it.
  std::istringstream log(engine_->Log());
  int lines = 0;
  for (std::string l; std::getline(log, l);) lines += l.find(" " + Pid(gone)) != std::string::npos;
  EXPECT_EQ(lines, 1) << engine_->Log();

  // A damaged document: the engine keeps the last good one and says so once.
  const std::string good = ReadFile("/etc/quanfeld/cordtier_cfg.json");
  std::ofstream("/etc/quanfeld/cordtier_cfg.json") << "{\"global\": ";
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_TRUE(engine_->Running()) << engine_->Log();
  std::ofstream("/etc/quanfeld/cordtier_cfg.json") << good;

  Hog later(100, {"--localalloc"});
  ASSERT_TRUE(later.ready());
  ASSERT_EQ(agent_->Call("POST", "/v1/tiering/process/" + Pid(later.pid())).status, 204);
  EXPECT_TRUE(Eventually([&] { return CxlShare(later.pid()) > 0.6; })) << CxlShare(later.pid()) << engine_->Log();
  const std::string all = engine_->Log();
  size_t damaged = 0;
  for (size_t at = all.find("Failed to parse"); at != std::string::npos; at = all.find("Failed to parse", at + 1)) damaged++;
  EXPECT_GE(damaged, 1u) << all;
  EXPECT_LE(damaged, 3u) << all;  // once per program at most
}

}  // namespace
}  // namespace cord::test::guest
