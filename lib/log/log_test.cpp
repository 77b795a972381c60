#include "log/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace cord::log {
namespace {

std::string Slurp(const std::string& path) {
  std::stringstream ss;
  ss << std::ifstream(path).rdbuf();
  return ss.str();
}

struct LogFile : testing::Test {
  std::string path = std::filesystem::temp_directory_path() / ("cordlog-" + std::to_string(::getpid()));
  int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
  ~LogFile() override {
    ToStderr();
    ::close(fd);
    std::filesystem::remove(path);
  }
};

// Lines from many threads through the queued writer: each one whole, stamped, none lost, and all
// of them written once the destination is switched.
TEST_F(LogFile, ConcurrentLinesArriveWholeAndStamped) {
  ASSERT_GE(fd, 0);
  ToFile(fd);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([t] {
      for (int i = 0; i < 500; i++) Printf("thread {} line {} {}", t, i, std::string(100, 'x'));
    });
  }
  for (auto& th : threads) th.join();
  ToStderr();  // writes what is pending first

  std::istringstream in(Slurp(path));
  const std::regex shape(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} thread (\d) line (\d+) x{100}$)");
  std::set<std::pair<int, int>> seen;
  std::vector<int> last(4, -1);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
    int t = std::stoi(m[1]), i = std::stoi(m[2]);
    EXPECT_GT(i, last[t]) << "one thread's lines keep their order";
    last[t] = i;
    seen.emplace(t, i);
  }
  EXPECT_EQ(seen.size(), 2000u);
}

TEST_F(LogFile, FatalWritesItsLineAndEndsWithStatusOne) {
  ASSERT_GE(fd, 0);
  EXPECT_EXIT(
      {
        ToFile(fd);
        Fatal("cannot go on");
      },
      testing::ExitedWithCode(1), "");
  EXPECT_NE(Slurp(path).find(" cannot go on\n"), std::string::npos) << Slurp(path);
}

}  // namespace
}  // namespace cord::log
