// cordctl as a user runs it: against a stand-in agent with known metrics texts and against the
// real agent, with the agent's configuration file in a private view of /etc.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include <nlohmann/json.hpp>

#include "cordhost-client/testing/stub_server.h"
#include "tests/support/support.h"

namespace cord::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// The agent keeps its lock and engine files in fixed places: each test runs in private namespaces
// so that the machine's own /etc/quanfeld is never touched.
[[maybe_unused]] const bool kInNamespace = InCellNamespace();

// Values come both as plain integers and with exponents, and the CPU family is one show-meminfo
// has to pass over. The total family stands last because MeminfoFailures cuts the text at its HELP
// line to get an answer with the node family only.
const char* kMetrics =
    "# HELP cpu_time_avg_seconds CPU time (averaged over all CPUs) in seconds.\n"
    "# TYPE cpu_time_avg_seconds gauge\n"
    "cpu_time_avg_seconds{mode=\"idle\"} 1.03274209e+06\n"
    "# HELP memory_usage_bytes Memory usage of each NUMA node in bytes.\n"
    "# TYPE memory_usage_bytes gauge\n"
    "memory_usage_bytes{numa_node=\"0\"} 1.024e+06\n"
    "memory_usage_bytes{numa_node=\"1\"} 2097152\n"
    "# HELP memory_usage_total_bytes Total memory usage in bytes.\n"
    "# TYPE memory_usage_total_bytes gauge\n"
    "memory_usage_total_bytes{memory_type=\"all\"} 3121152\n"
    "memory_usage_total_bytes{memory_type=\"cxl\"} 2097152\n"
    "memory_usage_total_bytes{memory_type=\"dram\"} 1.024e+06\n";

// The bytes of kMetrics divided by 1024, with two decimals: 1.024e+06 gives 1000.00 and 2097152
// gives 2048.00. A change to the metrics has to be carried over here.
const char* kNodeTable =
    "+---------+------------------+\n"
    "| NUMA ID | CONSUMPTION (KB) |\n"
    "+---------+------------------+\n"
    "| 0       | 1000.00          |\n"
    "| 1       | 2048.00          |\n"
    "+---------+------------------+\n";
// Same arithmetic by memory type: 3121152 / 1024 is 3048.00, the sum of the cxl and dram rows.
const char* kTypeTable =
    "+-------------+------------------+\n"
    "| MEMORY TYPE | CONSUMPTION (KB) |\n"
    "+-------------+------------------+\n"
    "| all         | 3048.00          |\n"
    "| cxl         | 2048.00          |\n"
    "| dram        | 1000.00          |\n"
    "+-------------+------------------+\n";

// The agent's uptime moves between two calls.
std::string NoUptime(const std::string& s) {
  // The first alternative is the XML form, the second the JSON form with one blank after the
  // colon. Both become the same word, so two outputs taken at different moments can be compared as
  // text.
  return std::regex_replace(s, std::regex(R"(<Uptime>[^<]*</Uptime>|"uptime": [-+.e0-9]+)"), "UPTIME");
}

// Date, time and one blank at the start of the text. It serves both to check that the log begins
// with a time and to strip the time from error output.
const std::regex kLogLine(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");

// A private /etc with /etc/quanfeld/cordhost.yml of the test's own, over the real one.
class Host {
 public:
  // upper holds the files laid over /etc, and work is the empty scratch directory overlayfs
  // demands on the same filesystem as upper. The tool runs in cwd, where its relative output files
  // land. The log directory is made here because the tool fails when it is missing.
  Host() {
    fs::create_directories(t_.path + "/upper/quanfeld");
    fs::create_directories(t_.path + "/work");
    fs::create_directories(t_.path + "/log");
    fs::create_directories(t_.path + "/cwd");
  }
  // Writes into the upper layer; the next Ctl mounts it afresh and sees the new text. Until the
  // first call the test supplies no configuration file at all.
  void Config(const std::string& yaml) { t_.Write("upper/quanfeld/cordhost.yml", yaml); }
  void Config(int port) { Config("port: " + std::to_string(port) + "\nlog-dir: " + log() + "\n"); }
  std::string log() const { return t_.path + "/log"; }
  std::string cwd() const { return t_.path + "/cwd"; }
  std::string Log() const { return ReadFile(log() + "/cordctl.log"); }

  // unshare -m gives the command a mount namespace of its own, so the overlay disappears with the
  // process and the caller's /etc is untouched. The steps are joined with &&, so the tool never
  // runs against the real /etc after a failed mount. exec replaces the shell, so the status
  // returned is the tool's own.
  Ran Ctl(const std::vector<std::string>& args) const {
    std::string cmd = "mount -t overlay overlay -o lowerdir=/etc,upperdir=" + t_.path + "/upper,workdir=" + t_.path +
                      "/work /etc && cd '" + cwd() + "' && exec '" + BinDir() + "/cordctl'";
    // Single quotes pass blanks and shell characters through unchanged, but an argument must not
    // contain a single quote itself.
    for (const auto& a : args) cmd += " '" + a + "'";
    return RunToEnd({"/usr/bin/unshare", "-m", "/bin/sh", "-c", cmd});
  }

 private:
  TempDir t_;
};

class Cordctl : public ::testing::Test {
 protected:
  void SetUp() override {
    // Mounting the overlay needs root. GTEST_SKIP returns from this function only, so a derived
    // SetUp must ask IsSkipped before it goes on.
    if (::geteuid() != 0 || !fs::exists("/usr/bin/unshare")) GTEST_SKIP() << "needs root and unshare";
  }
  Host host_;
};

TEST_F(Cordctl, MeminfoFromAStandInAgent) {
  StubServer agent([](const StubRequest&) { return RawAnswer("200 OK", "text/plain; version=0.0.4", kMetrics); });
  // The tool learns the port from the agent's own configuration file; no address is passed on the
  // command line.
  host_.Config(agent.port());
  auto r = host_.Ctl({"show-meminfo"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The two tables follow each other without a blank line between them.
  EXPECT_EQ(r.out, std::string(kNodeTable) + kTypeTable);
  EXPECT_EQ(r.err, "");
  // An ASSERT, because the next checks index the first request and would read past the end of an
  // empty list.
  ASSERT_EQ(agent.Requests().size(), 1u);
  EXPECT_EQ(agent.Requests()[0].target, "/v1/core/metrics");
  EXPECT_NE(agent.Requests()[0].head.find("\r\nHost: localhost:" + std::to_string(agent.port()) + "\r\n"), std::string::npos)
      << agent.Requests()[0].head;
  std::string log = host_.Log();
  EXPECT_TRUE(std::regex_search(log, kLogLine)) << log;
  // The log records the whole command line, with the program's full path as Ctl started it.
  EXPECT_NE(log.find("[" + BinDir() + "/cordctl show-meminfo]\n"), std::string::npos) << log;

  // The hidden --server flag points the tool elsewhere; the help does not list it.
  StubServer other([](const StubRequest&) { return RawAnswer("200 OK", "text/plain", kMetrics); });
  // Both spellings with the value as a separate argument and before the command; the call after
  // the loop covers the "=" form placed behind the command.
  for (auto flag : {"--server", "-s"}) {
    auto s = host_.Ctl({flag, "127.0.0.1:" + std::to_string(other.port()), "show-meminfo"});
    EXPECT_EQ(s.status, 0) << s.err;
    EXPECT_EQ(s.out, std::string(kNodeTable) + kTypeTable);
  }
  auto s = host_.Ctl({"show-meminfo", "--server=127.0.0.1:" + std::to_string(other.port())});
  EXPECT_EQ(s.status, 0) << s.err;
  // Two calls from the loop and one after it make three. The configured agent still has its single
  // request from the start, so the flag replaces the configured address.
  EXPECT_EQ(other.Requests().size(), 3u);
  EXPECT_EQ(agent.Requests().size(), 1u);
  // The search is for the bare word, so these help texts must not use "server" in another sense
  // either.
  for (auto args : {std::vector<std::string>{"--help"}, {"show-meminfo", "-h"}, {"help", "show-topology"}}) {
    auto h = host_.Ctl(args);
    EXPECT_EQ(h.status, 0);
    EXPECT_EQ(h.out.find("server"), std::string::npos) << h.out;
  }
}

// The agent's web configuration, read as the agent reads it, turns https on: a tool that spoke
// plain HTTP to a TLS agent would send its login in the clear. The tool reads it although the
// agent's key is not readable to it (here: not there at all). An agent stand-in hangs up at
// once; the failure names the address the tool asked.
TEST_F(Cordctl, AgentWebConfigurationChoosesHttps) {
  // A bare socket is enough, since only the address in the error matters and no answer is ever
  // sent. SOCK_CLOEXEC keeps the listener out of the processes Ctl starts.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The port is still 0 here, so the kernel picks a free one; getsockname below writes it back
  // into the same structure, where ntohs reads it.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 8), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  // The loop ends when accept fails, which the shutdown below brings about. The jthread joins in
  // its destructor and the lambda takes no stop token, so an early return before that shutdown, as
  // from a failed ASSERT, would hang the test.
  std::jthread hangup([fd] {
    for (int c; (c = ::accept(fd, nullptr, nullptr)) >= 0;) ::close(c);
  });
  TempDir t;
  t.Write("tls.yml", "tls_server_config:\n  cert_file: agent.pem\n  key_file: agent.key\n");
  // A web file without a TLS section: its presence alone must not switch the tool to https.
  t.Write("plain.yml", "basic_auth_users: {}\n");
  const std::string base = "port: " + std::to_string(ntohs(a.sin_port)) + "\nlog-dir: " + host_.log() + "\n";
  // The setting is written as one dotted key here and as nested mappings for the second run, so
  // both forms have to lead the tool to the web file.
  host_.Config(base + "web.config.file: " + t.path + "/tls.yml\n");
  auto tls = host_.Ctl({"show-meminfo"});
  host_.Config(base + "web:\n  config:\n    file: " + t.path + "/plain.yml\n");
  auto plain = host_.Ctl({"show-meminfo"});
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
  // Shared by both checks, so the scheme in front is the only difference between them. What
  // follows the closing quote depends on how the connection broke and is left open.
  const std::string url = "://localhost:" + std::to_string(ntohs(a.sin_port)) + "/v1/core/metrics\"";
  EXPECT_EQ(tls.status, 1);
  EXPECT_TRUE(tls.err.starts_with("Error: Get \"https" + url)) << tls.err;
  EXPECT_EQ(plain.status, 1);
  EXPECT_TRUE(plain.err.starts_with("Error: Get \"http" + url)) << plain.err;
}

TEST_F(Cordctl, MeminfoFailures) {
  // answer is the raw HTTP response, out the exact standard output and err only the start of
  // standard error.
  struct Case {
    std::string answer;
    std::string out, err;
  } cases[] = {
      {RawAnswer("500 Internal Server Error", "text/plain; charset=utf-8", "not implemented\n"), "",
       "Error: 500 Internal Server Error: not implemented\n"},
      {RawAnswer("200 OK", "text/html", "<html><body>hello</body></html>\n"), "",
       "Error: text format parsing error in line 1: invalid metric name \"<html><body>hello</body></html>\"\n"},
      {RawAnswer("200 OK", "application/json", "{\"code\":7,\"message\":\"busy\"}"), "", "Error: code: 7, message: busy\n"},
      {RawAnswer("200 OK", "application/json", "not json"), "", "Error: parse error at line 1, column 2: "},
      {RawAnswer("200 OK", "text/plain", std::string(kMetrics).substr(0, std::string(kMetrics).find("# HELP memory_usage_total"))),
       kNodeTable, "Error: No metric family memory_usage_total_bytes\n"},
      {RawAnswer("200 OK", "text/plain", "up 1\n"), "", "Error: No metric family memory_usage_bytes\n"},
  };
  // In the case cut before the total family, the node table is already on standard output when the
  // second family is found missing, so a failing run may still have printed something. With only
  // "up 1" the node family is reported, because it is looked up first.
  for (const auto& c : cases) {
    StubServer agent([&](const StubRequest&) { return c.answer; });
    host_.Config(agent.port());
    auto r = host_.Ctl({"show-meminfo"});
    EXPECT_EQ(r.status, 1) << c.answer;
    EXPECT_EQ(r.out, c.out) << c.answer;
    // Only the start is compared, as the JSON case goes on with the parser's own wording after
    // "column 2: ".
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
  }
  // The record of the answer and the error's detail are in the log.
  std::string log = host_.Log();
  // This entry comes from the first case, yet it is looked for after all the runs: the tool must
  // append to its log and not start it anew.
  EXPECT_NE(log.find("Response: {Status: \"500 Internal Server Error\""), std::string::npos) << log;
  // The newline and tab after the message show that the log entry goes on with indented detail
  // lines.
  EXPECT_NE(log.find("No metric family memory_usage_bytes\n\t"), std::string::npos) << log;

  // An unreachable agent.
  int port;
  { StubServer gone([](const StubRequest&) { return std::string(); }); port = gone.port(); }
  host_.Config(port);
  auto r = host_.Ctl({"show-meminfo"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("Error: Get \"http://localhost:" + std::to_string(port) + "/v1/core/metrics\": ", 0), 0u) << r.err;
  // With no connection there is no response to record, and the log says so with <nil>.
  EXPECT_NE(host_.Log().find("Response: <nil>"), std::string::npos);
}

TEST_F(Cordctl, ConfigurationAndCommandLineFailures) {
  // Config has not been called yet, so there is no file to open. regex_match covers the whole of
  // standard error: one line that begins with the time, without the usual "Error: " in front.
  auto none = host_.Ctl({"show-meminfo"});
  EXPECT_EQ(none.status, 1);
  EXPECT_TRUE(std::regex_match(none.err, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Error reading cordhost.yml file: open /etc/quanfeld/cordhost.yml: no such file or directory\n)")))
      << none.err;

  // Put before the port in the cases where the port is the only thing wrong, so that they have a
  // usable log directory. The last case does the opposite: a good port, and a log directory that
  // does not exist and must not be created.
  std::string logdir = "log-dir: " + host_.log() + "\n";
  struct Case {
    std::string yaml;
    std::string err;  // the start of standard error
  } cases[] = {
      {"port: [1\n", "Error parsing cordhost.yml file: Failed to load config file /etc/quanfeld/cordhost.yml: While "
                      "parsing config: yaml-cpp: "},
      {"- 1\n- 2\n", "Error parsing cordhost.yml file: Failed to load config file /etc/quanfeld/cordhost.yml: While "
                      "parsing config: the document is not a mapping"},
      {logdir + "port: x\n", "Error parsing cordhost.yml file: invalid argument \"x\" for \"-p, --port\" flag"},
      {logdir + "port: 80.5\n", "Error parsing cordhost.yml file: invalid argument \"80.5\" for \"-p, --port\" flag"},
      {"port: 8090\nlog-dir: " + host_.log() + "/missing\n", "error opening log file: open " + host_.log() +
                                                               "/missing/cordctl.log: no such file or directory\n"},
  };
  for (const auto& c : cases) {
    host_.Config(c.yaml);
    auto r = host_.Ctl({"show-meminfo"});
    EXPECT_EQ(r.status, 1) << c.yaml;
    EXPECT_EQ(r.out, "");
    // Removes the time if the message has one, so the same comparison serves messages with and
    // without it.
    std::string err = std::regex_replace(r.err, kLogLine, "");
    EXPECT_EQ(err.rfind(c.err, 0), 0u) << c.yaml << "\n" << r.err;
  }

  // A port the agent takes from the file (a quoted one among them), the tool takes too.
  StubServer agent([](const StubRequest&) { return RawAnswer("200 OK", "text/plain", kMetrics); });
  host_.Config(logdir + "port: \"" + std::to_string(agent.port()) + "\"\n");
  auto quoted = host_.Ctl({"show-meminfo"});
  EXPECT_EQ(quoted.status, 0) << quoted.err;
  // The count shows that the quoted number led to this very server.
  EXPECT_EQ(agent.Requests().size(), 1u);

  // A valid file again, so that the failures below come from the command line and not from the
  // configuration.
  host_.Config(8090);
  struct Usage {
    std::vector<std::string> args;
    std::string err;
  } usages[] = {
      {{"bogus"}, "Error: unknown command \"bogus\" for \"cordctl\"\nRun 'cordctl --help' for usage.\n"},
      {{"--bogus"}, "Error: unknown flag: --bogus\nUsage:\n  cordctl [command]\n"},
      {{"show-topology", "--bogus"}, "Error: unknown flag: --bogus\n"},
      {{"show-topology", "-f"}, "Error: flag needs an argument: 'f' in -f\n"},
      {{"show-meminfo", "extra"}, "Error: unknown command \"extra\" for \"cordctl show-meminfo\"\n"},
  };
  for (const auto& u : usages) {
    auto r = host_.Ctl(u.args);
    EXPECT_EQ(r.status, 1) << u.args[0];
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind(u.err, 0), 0u) << r.err;
    // Only an unknown flag given to the tool itself is followed by the usage text. The same flag
    // after show-topology is not, which is why the first argument decides.
    if (u.args[0] != "--bogus") {
      EXPECT_EQ(r.err.find("Usage:"), std::string::npos) << r.err;
    }
  }
  // The pattern fixes the shape and not the number: v1.2-release-abc-x-y would pass, since the
  // part after "release-" has no hyphen but the last part may.
  auto v = host_.Ctl({"--version"});
  EXPECT_EQ(v.status, 0);
  EXPECT_TRUE(std::regex_match(v.out, std::regex("cordctl version v[0-9.]+-release-[^-]+-.+\n"))) << v.out;
}

// The real agent with stand-in tools beside it, so the topology is known.
class WithAgent : public Cordctl {
 protected:
  void SetUp() override {
    Cordctl::SetUp();
    // The base class's skip ended only its own SetUp; without this check the agent would be
    // started for a test that will not run.
    if (IsSkipped()) return;
    // The agent is copied so that the scripts can lie in the same directory as the binary without
    // touching the build directory.
    fs::copy_file(BinDir() + "/cordhost", dir_.path + "/cordhost");
    // The test data path is a string literal from a macro, joined with its neighbours at compile
    // time. The single quotes around it are for the shell.
    Tool("lstopo", "exec cat '" CORD_TOPOLOGY_TESTDATA "/cxl_one_package.xml'");
    Tool("cxl", "exec cat '" CORD_TOPOLOGY_TESTDATA "/cxl_list_one.json'");
    port_ = FreePort();
    agent_ = std::make_unique<Process>(std::vector<std::string>{dir_.path + "/cordhost", "-p", std::to_string(port_), "-l",
                                                                dir_.path, "-c", dir_.path + "/none.yml"});
    // If the agent does not come up, gtest skips the test body but still runs TearDown, which then
    // stops the process.
    ASSERT_TRUE(agent_->WaitPort(port_)) << agent_->Out() << agent_->Err();
    host_.Config(port_);
  }
  void TearDown() override {
    // TearDown also runs after a skipped SetUp, when no agent was created.
    if (agent_) {
      agent_->Signal(SIGTERM);
      agent_->Wait();
    }
  }
  // Writes an executable shell script next to the agent. A second call with the same name replaces
  // the script, which a test may do while the agent is running.
  void Tool(const std::string& name, const std::string& body) {
    dir_.Write(name, "#!/bin/sh\n" + body + "\n");
    fs::permissions(dir_.path + "/" + name, fs::perms::owner_all);
  }
  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<Process> agent_;
};

TEST_F(WithAgent, TopologyInEveryForm) {
  auto tree = host_.Ctl({"show-topology"});
  EXPECT_EQ(tree.status, 0) << tree.err;
  EXPECT_EQ(tree.err, "");
  // Compared byte for byte with the stored tree, which works because lstopo and cxl answer from
  // fixed files.
  EXPECT_EQ(tree.out, ReadFile(CORD_CTL_TESTDATA "/cxl_one_package.tree.txt"));
  auto verbose = host_.Ctl({"show-topology", "--verbose"});
  EXPECT_EQ(verbose.status, 0);
  // Verbose output adds the attributes in brackets after the name. The indent grows by three
  // blanks a level: three before the package, six before the CXL device.
  EXPECT_NE(verbose.out.find("\n   ╰─ CPU Package 0 (CPUFamilyNumber=25 CPUModel=AMD EPYC 9354 32-Core Processor CPUModelNumber=17 "), std::string::npos) << verbose.out;
  EXPECT_NE(verbose.out.find("\n      ╰─ CXLMem 0000:0d:00.0 (64 GiB PCIBusID=0000:0d:00.0 PCILinkSpeed=31.507692GB/s PCISlot=1 "),
            std::string::npos) << verbose.out;

  // JSON: the agent's own record, indented by one blank per level.
  auto js = host_.Ctl({"show-topology", "-f", "json"});
  EXPECT_EQ(js.status, 0) << js.err;
  auto direct = Http(port_, "GET", "/v1/core/topology");
  ASSERT_EQ(direct.status, 200);
  // Both sides are parsed, so this compares content without regard to blanks or key order. The
  // uptime is removed because the two answers were made at different moments.
  Json want = Json::parse(direct.body), got = Json::parse(js.out);
  want.erase("uptime");
  got.erase("uptime");
  EXPECT_EQ(got, want);
  EXPECT_EQ(js.out.rfind("{\n \"BIOSVendor\": \"Firmware \\u0026 Co\",\n \"CPUPackages\": [\n  {\n", 0), 0u) << js.out;

  // XML on standard output and in a file; an independent parser reads both.
  auto xml = host_.Ctl({"show-topology", "--format=xml"});
  EXPECT_EQ(xml.status, 0) << xml.err;
  EXPECT_EQ(xml.out.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Machine>\n   <BIOSVendor>Firmware &amp; Co</BIOSVendor>\n   <CPUPackages>\n", 0), 0u) << xml.out;
  // Saved next to the tool's own output file so that xmllint can read both from one directory.
  std::ofstream(host_.cwd() + "/stdout.xml") << xml.out;
  // The name is given without an extension and the format supplies it: topo becomes topo.xml. The
  // name is relative, so the file lands in the directory Ctl changed to.
  auto filed = host_.Ctl({"show-topology", "-o", "topo", "-f", "xml"});
  EXPECT_EQ(filed.status, 0) << filed.err;
  EXPECT_EQ(filed.out, "");
  std::string file = ReadFile(host_.cwd() + "/topo.xml");
  // The file ends without the final newline that standard output has, so one is added before the
  // comparison.
  EXPECT_EQ(NoUptime(file + "\n"), NoUptime(xml.out));
  for (auto f : {"stdout.xml", "topo.xml"}) {
    // With --noout xmllint prints no document, and its exit status tells whether the XML is well
    // formed.
    auto lint = RunToEnd({"/usr/bin/xmllint", "--noout", host_.cwd() + "/" + f});
    EXPECT_EQ(lint.status, 0) << f << ": " << lint.err;
  }
  auto jsfile = host_.Ctl({"show-topology", "--output", "topo", "--format", "json"});
  EXPECT_EQ(jsfile.status, 0);
  EXPECT_EQ(NoUptime(ReadFile(host_.cwd() + "/topo.json") + "\n"), NoUptime(js.out));

  // Format names are case-sensitive: JSON in capitals is refused and not taken as json.
  auto upper = host_.Ctl({"show-topology", "-f", "JSON"});
  EXPECT_EQ(upper.status, 1);
  EXPECT_EQ(upper.out, "");
  EXPECT_EQ(upper.err, "Error: Incorrect output format\n");
  // Without -f the extension is .txt, and the tool does not create missing directories on the way
  // to the file.
  auto nowhere = host_.Ctl({"show-topology", "-o", "/nonexistent/dir/topo"});
  EXPECT_EQ(nowhere.status, 1);
  EXPECT_EQ(nowhere.err, "Error: Failed to write to /nonexistent/dir/topo.txt: open /nonexistent/dir/topo.txt: no such file or directory\n");
}

TEST_F(WithAgent, AgentAnswersThatAreNoTopology) {
  // The agent is already up at this point, so the test counts on lstopo being run after the start
  // and not during it.
  Tool("lstopo", "echo 'not a topology'");
  auto broken = host_.Ctl({"show-topology"});
  EXPECT_EQ(broken.status, 1);
  EXPECT_EQ(broken.out, "");
  EXPECT_EQ(broken.err.rfind("Error: 500 Internal Server Error: Failed to decode lstopo output", 0), 0u) << broken.err;

  // A 200 with a body that is valid JSON but labelled text/plain must not pass as a topology. The
  // -s flag leads this one call past the real agent.
  StubServer text([](const StubRequest&) { return RawAnswer("200 OK", "text/plain", "{}"); });
  auto r = host_.Ctl({"-s", "127.0.0.1:" + std::to_string(text.port()), "show-topology"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: Empty topology response\n");
}

TEST_F(WithAgent, MeminfoFromTheRealAgent) {
  auto r = host_.Ctl({"show-meminfo"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The figures depend on the machine, so only the form is checked, but over the whole output: one
  // or more node rows with two decimals, then exactly the rows all, cxl and dram in that order.
  EXPECT_TRUE(std::regex_match(r.out, std::regex(
      "\\+-+\\+-+\\+\n\\| NUMA ID +\\| CONSUMPTION \\(KB\\) \\|\n\\+-+\\+-+\\+\n(\\| [0-9]+ +\\| [0-9]+\\.[0-9]{2} +\\|\n)+\\+-+\\+-+\\+\n"
      "\\+-+\\+-+\\+\n\\| MEMORY TYPE \\| CONSUMPTION \\(KB\\) \\|\n\\+-+\\+-+\\+\n"
      "\\| all +\\| [0-9.]+ +\\|\n\\| cxl +\\| [0-9.]+ +\\|\n\\| dram +\\| [0-9.]+ +\\|\n\\+-+\\+-+\\+\n")))
      << r.out;
}

}  // namespace
}  // namespace cord::test
