#include "lib/log/log.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include <filesystem>
#include <cstring>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/support.h"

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

// Runs fn in a fresh child process with a mount namespace of its own.
void InChild(const std::function<void()>& fn) {
  test::InFreshChild([&] {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(90);
    fn();
    return std::string();
  });
}

const std::regex kStamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
const std::regex kNotice(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (\d+) log lines from \d{4}/\d{2}/\d{2} )"
                         R"(\d{2}:\d{2}:\d{2} on could not be written to this log: (.+)$)");

// Sorts a log's lines: the notices (with their counts and reasons), the numbered lines that came
// whole, and anything else (a line cut off by the full disk).
struct Read {
  std::vector<std::pair<uint64_t, std::string>> notices;
  std::set<int> whole;
  std::vector<std::string> other;
};
Read Sort(const std::string& text, const std::string& mark) {
  Read r;
  std::istringstream in(text);
  const std::regex numbered("^\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} " + mark + " (\\d+) x{150}$");
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_match(line, m, kNotice)) r.notices.emplace_back(std::stoull(m[1]), m[2]);
    else if (std::regex_match(line, m, numbered)) r.whole.insert(std::stoi(m[1]));
    else r.other.push_back(line);
  }
  return r;
}

// The log file's disk fills up while the server logs from several threads: nothing waits, the
// lines that did not fit are counted, and once there is room the first write says how many
// were missed and why, on a line of its own (after the line the full disk cut off), followed by
// whole lines again.
TEST(LogFullDisk, LostLinesAreCountedAndSaidOnce) {
  InChild([] {
    const std::string dir = std::filesystem::temp_directory_path() / ("cordlog-full-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    ASSERT_EQ(::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k"), 0) << std::strerror(errno);
    std::ofstream(dir + "/filler") << std::string(16 << 10, 'f');
    const std::string path = dir + "/server.log";
    int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_APPEND | O_CLOEXEC, 0644);
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::dup2(null, STDOUT_FILENO), STDOUT_FILENO);
    ToStdoutAndFile(fd);

    // The 48 KiB left hold about 270 of these lines; four threads log 4,000.
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
      threads.emplace_back([t] {
        for (int i = 0; i < 1000; i++) Printf("line {} {}", t * 1000 + i, std::string(150, 'x'));
      });
    }
    for (auto& th : threads) th.join();
    Flush();
    std::filesystem::remove(dir + "/filler");
    Printf("line {} {}", 4000, std::string(150, 'x'));
    Printf("line {} {}", 4001, std::string(150, 'x'));
    ToStderr();
    ::close(fd);

    const std::string text = Slurp(path);
    Read r = Sort(text, "line");
    ASSERT_EQ(r.notices.size(), 1u) << text;
    EXPECT_EQ(r.notices[0].second, "no space left on device");
    EXPECT_TRUE(r.whole.count(4000) && r.whole.count(4001));
    EXPECT_GT(r.whole.size(), 100u);
    // Every line is either whole or counted; only the line the disk cut off is neither whole nor
    // a notice, and it ends before the notice's line begins.
    EXPECT_EQ(r.whole.size() - 2 + r.notices[0].first, 4000u);
    ASSERT_LE(r.other.size(), 1u) << r.other.front();
    if (!r.other.empty()) {
      // The disk may cut a line anywhere, even inside its time: it is the beginning of one.
      auto shape = [](const std::string& line) { return std::regex_replace(line, std::regex("[0-9]+"), "0"); };
      const std::string whole = shape("2000/01/01 00:00:00 line 1 " + std::string(150, 'x'));
      EXPECT_FALSE(r.other[0].empty());
      EXPECT_TRUE(whole.starts_with(shape(r.other[0]))) << r.other[0];
    }
    EXPECT_EQ(text.find(" log lines from "), text.rfind(" log lines from "));
  });
}

// Standard output that nobody reads (a stuck journal): the threads that log never wait, the queue
// stays bounded, and when the reader comes back both destinations say what they missed.
TEST(LogStuckOutput, LoggingGoesOnAndTheGapIsSaid) {
  InChild([] {
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    const int saved = ::dup(STDOUT_FILENO);  // for the test's own report
    ASSERT_EQ(::dup2(p[1], STDOUT_FILENO), STDOUT_FILENO);
    const std::string path = std::filesystem::temp_directory_path() / ("cordlog-stuck-" + std::to_string(::getpid()));
    int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ToStdoutAndFile(fd);
    // 30 MB of lines against a 64 KiB pipe and an 8 MiB queue: were logging to wait for the
    // pipe, this would never end.
    auto logging = std::async(std::launch::async, [] {
      for (int i = 0; i < 200000; i++) Printf("out {} {}", i, std::string(150, 'x'));
    });
    ASSERT_EQ(logging.wait_for(std::chrono::seconds(120)), std::future_status::ready) << "logging waited for the pipe";
    std::string piped;
    std::thread reader([&] {
      char buf[65536];
      for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) piped.append(buf, static_cast<size_t>(n));
    });
    Flush();  // the reader is back: what was queued goes out
    Printf("out {} {}", 200000, std::string(150, 'x'));
    ToStderr();
    ::dup2(saved, STDOUT_FILENO);
    ::close(p[1]);
    reader.join();
    ::close(fd);
    for (const std::string& text : {piped, Slurp(path)}) {
      Read r = Sort(text, "out");
      ASSERT_EQ(r.notices.size(), 1u);
      EXPECT_EQ(r.notices[0].second, "the log writer fell behind");
      EXPECT_TRUE(r.other.empty()) << r.other.front();
      EXPECT_EQ(r.whole.size() + r.notices[0].first, 200001u);
      EXPECT_TRUE(r.whole.count(200000));
    }
    std::filesystem::remove(path);
  });
}

}  // namespace
}  // namespace cord::log
