/*
 * Checks the flag layer from outside: argument words go through FlagSet::Parse on an Agent, and
 * the tests then read the bound members, the positional list or the error text. Errors and the
 * help text are compared whole, so a change of wording in the parser must be made here too. The
 * last test calls the number parsers directly.
 */
#include "lib/config/flags.h"

#include <gtest/gtest.h>

namespace cord::cli {
namespace {

// The flags hold the addresses of these members, so an Agent must not be moved once built.
struct Agent {
  std::string config, logdir;
  uint32_t port = 0;
  bool help = false, version = false;
  FlagSet fs;
  Agent() {
    fs.String(&config, "config", 'c', "/etc/quanfeld/cordhost.yml", "path to config file");
    fs.String(&logdir, "log-dir", 'l', "/var/log/quanfeld", "path to log directory");
    fs.Uint32(&port, "port", 'p', 8090, "listening port");
    fs.Bool(&help, "help", 'h', "help for cordhost");
    fs.Bool(&version, "version", 'v', "version for cordhost");
  }
};

// An empty err marks a row that must succeed. The upper bound lies at 2^32: 4294967295 fits,
// 4294967296 does not.
TEST(Flags, PortNotationsAndBounds) {
  struct Case {
    std::string arg;
    uint32_t want;
    std::string err;
  } cases[] = {
      {"9000", 9000, ""},
      {"0x1f90", 8080, ""},
      {"0X1F90", 8080, ""},
      {"017620", 8080, ""},
      {"0o17620", 8080, ""},
      {"0b1111110010000", 8080, ""},
      {"4294967295", 4294967295u, ""},
      {"4294967296", 0, R"(invalid argument "4294967296" for "-p, --port" flag: "4294967296" does not fit an unsigned 32-bit integer)"},
      {"abc", 0, R"(invalid argument "abc" for "-p, --port" flag: "abc" is not an unsigned integer)"},
      {"-1", 0, R"(invalid argument "-1" for "-p, --port" flag: "-1" is not an unsigned integer)"},
      {"", 0, R"(invalid argument "" for "-p, --port" flag: "" is not an unsigned integer)"},
  };
  for (auto& c : cases) {
    Agent a;
    // The value is a word of its own, so "-1" shows that the word after --port is taken as its
    // value and not read as a short flag.
    auto r = a.fs.Parse({"--port", c.arg});
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.arg << ": " << r.error().Short();
      EXPECT_EQ(a.port, c.want) << c.arg;
    } else {
      ASSERT_FALSE(r) << c.arg;
      EXPECT_EQ(r.error().Short(), c.err);
    }
  }
}

TEST(Flags, LongShortJoinedAndPositionalForms) {
  Agent a;
  // "-p9001" carries its value and "-c" takes the next word; after "--" even "--port" is
  // positional instead of asking for an argument.
  auto r = a.fs.Parse({"pos1", "-p9001", "--log-dir=/tmp/x", "-c", "/a.yml", "pos2", "--", "--port"});
  ASSERT_TRUE(r) << r.error().Short();
  EXPECT_EQ(a.port, 9001u);
  EXPECT_EQ(a.logdir, "/tmp/x");
  EXPECT_EQ(a.config, "/a.yml");
  EXPECT_EQ(*r, (std::vector<std::string>{"pos1", "pos2", "--port"}));
  EXPECT_TRUE(a.fs.Lookup("port")->changed);
  EXPECT_FALSE(a.fs.Lookup("help")->changed);

  Agent b;
  ASSERT_TRUE(b.fs.Parse({"-hv"}));
  EXPECT_TRUE(b.help && b.version);
}

TEST(Flags, ParseErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--bogus"}, "unknown flag: --bogus"},
      {{"--bogus=1"}, "unknown flag: --bogus"},
      {{"-x"}, "unknown shorthand flag: 'x' in -x"},
      {{"--port"}, "flag needs an argument: --port"},
      {{"-p"}, "flag needs an argument: 'p' in -p"},
  };
  for (auto& c : cases) {
    Agent a;
    auto r = a.fs.Parse(c.args);
    ASSERT_FALSE(r) << c.err;
    EXPECT_EQ(r.error().Short(), c.err);
  }
}

TEST(Flags, UsagesListFlagsByNameWithDefaults) {
  Agent a;
  // help is registered fourth but printed second, because the lines are sorted by name.
  EXPECT_EQ(a.fs.Usages(),
            "  -c, --config string    path to config file (default \"/etc/quanfeld/cordhost.yml\")\n"
            "  -h, --help             help for cordhost\n"
            "  -l, --log-dir string   path to log directory (default \"/var/log/quanfeld\")\n"
            "  -p, --port uint32      listening port (default 8090)\n"
            "  -v, --version          version for cordhost\n");
}

// The signed limits are uneven: 2^63 is accepted only with a minus sign. "010" is 10 for the
// decimal parser, where ParseUint would read octal 8.
TEST(Flags, SignedParseForValidator) {
  EXPECT_EQ(*ParseInt("-5", 64), -5);
  EXPECT_EQ(*ParseInt("9223372036854775807", 64), INT64_MAX);
  EXPECT_EQ(*ParseInt("-9223372036854775808", 64), INT64_MIN);
  EXPECT_FALSE(ParseInt("9223372036854775808", 64));
  EXPECT_EQ(*ParseInt("0x10", 64), 16);
  EXPECT_FALSE(ParseUintDecimal("0x10", 64));
  EXPECT_EQ(*ParseUintDecimal("010", 64), 10u);
}

}  // namespace
}  // namespace cord::cli
