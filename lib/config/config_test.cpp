/*
 * Checks the configuration layer through real files in temporary directories: parsing, environment
 * names, filling of flags and the log file. The LoadConfig tests first run FlagSet::Parse on a
 * Settings object and load afterwards, since typed values must be in place before the lower
 * sources are applied. The environment and the umask belong to the whole process, so the tests
 * that depend on them set them themselves.
 */
#include "lib/config/config.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace cord::config {
namespace {

namespace fs = std::filesystem;

using test::TempDir;

// Each row spells the same two settings in another syntax and must give the same values. Capital
// keys such as PORT have to come out in lower case, and in the ini row the second port, under
// [other], must not replace the top-level 9100.
TEST(ConfigFile, EveryFormatGivesLowerCaseTopLevelKeys) {
  struct Case {
    std::string ext, text;
  } cases[] = {
      {"yml", "Port: 9100\nlog-dir: /var/x\n"},
      {"yaml", "port: 9100\nlog-dir: \"/var/x\"\n"},
      {"json", R"({"PORT": 9100, "log-dir": "/var/x"})"},
      {"toml", "port = 9100\nlog-dir = \"/var/x\"\n"},
      {"hcl", "# c\nport = 9100\nlog-dir = \"/var/x\" // c\n"},
      {"tfvars", "/* c */ port = 9100\nlog-dir = \"/var/x\"\n"},
      {"ini", "; c\nport = 9100\nlog-dir = /var/x\n[other]\nport = 1\n"},
      {"properties", "# c\nport=9100\nlog-dir: /var/x\n"},
      {"props", "port 9100\nlog-dir=/var/\\\n  x\n"},
      {"prop", "port=9100\nlog-dir=/var/x\n"},
      {"env", "PORT=9100\nexport LOG-DIR=\"/var/x\"\n"},
      {"dotenv", "port=9100 # c\nlog-dir='/var/x'\n"},
  };
  for (auto& c : cases) {
    auto v = ParseText(c.ext, c.text);
    ASSERT_TRUE(v) << c.ext << ": " << v.error().Short();
    // operator[] yields an empty string for an absent key, so a lost key shows as a failed
    // comparison.
    EXPECT_EQ((*v)["port"], "9100") << c.ext;
    EXPECT_EQ((*v)["log-dir"], "/var/x") << c.ext;
  }
}

TEST(ConfigFile, Failures) {
  TempDir t;
  EXPECT_FALSE(*ReadFile(t.path + "/missing.yml"));  // missing: no values, no error
  auto bad = ReadFile(t.Write("bad.yml", "port: [1,\n"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Short().rfind("While parsing config: ", 0), 0u) << bad.error().Short();
  auto ext = ReadFile(t.Write("x.conf", "port: 1"));
  ASSERT_FALSE(ext);
  EXPECT_EQ(ext.error().Short(), "Unsupported Config Type \"conf\"");
  auto empty = ReadFile("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Short(), "Config File \"config\" Not Found in \"[]\"");
  auto dir = ReadFile(t.path + "/d.yml");
  fs::create_directory(t.path + "/d.yml");
  dir = ReadFile(t.path + "/d.yml");
  ASSERT_FALSE(dir);
  EXPECT_NE(dir.error().Short().find("is a directory"), std::string::npos) << dir.error().Short();
}

TEST(ConfigFile, EnvNames) {
  EXPECT_EQ(EnvName(EnvPrefix("/etc/quanfeld/cordhost.yml"), "log-dir"), "CORDHOST_LOG_DIR");
  EXPECT_EQ(EnvName(EnvPrefix("/etc/x/agent.json"), "port"), "AGENT_PORT");
  // Nothing is left of the base name, so the prefix is empty and no underscore goes in front.
  EXPECT_EQ(EnvName(EnvPrefix("/etc/x/.yml"), "port"), "PORT");
  EXPECT_EQ(EnvName(EnvPrefix("/etc/x/My.Agent.yml"), "port"), "MY.AGENT_PORT");
}

// The flags write through pointers to this object's own members, so it must stay where it was
// built; a move would leave them pointing into the old object.
struct Settings {
  std::string config, logdir;
  uint32_t port = 0;
  cli::FlagSet fs;
  Settings() {
    fs.String(&config, "config", 'c', "/etc/quanfeld/cordhost.yml", "path to config file");
    fs.String(&logdir, "log-dir", 'l', "/var/log/quanfeld", "path to log directory");
    fs.Uint32(&port, "port", 'p', 8090, "listening port");
  }
};

// The rows give 9100 from the file, 9200 once the variable is set, 9300 once the flag is typed,
// and 9100 again for a variable that is set but empty, which counts as unset. logdir covers the
// default, as neither the file nor the arguments name it.
TEST(LoadConfig, PrecedenceIsFlagThenEnvironmentThenFileThenDefault) {
  TempDir t;
  std::string path = t.Write("cordhost.yml", "port: 9100\nconfig: /elsewhere.yml\n");
  struct Case {
    std::vector<std::string> args;
    const char* env;
    uint32_t want;
  } cases[] = {
      {{}, nullptr, 9100}, {{}, "9200", 9200}, {{"--port", "9300"}, "9200", 9300}, {{}, "", 9100},
  };
  for (auto& c : cases) {
    // Set or cleared for each row, or one row's value would leak into the next.
    if (c.env) ::setenv("CORDHOST_PORT", c.env, 1); else ::unsetenv("CORDHOST_PORT");
    Settings s;
    ASSERT_TRUE(s.fs.Parse(c.args));
    ASSERT_TRUE(LoadConfig(path, s.fs));
    EXPECT_EQ(s.port, c.want);
    EXPECT_EQ(s.logdir, "/var/log/quanfeld");
  }
  ::unsetenv("CORDHOST_PORT");
}

// The caller decides by the kind: both kinds of failure come back as values.
TEST(LoadConfig, FailuresReturnedWithTheirKind) {
  TempDir t;
  Settings s;
  ASSERT_TRUE(s.fs.Parse({}));
  auto bad = LoadConfig(t.Write("cordhost.yml", "port: abc\n"), s.fs);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Kind(), ErrorKind::kInvalidSetting);
  EXPECT_EQ(bad.error().Short(), R"(invalid argument "abc" for "-p, --port" flag: "abc" is not an unsigned integer)");
  auto unreadable = LoadConfig(t.Write("cordhost.yml", "port: [1\n"), s.fs);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().Kind(), ErrorKind::kInternal);
  EXPECT_EQ(unreadable.error().Short().rfind("Failed to load config file ", 0), 0u) << unreadable.error().Short();
}

TEST(SetupLogging, CreatesParentsAndAppends) {
  TempDir t;
  std::string dir = t.path + "/a/b";
  ::umask(022);
  auto fd = SetupLogging(dir, "x.log");
  ASSERT_TRUE(fd) << fd.error().Short();
  ::write(*fd, "one\n", 4);
  ::close(*fd);
  auto fd2 = SetupLogging(dir, "x.log");
  ASSERT_TRUE(fd2);
  ::write(*fd2, "two\n", 4);
  ::close(*fd2);
  struct stat st;
  ASSERT_EQ(::stat((dir + "/x.log").c_str(), &st), 0);
  // The umask of 022 takes nothing away from 0644 or 0755; under 077 the same calls would leave
  // 0600 and 0700.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  std::ifstream in(dir + "/x.log");
  std::string all((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(all, "one\ntwo\n");

  // A regular file in the middle of the path makes mkdir fail for root too, which a directory
  // without write permission would not.
  t.Write("file", "");
  auto bad = SetupLogging(t.path + "/file/sub", "x.log");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Short().rfind("Failed to create log directory " + t.path + "/file/sub" + ": mkdir ", 0), 0u)
      << bad.error().Short();
}

}  // namespace
}  // namespace cord::config
