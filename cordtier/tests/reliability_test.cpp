#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <set>
#include <thread>

#include "cordtier/src/common.hpp"
#include "cordtier/tests/testutil.hpp"

namespace cordtier::test {
namespace {

// Several processes with several threads each add their own PIDs and remove
// half of them again, while a reader keeps parsing the raw document.
TEST(CordtierReliability, ConcurrentTargetChangesAllLand) {
  ConfigFixture fx;
  constexpr int kProcs = 3, kThreads = 3, kPerThread = 20;
  std::vector<pid_t> kids;
  for (int p = 0; p < kProcs; ++p) {
    pid_t pid = fork();
    if (pid == 0) {
      std::vector<std::thread> ts;
      std::atomic<int> failed{0};
      for (int t = 0; t < kThreads; ++t)
        ts.emplace_back([&, t] {
          const int base = 1000 * (p * kThreads + t + 1);
          for (int i = 0; i < kPerThread; ++i)
            if (cordtier_set("add_targets", std::to_string(base + i).c_str()) != 0) ++failed;
          for (int i = 0; i < kPerThread; i += 2)
            if (cordtier_set("rm_targets", std::to_string(base + i).c_str()) != 0) ++failed;
        });
      for (auto& t : ts) t.join();
      _exit(failed == 0 ? 0 : 1);
    }
    kids.push_back(pid);
  }
  // The reader starts after the forks: a child must not inherit a lock that
  // one of our threads holds at that moment.
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0}, broken{0};
  std::thread reader([&] {
    while (!stop) {
      try {
        if (!json::parse(ReadFile(fx.DocPath())).is_object()) ++broken;
      } catch (const std::exception&) {
        ++broken;
      }
      Out o = Get(".");
      if (o.rc < 0) ++broken;
      ++reads;
    }
  });
  for (pid_t k : kids) {
    int st = 0;
    waitpid(k, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  }
  stop = true;
  reader.join();
  EXPECT_EQ(broken.load(), 0);
  EXPECT_GT(reads.load(), 0);

  json want = json::array();
  for (int w = 1; w <= kProcs * kThreads; ++w)
    for (int i = 1; i < kPerThread; i += 2) want.push_back(1000 * w + i);
  std::sort(want.begin(), want.end());
  EXPECT_EQ(fx.Doc()["memory_profiler"]["targets"], want);
}

// Writers killed at random points: the document is always whole, the history
// always one array followed by NUL bytes, and every entry that a writer
// reported as written is in it.
TEST(CordtierReliability, KilledWritersLoseNothing) {
  ConfigFixture fx;
  const std::string history = fx.wss + "/history.json";
  std::mt19937 rng(12345);
  std::set<int> reported;
  int next = 1;
  for (int round = 0; round < 30; ++round) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const int first = next;
    next += 1000;
    pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      for (int p = first;; ++p) {
        if (cordtier_set("add_wss_targets", std::to_string(p).c_str()) != 0) _exit(2);
        if (cordtier_set(".global.tiering_mode", ("\"m" + std::to_string(p) + "\"").c_str()) != 0) _exit(3);
        if (cordtier_set("rm_wss_targets", std::to_string(p).c_str()) != 0) _exit(4);
        if (write(fds[1], &p, sizeof p) != sizeof p) _exit(5);
      }
    }
    close(fds[1]);
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<>(1000, 120000)(rng)));
    kill(pid, SIGKILL);
    int st = 0;
    waitpid(pid, &st, 0);
    ASSERT_TRUE(WIFSIGNALED(st)) << "writer stopped by itself: " << st;
    int p;
    while (read(fds[0], &p, sizeof p) == sizeof p) reported.insert(p);
    close(fds[0]);

    json doc;
    ASSERT_NO_THROW(doc = fx.Doc()) << "round " << round;
    ASSERT_TRUE(doc["global"]["tiering_mode"].is_string());
    if (!std::filesystem::exists(history)) continue;
    std::string raw = ReadFile(history);
    size_t nul = raw.find('\0');
    if (nul != std::string::npos) {
      ASSERT_EQ(raw.find_first_not_of('\0', nul), std::string::npos) << "round " << round;
    }
    json entries;
    ASSERT_NO_THROW(entries = json::parse(raw.substr(0, nul))) << "round " << round;
    std::set<int> stored;
    for (const auto& e : entries) stored.insert(e["pid"].get<int>());
    for (int r : reported) ASSERT_TRUE(stored.contains(r)) << "lost entry " << r;
  }
  EXPECT_GT(reported.size(), 10u);
  // The reader sees the same entries.
  json got = json::parse(History(UINT64_MAX, 0).text);
  std::set<int> seen;
  for (const auto& e : got) seen.insert(e["pid"].get<int>());
  for (int r : reported) EXPECT_TRUE(seen.contains(r)) << r;
}

}  // namespace
}  // namespace cordtier::test
