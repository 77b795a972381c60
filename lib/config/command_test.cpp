/*
 * Runs RunProgram and RunServer inside the test process against tables of command lines, and
 * checks the returned status, the text on the standard streams and which callbacks ran. Start
 * builds a server around counting callbacks, runs it once and hands back an Outcome. The server
 * cases share one temporary directory, so their log file grows from case to case and is read once
 * at the end, while the configuration file is removed or rewritten before each run.
 */
#include "lib/config/command.h"

#include <gtest/gtest.h>

#include "lib/log/log.h"
#include "tests/support/support.h"

namespace cord::cli {
namespace {

using test::TempDir;

struct Outcome {
  // Starts at a value that no case expects, so a status that was not stored cannot pass for 0 or
  // 1.
  int status = -1;
  std::string err;  // standard error
  // Counters rather than booleans, so that a callback run twice fails the comparison too.
  int served = 0, closed = 0;
};

// Runs a server named "x" whose serve gives result, with a log directory and configuration file
// inside t.
Outcome Start(const TempDir& t, std::vector<std::string> args, Result<void> result, bool usage = true,
            bool stopped = false) {
  // The callbacks below hold references to this object and to the other locals. That holds because
  // RunServer calls them before it returns, while Start's frame is still alive.
  Outcome o;
  const std::string log_dir = t.path + "/log";
  std::string log_dir_setting;
  uint32_t port = 0;
  Server s;
  s.name = "x";
  s.description = "a server";
  s.version = "v1";
  s.default_config = t.path + "/x.yml";
  s.log_file = "x.log";
  s.log_dir = &log_dir_setting;
  s.usage_on_failure = usage;
  s.flags = [&](FlagSet& f) { f.Uint32(&port, "port", 'p', 1, "listening port"); };
  s.serve = [&](const std::string&) {
    o.served++;
    return result;
  };
  s.close = [&] { o.closed++; };
  s.stopped = [&] { return stopped; };
  // The log directory by its flag: the shared default is the machine's own.
  args.insert(args.begin(), {"x", "--log-dir", log_dir});
  std::vector<char*> argv;
  // The pointers lead into the strings of args, so args must be complete before this loop: a later
  // insert could move the strings and leave argv dangling.
  for (auto& a : args) argv.push_back(a.data());
  testing::internal::CaptureStderr();
  o.status = RunServer(s, argv);
  // Flushed while the capture is still on, so that log lines count towards err and are in the log
  // file before a test reads it.
  log::Flush();
  o.err = testing::internal::GetCapturedStderr();
  // The run may have pointed logging at a file inside t; this detaches it before the next run or
  // the removal of the directory.
  log::ToStderr();
  return o;
}

// The engine's form: its flags checked before it runs, the same help, version and error texts
// as the servers', and a refused command line ends with status 2 before anything runs.
TEST(RunProgram, FlagsCheckedBeforeTheProgramRuns) {
  // The status 7 is what run returns. It differs from the 0 of help and version and the 2 of a
  // refused command line, so it shows that run's own result is passed through.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;  // beginnings
    bool ran;
  } cases[] = {
      {{}, 7, "", "", true},
      {{"--every", "20"}, 7, "", "", true},
      {{"--help"}, 0, "a program\n\nUsage:\n  p [flags]\n", "", false},
      {{"-v"}, 0, "p version v1\n", "", false},
      {{"--every", "5"}, 2, "", "Error: rounds shorter than 10 ms\nUsage:\n  p [flags]", false},
      {{"--every", "x"}, 2, "", "Error: invalid argument \"x\" for \"--every\" flag", false},
      {{"extra"}, 2, "", "Error: unexpected argument extra\nUsage:", false},
      {{"--nope"}, 2, "", "Error: unknown flag: --nope\nUsage:", false},
  };
  for (auto& c : cases) {
    // Fresh for each case, as a parsed flag writes to it. The value 10 is the smallest that check
    // accepts: the empty command line passes with it, while "--every 5" parses but is refused by
    // check.
    uint32_t every = 10;
    bool ran = false;
    std::vector<std::string> args = c.args;
    // The program's name takes the place of argv[0], as in a real command line; the flags start
    // after it.
    args.insert(args.begin(), "p");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int status = RunProgram({.name = "p",
                                   .description = "a program",
                                   .version = "v1",
                                   .flags = [&](FlagSet& f) { f.Uint32(&every, "every", 0, every, "round in ms"); },
                                   .check = [&] { return every < 10 ? std::string("rounds shorter than 10 ms") : std::string(); },
                                   .run =
                                       [&] {
                                         ran = true;
                                         return 7;
                                       }},
                                  argv);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string shown = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(status, c.status) << shown << ": " << err;
    EXPECT_EQ(ran, c.ran) << shown;
    EXPECT_TRUE(out.starts_with(c.out)) << shown << ": " << out;
    EXPECT_TRUE(err.starts_with(c.err)) << shown << ": " << err;
    // Every text starts with the empty string, so starts_with proves nothing for a case that
    // expects no output; the stream is compared as a whole instead.
    if (c.err.empty()) {
      EXPECT_EQ(err, "") << shown;
    }
    if (c.out.empty()) {
      EXPECT_EQ(out, "") << shown;
    }
  }
}

TEST(RunServer, OneStartForBothServersEndsWithAStatusNotAnExit) {
  TempDir t;
  // Two layers, so the two forms can be told apart: the short one reads "Failed to serve: cause"
  // on one line, the long one breaks the line after "Failed to serve".
  const Error cause = Error::New("cause").Wrap("Failed to serve");
  // A case with served 0 must end before the service starts; one with served 1 reaches it, and
  // result then decides the status together with stopped. The same failing result gives 1 without
  // a stop and 0 after one.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* file;  // configuration file content, or null for none
    Result<void> result;
    bool usage, stopped;
    int status, served;
    std::vector<std::string> err_has, err_lacks;
  } cases[] = {
      {"unknown flag with usage", {"--bogus"}, nullptr, {}, true, false, 1, 0,
       {"Error: unknown flag: --bogus\nUsage:\n  x [flags]\n", "unknown flag: --bogus\n"}, {}},
      {"unknown flag without usage", {"--bogus"}, nullptr, {}, false, false, 1, 0,
       {"Error: unknown flag: --bogus\n"}, {"Usage:"}},
      {"value rejected by its flag: the fatal line alone", {}, "port: abc\n", {}, true, false, 1, 0,
       {R"(invalid argument "abc" for "-p, --port" flag)"}, {"Error:", "Usage:"}},
      {"unreadable file", {}, "port: [1\n", {}, true, false, 1, 0, {"Error: Failed to load config file "}, {}},
      {"help", {"--help"}, nullptr, {}, true, false, 0, 0, {}, {"Error:"}},
      {"serve fails", {}, nullptr, Fail(cause), false, false, 1, 1,
       {"Error: Failed to serve: cause\n"}, {"Usage:"}},
      {"serve fails after a stop was asked for", {}, nullptr, Fail(cause), false, true, 0, 1, {}, {"Error:"}},
      {"clean run", {"-p", "7"}, nullptr, {}, true, false, 0, 1, {}, {"Error:"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A file left by an earlier case, such as the one with "port: abc", would make the later ones
    // fail while loading. Removing a file that is not there does no harm, as the result is
    // ignored.
    std::remove((t.path + "/x.yml").c_str());
    if (c.file) t.Write("x.yml", c.file);
    Outcome o = Start(t, c.args, c.result, c.usage, c.stopped);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.served, c.served);
    EXPECT_EQ(o.closed, c.served);  // close follows every serve, and only a serve
    for (const auto& s : c.err_has) EXPECT_NE(o.err.find(s), std::string::npos) << o.err;
    for (const auto& s : c.err_lacks) EXPECT_EQ(o.err.find(s), std::string::npos) << o.err;
  }
  // The runs that served logged their command line, and the failed one its long form.
  std::string log = test::ReadFile(t.path + "/log/x.log");
  // The logged line includes the --log-dir that Start puts in front, so the arguments of the last
  // case, "-p 7", come after it.
  EXPECT_NE(log.find("[x --log-dir " + t.path + "/log -p 7]\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Failed to serve\n\t"), std::string::npos) << log;
  // The long form names the source file in which the error was made, which here is this test.
  EXPECT_NE(log.find("command_test.cpp"), std::string::npos) << log;
}

}  // namespace
}  // namespace cord::cli
