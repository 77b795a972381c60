// The agent as a user runs it: command line, configuration, log, HTTP surface and shutdown.
#include <gtest/gtest.h>
#include <signal.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <regex>
#include <thread>

#include "tests/support/support.h"

namespace cord::test {
namespace {

namespace fs = std::filesystem;

// The agent keeps its lock and engine files in fixed places: each test runs in private namespaces
// so that the machine's own /etc/quanfeld is never touched.
[[maybe_unused]] const bool kInNamespace = InCellNamespace();

std::string Agent() { return BinDir() + "/cordhost"; }

const std::regex kStamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");

TEST(AgentCommandLine, HelpVersionAndUnknownFlag) {
  auto help = RunToEnd({Agent(), "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("Cordane compute host agent\n\nUsage:\n  cordhost [flags]\n\nFlags:\n", 0), 0u) << help.out;
  EXPECT_NE(help.out.find("-p, --port uint32      listening port (default 8090)"), std::string::npos);

  auto version = RunToEnd({Agent(), "-v"});
  EXPECT_EQ(version.status, 0);
  EXPECT_TRUE(std::regex_match(version.out, std::regex("cordhost version v[0-9.]+-release-[^-]+-.+\n"))) << version.out;

  auto bogus = RunToEnd({Agent(), "--bogus"});
  EXPECT_EQ(bogus.status, 1);
  EXPECT_EQ(bogus.err.rfind("Error: unknown flag: --bogus\nUsage:\n  cordhost [flags]\n", 0), 0u) << bogus.err;
  // The fatal log line comes last, on standard error since logging is not set up yet.
  EXPECT_TRUE(std::regex_search(bogus.err, std::regex(R"(\n\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} unknown flag: --bogus\n$)")))
      << bogus.err;
  EXPECT_EQ(bogus.out, "");
}

TEST(AgentCommandLine, ConfigurationFailures) {
  TempDir t;
  // A value the port flag rejects: one fatal line, no "Error:" and no usage.
  auto abc = RunToEnd({Agent(), "-c", t.Write("cordhost.yml", "port: abc\n"), "-l", t.path + "/log"});
  EXPECT_EQ(abc.status, 1);
  EXPECT_TRUE(std::regex_match(
      abc.err, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} invalid argument "abc" for "-p, --port" flag: "abc" is not an unsigned integer\n)")))
      << abc.err;

  auto empty = RunToEnd({Agent(), "--config", ""});
  EXPECT_EQ(empty.status, 1);
  EXPECT_EQ(empty.err.rfind("Error: Failed to load config file : Config File \"config\" Not Found in \"[]\"\nUsage:", 0), 0u)
      << empty.err;

  auto syntax = RunToEnd({Agent(), "-c", t.Write("bad.json", "{\"port\":"), "-l", t.path + "/log"});
  EXPECT_EQ(syntax.status, 1);
  EXPECT_EQ(syntax.err.rfind("Error: Failed to load config file " + t.path + "/bad.json: While parsing config: ", 0), 0u)
      << syntax.err;

  auto ext = RunToEnd({Agent(), "-c", t.path + "/x.conf"});
  EXPECT_EQ(ext.status, 1);
  EXPECT_EQ(ext.err.rfind("Error: Failed to load config file " + t.path + "/x.conf: Unsupported Config Type \"conf\"\n", 0), 0u)
      << ext.err;

  t.Write("file", "");
  auto logdir = RunToEnd({Agent(), "-c", t.path + "/none.yml", "-l", t.path + "/file/log"});
  EXPECT_EQ(logdir.status, 1);
  EXPECT_EQ(logdir.err.rfind("Error: Failed to create log directory " + t.path + "/file/log: ", 0), 0u) << logdir.err;
}

TEST(AgentStart, PrecedenceLogFileAndOrderlyShutdown) {
  TempDir t;
  int file_port = FreePort(), env_port = FreePort(), flag_port = FreePort();
  std::string cfg = t.Write("agent.json", "{\"Port\": " + std::to_string(file_port) + ", \"log-dir\": \"" + t.path +
                                              "/from-file\", \"config\": \"/elsewhere.yml\"}");
  struct Case {
    std::vector<std::string> extra_args;
    std::vector<std::string> env;
    int want_port;
  } cases[] = {
      {{}, {}, file_port},
      {{}, {"AGENT_PORT=" + std::to_string(env_port)}, env_port},
      {{"--port", std::to_string(flag_port)}, {"AGENT_PORT=" + std::to_string(env_port)}, flag_port},
      {{}, {"AGENT_PORT="}, file_port},
  };
  for (auto& c : cases) {
    std::vector<std::string> argv = {Agent(), "-c", cfg};
    argv.insert(argv.end(), c.extra_args.begin(), c.extra_args.end());
    Process p(argv, c.env);
    ASSERT_TRUE(p.WaitPort(c.want_port)) << p.Err() << p.Out();
    EXPECT_EQ(Http(c.want_port, "GET", "/v1/ping").status, 204);
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(), 0);
    std::string out = p.Out();
    EXPECT_NE(out.find("Starting server on :" + std::to_string(c.want_port) + "\n"), std::string::npos) << out;
  }
  // Every run appended to the same file, created with mode 0644 in a new directory.
  std::string log = ReadFile(t.path + "/from-file/cordhost.log");
  size_t starts = 0;
  for (size_t p = 0; (p = log.find("Starting server on", p)) != std::string::npos; p++) starts++;
  EXPECT_EQ(starts, 4u);
  struct stat st;
  ASSERT_EQ(::stat((t.path + "/from-file/cordhost.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_NE(log.find("[" + Agent() + " -c " + cfg + "]\n"), std::string::npos) << log;
  std::string first = log.substr(0, log.find('\n'));
  EXPECT_TRUE(std::regex_search(first, kStamp)) << first;
}

TEST(AgentStart, PortInUse) {
  TempDir t;
  int port = FreePort();
  Process first({Agent(), "-p", std::to_string(port), "-l", t.path, "-c", t.path + "/none.yml"});
  ASSERT_TRUE(first.WaitPort(port));
  auto second = RunToEnd({Agent(), "-p", std::to_string(port), "-l", t.path + "/2", "-c", t.path + "/none.yml"});
  EXPECT_EQ(second.status, 1);
  std::string msg = "HTTP server ListenAndServe failed: listen tcp :" + std::to_string(port) + ": bind: address already in use";
  EXPECT_NE(second.err.find("Error: " + msg + "\nUsage:"), std::string::npos) << second.err;
  // Long form first (stdout and file), then the fatal line on standard output only.
  EXPECT_NE(second.out.find("Starting server on :" + std::to_string(port)), std::string::npos);
  EXPECT_NE(second.out.find("HTTP server ListenAndServe failed\n\t"), std::string::npos) << second.out;
  EXPECT_TRUE(second.out.size() >= msg.size() + 1 && second.out.compare(second.out.size() - msg.size() - 1, msg.size(), msg) == 0)
      << second.out;
  std::string log = ReadFile(t.path + "/2/cordhost.log");
  EXPECT_NE(log.find("HTTP server ListenAndServe failed\n\t"), std::string::npos);
  EXPECT_EQ(log.find(msg + "\n"), std::string::npos) << "the fatal line must not reach the closed file";
  first.Signal(SIGINT);
  EXPECT_EQ(first.Wait(), 0);
}

struct RunningAgent : testing::Test {
  static inline TempDir* dir;
  static inline Process* agent;
  static inline int port;
  static void SetUpTestSuite() {
    dir = new TempDir();
    port = FreePort();
    agent = new Process({Agent(), "-p", std::to_string(port), "-l", dir->path, "-c", dir->path + "/none.yml"});
    ASSERT_TRUE(agent->WaitPort(port));
  }
  static void TearDownTestSuite() {
    agent->Signal(SIGTERM);
    agent->Wait();
    delete agent;
    delete dir;
  }
  std::string Log() { return ReadFile(dir->path + "/cordhost.log"); }
  // The log once it satisfies has (lines are written by the logger's own thread), or as it is
  // when the deadline passes.
  template <class Pred>
  std::string LogOnce(Pred has) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::string text = Log();
    while (!has(text) && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      text = Log();
    }
    return text;
  }
};

TEST_F(RunningAgent, OperationRoutesAndTheirAnswers) {
  auto ping = Http(port, "GET", "/v1/ping");
  EXPECT_EQ(ping.status, 204);
  EXPECT_EQ(ping.body, "");
  EXPECT_EQ(ping.headers.count("content-type"), 0u);
  const std::regex line(R"("GET http://127\.0\.0\.1:\d+/v1/ping HTTP/1\.1" from 127\.0\.0\.1:\d+ - 204 0B in [0-9.]+(ns|µs|ms|s)\n)");
  auto logged = LogOnce([&](const std::string& t) { return std::regex_search(t, line); });
  EXPECT_TRUE(std::regex_search(logged, line)) << logged;

  for (auto [method, target] : {std::pair{"POST", "/v1/ping"}, {"GET", "/v1/ping/"}, {"HEAD", "/v1/ping"}, {"GET", "/v2/ping"}}) {
    auto r = Http(port, method, target);
    EXPECT_EQ(r.status, 404) << method << " " << target;
    if (std::string(method) != "HEAD") {
      EXPECT_EQ(r.body, "404 page not found\n");
    }
    EXPECT_EQ(r.headers["content-type"], "text/plain; charset=utf-8");
    EXPECT_EQ(r.headers["x-content-type-options"], "nosniff");
  }

  auto pid = Http(port, "POST", "/v1/tiering/process/4294967296");
  EXPECT_EQ(pid.status, 400);
  EXPECT_EQ(pid.body,
            "Invalid format for parameter PID: error binding string parameter: value '4294967296' overflows destination of type: uint32\n");
  auto decode = Http(port, "POST", "/v1/tiering/config", R"({"enable":true,"threshold":-1})",
                     {{"Content-Type", "application/json"}});
  EXPECT_EQ(decode.status, 400);
  EXPECT_EQ(decode.body.rfind("can't decode JSON body: ", 0), 0u) << decode.body;

  // A handler failure (the engine's files are not where the agent looks, or they refuse a PID
  // that does not exist): 500 with the short form, and the long form in the log.
  auto fail = Http(port, "POST", "/v1/tiering/processes/4294967295");
  EXPECT_EQ(fail.status, 500);
  EXPECT_EQ(fail.headers["content-type"], "text/plain; charset=utf-8");
  ASSERT_GT(fail.body.size(), 1u);
  EXPECT_EQ(fail.body.back(), '\n');
  // The logged long form starts with the outermost message of the answer.
  const std::string outer = " " + fail.body.substr(0, fail.body.find(": "));
  auto failed = LogOnce([&](const std::string& t) { return t.find(outer) != std::string::npos; });
  EXPECT_NE(failed.find(outer), std::string::npos) << failed;
}

TEST_F(RunningAgent, DocsLogoAndStaticFiles) {
  std::string doc = ReadFile(std::string(CORD_SOURCE_DIR) + "/api/cordhost.json");
  for (const char* m : {"GET", "POST", "DELETE"}) {
    auto docs = Http(port, m, "/docs");
    EXPECT_EQ(docs.status, 200);
    EXPECT_EQ(docs.headers["content-type"], "text/html; charset=utf-8");
    EXPECT_NE(docs.body.find("rapidoc-min.js"), std::string::npos);
    EXPECT_NE(docs.body.find("Cordane Host Agent"), std::string::npos);
  }
  auto js = Http(port, "GET", "/rapidoc-min.js");
  EXPECT_EQ(js.status, 200);
  EXPECT_EQ(js.headers["content-type"], "text/javascript; charset=utf-8");
  EXPECT_GT(js.body.size(), 100000u);
  auto logo = Http(port, "GET", "/logo-custom.png");
  EXPECT_EQ(logo.headers["cache-control"], "no-cache, no-store, must-revalidate");
  EXPECT_EQ(logo.headers["pragma"], "no-cache");
  EXPECT_EQ(logo.headers["expires"], "0");
  auto idx = Http(port, "GET", "/index.html");
  EXPECT_EQ(idx.status, 301);
  EXPECT_EQ(idx.headers["location"], "./");
}

TEST_F(RunningAgent, MalformedRequestsNeverHurtOtherConnections) {
  Conn idle(port);  // an idle keep-alive connection alongside
  struct Case {
    std::string bytes;
    int status;
  } cases[] = {
      {"\x16\x03\x01garbage\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(2 << 20, 'a') + "\r\n\r\n", 431},
      {"POST /v1/tiering/config HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
      {"GET /v1/ping HTTP/9.9\r\nHost: x\r\n\r\n", 505},
  };
  for (auto& c : cases) {
    Conn conn(port);
    conn.Send(c.bytes);
    auto r = conn.Read();
    EXPECT_EQ(r.status, c.status) << c.bytes.substr(0, 40);
    EXPECT_TRUE(r.closed);
  }
  // A number beyond any double in a body is a bad request, and the agent lives on.
  auto huge = Http(port, "POST", "/v1/tiering/config", R"({"enable":1e99999})", {{"Content-Type", "application/json"}});
  EXPECT_EQ(huge.status, 400);
  EXPECT_EQ(huge.body.rfind("request body has an error: failed to decode request body: ", 0), 0u) << huge.body;
  // Extra bytes after a declared body are read as the next request and refused.
  Conn extra(port);
  extra.Send("POST /v1/ping HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}junk junk\r\n\r\n");
  EXPECT_EQ(extra.Read().status, 404);
  EXPECT_EQ(extra.Read().status, 400);
  idle.Send("GET /v1/ping HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(idle.Read().status, 204);
  EXPECT_EQ(Http(port, "GET", "/v1/ping").status, 204);
}

// A request may come a few bytes at a time, and several may come at once: each is answered, in
// order, on the same connection.
TEST_F(RunningAgent, RequestsInPiecesAndBackToBack) {
  Conn c(port);
  for (const char* piece : {"GET /v1/pi", "ng HTTP/1.1\r\nHo", "st: x\r", "\n\r\n"}) {
    c.Send(piece);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(c.Read().status, 204);
  c.Send("GET /v1/ping HTTP/1.1\r\nHost: x\r\n\r\nGET /nowhere HTTP/1.1\r\nHost: x\r\n\r\nGET /v1/ping HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(c.Read().status, 204);
  EXPECT_EQ(c.Read().status, 404);
  EXPECT_EQ(c.Read().status, 204);
}

// An agent of its own on a free port, with its log in a fresh directory.
struct OwnAgent {
  TempDir t;
  int port = FreePort();
  Process p{{Agent(), "-p", std::to_string(port), "-l", t.path, "-c", t.path + "/none.yml"}};
};

// A keep-alive ping on an open connection; the status it got.
int PingOn(Conn& c) {
  c.Send("GET /v1/ping HTTP/1.1\r\nHost: x\r\n\r\n");
  return c.Read().status;
}

TEST(AgentShutdown, RequestInProgressFinishesAndIdleConnectionsClose) {
  OwnAgent a;
  auto& [t, port, p] = a;
  ASSERT_TRUE(p.WaitPort(port));
  Conn idle(port);
  ASSERT_EQ(PingOn(idle), 204);
  // A request whose body is still arriving is in progress. It goes to a route that changes
  // nothing on this machine, whatever is installed here.
  Conn slow(port);
  slow.Send("POST /v1/ping HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 19\r\n\r\n{\"numa-en");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  p.Signal(SIGTERM);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(Conn(port).ok()) << "the listener must be closed at once";
  auto gone = idle.Read();
  EXPECT_TRUE(gone.closed || gone.status == 0);
  slow.Send("abled\": 1}");
  auto r = slow.Read();
  EXPECT_EQ(r.status, 404);  // answered by the static files: the request was not cut off
  EXPECT_EQ(r.body, "404 page not found\n");
  EXPECT_EQ(p.Wait(), 0);
}

// Lines of the log that contain text.
size_t CountLines(const std::string& log, const std::string& text) {
  size_t n = 0;
  for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) n++;
  return n;
}

// A body the client got wrong is its own mistake: each one leaves the answer's text as one log
// line beside its request line, with no locations or stack, however many come at once.
TEST(AgentLog, BadBodiesLeaveOneShortLineEach) {
  OwnAgent a;
  auto& [t, port, p] = a;
  ASSERT_TRUE(p.WaitPort(port));
  constexpr int kThreads = 4, kEach = 25;
  std::vector<std::string> answers(kThreads);
  std::vector<std::thread> clients;
  for (int i = 0; i < kThreads; i++) {
    clients.emplace_back([&, i] {
      for (int n = 0; n < kEach; n++) {
        auto r = Http(port, "POST", "/v1/tiering/config", R"({"enable":true,"threshold":-1})",
                      {{"Content-Type", "application/json"}});
        if (r.status != 400) return;
        answers[i] = r.body;
      }
    });
  }
  for (auto& c : clients) c.join();
  for (const auto& body : answers) ASSERT_EQ(body, answers[0]);
  ASSERT_EQ(answers[0].rfind("can't decode JSON body: ", 0), 0u) << answers[0];
  p.Signal(SIGTERM);
  ASSERT_EQ(p.Wait(), 0);
  const std::string log = ReadFile(t.path + "/cordhost.log");
  size_t same = 0, requests = 0, others = 0;
  for (size_t at = 0; at < log.size();) {
    size_t nl = log.find('\n', at);
    ASSERT_NE(nl, std::string::npos) << "a line was cut";
    std::string line = log.substr(at, nl + 1 - at);
    at = nl + 1;
    ASSERT_TRUE(std::regex_search(line, kStamp)) << line;
    std::string text = line.substr(20);
    if (text == answers[0]) same++;
    else if (text.starts_with("\"POST http://127.0.0.1:" + std::to_string(port) + "/v1/tiering/config HTTP/1.1\" from ") &&
             text.find(" - 400 ") != std::string::npos)
      requests++;
    else others++;
  }
  EXPECT_EQ(same, size_t{kThreads * kEach}) << log;
  EXPECT_EQ(requests, size_t{kThreads * kEach}) << log;
  EXPECT_EQ(others, 2u) << "the command line and the start: " << log;
}

// Polls a fresh ping until it answers 204 or the deadline passes.
bool PingsWithin(int port, std::chrono::seconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (Http(port, "GET", "/v1/ping").status == 204) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Whether the server has closed the connection (nothing else is ever sent on it).
bool ClosedByServer(const Conn& c) {
  pollfd pf{c.fd(), POLLIN, 0};
  return ::poll(&pf, 1, 0) > 0;
}

// Connections that each sent half a header. The flood comes from five addresses, each below its
// own cap, against a global cap of 1,024 (a setting here; by default it follows the descriptor
// limit): at the global cap the address with the most unfinished
// connections gives up its oldest one, so a newcomer and the connections that finished their
// requests are still served, and the agent serves everyone once the flood goes.
TEST(AgentFlood, AtTheGlobalCapTheBiggestUnfinishedHolderGivesWay) {
  TempDir t;
  int port = FreePort();
  Process p({Agent(), "-p", std::to_string(port), "-l", t.path, "-c", t.Write("cordhost.yml", "max-conns: 1024\n")});
  ASSERT_TRUE(p.WaitPort(port)) << p.Err();
  Conn keep(port);
  ASSERT_EQ(PingOn(keep), 204);

  std::vector<std::unique_ptr<Conn>> flood;
  for (int i = 0; i < 1100; i++) {
    flood.push_back(std::make_unique<Conn>(port, "127.0.0." + std::to_string(10 + i / 220)));
    ASSERT_TRUE(flood.back()->ok()) << i;
    flood.back()->Send("GET /v1/ping HTTP/1.1\r\nHo");
  }
  Conn late(port);
  EXPECT_EQ(PingOn(late), 204) << "a newcomer is served at the global cap";
  EXPECT_EQ(PingOn(keep), 204) << "a connection that finished its requests keeps its slot";
  size_t held = 0;
  for (auto& c : flood) held += !ClosedByServer(*c);
  EXPECT_LE(held, 1024u - 2) << "the flood gave way";
  EXPECT_GE(held, 1024u - 2 - 10) << "only as many as were needed";

  flood.clear();
  EXPECT_TRUE(PingsWithin(port, std::chrono::seconds(20)));
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
}

// 3,000 half-sent headers from one address: that address keeps its cap of connections, the rest
// of them are closed at once, and another address is still answered throughout.
TEST(AgentFlood, OneAddressCannotTakeTheAgentFromOthers) {
  OwnAgent a;
  auto& [t, port, p] = a;
  ASSERT_TRUE(p.WaitPort(port));
  std::vector<std::unique_ptr<Conn>> flood;
  int asked = 0, answered = 0;
  for (int i = 1; i <= 3000; i++) {
    flood.push_back(std::make_unique<Conn>(port, "127.0.0.2"));
    ASSERT_TRUE(flood.back()->ok()) << i;
    flood.back()->Send("GET /v1/ping HTTP/1.1\r\nHo");
    if (i % 100 == 0) {
      asked++;
      answered += Http(port, "GET", "/v1/ping").status == 204;
    }
  }
  EXPECT_EQ(answered, asked);
  Conn more(port, "127.0.0.2");
  more.Send("GET /v1/ping HTTP/1.1\r\nHost: x\r\n\r\n");
  auto refused = more.Read();
  EXPECT_EQ(refused.status, 0);
  EXPECT_TRUE(refused.closed);
  // Connections are accepted in order, so every earlier one has had its answer by now.
  size_t held = 0;
  for (auto& c : flood) held += !ClosedByServer(*c);
  EXPECT_EQ(held, 256u) << "the default cap per address";
  for (int i = 0; i < 20; i++) EXPECT_EQ(Http(port, "GET", "/v1/ping").status, 204) << i;

  flood.clear();
  EXPECT_TRUE([&] {
    for (int i = 0; i < 200; i++) {
      Conn c(port, "127.0.0.2");
      if (PingOn(c) == 204) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }()) << "the address is served again once its connections are gone";
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
  auto log = ReadFile(t.path + "/cordhost.log");
  EXPECT_EQ(CountLines(log, "Refusing new connections from 127.0.0.2: 256 connections from that address have not sent a whole request"), 1u)
      << "one line while the address keeps trying";
  EXPECT_EQ(CountLines(log, "Refusing new connections: "), 0u) << "the global cap was never reached";
}

// The cap is a setting: from the file here, and 0 turns it off.
TEST(AgentFlood, CapPerAddressIsASetting) {
  struct Case {
    std::string config;
    size_t want_held;
  } cases[] = {{"max-conns-per-client: 3\n", 3}, {"max-conns-per-client: 0\n", 40}};
  for (const auto& c : cases) {
    TempDir t;
    int port = FreePort();
    Process p({Agent(), "-p", std::to_string(port), "-l", t.path, "-c", t.Write("cordhost.yml", c.config)});
    ASSERT_TRUE(p.WaitPort(port)) << c.config << p.Err();
    std::vector<std::unique_ptr<Conn>> flood;
    for (int i = 0; i < 40; i++) {
      flood.push_back(std::make_unique<Conn>(port, "127.0.0.2"));
      flood.back()->Send("GET /v1/ping HTTP/1.1\r\nHo");
    }
    // Answered after every connection before it was taken or closed.
    EXPECT_EQ(Http(port, "GET", "/v1/ping").status, 204);
    size_t held = 0;
    for (auto& conn : flood) held += !ClosedByServer(*conn);
    EXPECT_EQ(held, c.want_held) << c.config;
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(), 0);
  }
}

// At its cap an address gives up its oldest connection that has sent nothing for a second;
// connections that finished a request do not count against the cap and are never taken, and
// those that carry half a request are never taken either, so a flood of those is refused.
TEST(AgentFlood, AtItsCapAnAddressGivesUpOnlyConnectionsThatNeverSent) {
  TempDir t;
  int port = FreePort();
  Process p({Agent(), "-p", std::to_string(port), "-l", t.path, "-c", t.Write("cordhost.yml", "max-conns-per-client: 3\n")});
  ASSERT_TRUE(p.WaitPort(port)) << p.Err();
  Conn a(port, "127.0.0.2"), b(port, "127.0.0.2"), c(port, "127.0.0.2");
  ASSERT_EQ(PingOn(b), 204);
  // A fresh connection counts as one that never sent once it has been quiet for a second.
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  std::vector<std::unique_ptr<Conn>> half;
  for (int i = 0; i < 3; i++) {
    half.push_back(std::make_unique<Conn>(port, "127.0.0.2"));
    half.back()->Send("GET /v1/ping HTTP/1.1\r\nHo");
  }
  Conn more(port, "127.0.0.2");
  more.Send("GET /v1/ping HTTP/1.1\r\nHost: x\r\n\r\n");
  auto refused = more.Read();
  EXPECT_EQ(refused.status, 0);
  EXPECT_TRUE(refused.closed);
  for (Conn* q : {&a, &c}) EXPECT_TRUE(ClosedByServer(*q)) << "a connection that never sent made room";
  EXPECT_FALSE(ClosedByServer(b)) << "a keep-alive connection is not taken";
  for (auto& h : half) EXPECT_FALSE(ClosedByServer(*h)) << "a started request keeps its connection";
  EXPECT_EQ(PingOn(b), 204);
  EXPECT_EQ(Http(port, "GET", "/v1/ping").status, 204);
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
  EXPECT_EQ(CountLines(ReadFile(t.path + "/cordhost.log"), "Refusing new connections from 127.0.0.2: 3 connections"), 1u);
}

// A proxy reaches the agent from one address with a connection per upstream route: 1,000
// keep-alive connections from 127.0.0.3 are all served, again and again, while 127.0.0.2 sends
// 3,000 half headers and fresh pings from 127.0.0.1 are answered throughout.
TEST(AgentFlood, ThousandKeepAliveConnectionsFromOneAddressBesideAFlood) {
  OwnAgent a;
  auto& [t, port, p] = a;
  ASSERT_TRUE(p.WaitPort(port));
  std::vector<std::unique_ptr<Conn>> proxy;
  size_t served = 0;
  for (int i = 0; i < 1000; i++) {
    proxy.push_back(std::make_unique<Conn>(port, "127.0.0.3"));
    served += PingOn(*proxy.back()) == 204;
  }
  EXPECT_EQ(served, 1000u);
  std::vector<std::unique_ptr<Conn>> flood;
  int asked = 0, answered = 0;
  for (int i = 1; i <= 3000; i++) {
    flood.push_back(std::make_unique<Conn>(port, "127.0.0.2"));
    flood.back()->Send("GET /v1/ping HTTP/1.1\r\nHo");
    if (i % 100 == 0) {
      asked++;
      answered += Http(port, "GET", "/v1/ping").status == 204;
    }
  }
  EXPECT_EQ(answered, asked);
  served = 0;
  for (auto& c : proxy) served += PingOn(*c) == 204;
  EXPECT_EQ(served, 1000u) << "no keep-alive connection was taken";
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
}

// As an ordinary user under a small task limit: a connection needs no thread of its own, so far
// more connections than the limit allows threads are all served, and served again.
TEST(AgentFlood, ConnectionsNeedNoThreadOfTheirOwn) {
  if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0 || ::access("/usr/bin/prlimit", X_OK) != 0) {
    GTEST_SKIP() << "needs root, setpriv and prlimit";
  }
  TempDir t;
  ::chmod(t.path.c_str(), 0777);
  int port = FreePort();
  // A user of its own, so no other process counts against the limit.
  std::string uid = std::to_string(40000 + ::getpid() % 20000);
  Process p({"/usr/bin/prlimit", "--nproc=16", "/usr/bin/setpriv", "--reuid=" + uid, "--regid=" + uid,
             "--clear-groups", Agent(), "-p", std::to_string(port), "-l", t.path, "-c", t.path + "/none.yml"});
  ASSERT_TRUE(p.WaitPort(port)) << p.Err() << ReadFile(t.path + "/cordhost.log");

  std::vector<std::unique_ptr<Conn>> held;
  size_t served = 0;
  for (int i = 0; i < 200; i++) {
    held.push_back(std::make_unique<Conn>(port));
    served += PingOn(*held.back()) == 204;
  }
  EXPECT_EQ(served, 200u);
  served = 0;
  for (auto& c : held) served += PingOn(*c) == 204;
  EXPECT_EQ(served, 200u) << "every connection is still served";
  held.clear();
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
  EXPECT_EQ(CountLines(ReadFile(t.path + "/cordhost.log"), "Refusing new connections"), 0u);
}

// Requests that take long (the process list lasts a second at least) hold up nobody: with more of
// them at once than the server has threads waiting, a ping is still answered before any ends.
TEST(AgentFlood, SlowRequestsHoldUpNobody) {
  OwnAgent a;
  auto& [t, port, p] = a;
  ASSERT_TRUE(p.WaitPort(port));
  const size_t slow = std::max(2u, std::thread::hardware_concurrency()) + 2;
  std::atomic<size_t> ended{0}, ok{0};
  std::vector<std::thread> clients;
  for (size_t i = 0; i < slow; i++) {
    clients.emplace_back([&] {
      ok += Http(port, "GET", "/v1/core/processes").status == 200;
      ended++;
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(Http(port, "GET", "/v1/ping").status, 204);
  EXPECT_EQ(ended.load(), 0u) << "the ping waited for a slow request to end";
  for (auto& c : clients) c.join();
  EXPECT_EQ(ok.load(), slow);
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
}

}  // namespace
}  // namespace cord::test
