/*
 * Tests the client at three depths. FakeDoer captures requests without a network, so methods,
 * URLs, bodies and editor order can be compared exactly. Hand-made responses go straight into the
 * parse functions to check how status, content type and body decide between a decoded record and
 * an error. A stub server on the loopback address then exercises the real executor, including
 * cancelling, transport errors and what a child process inherits.
 */
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "cordhost-client/client.h"
#include "cordhost-client/responses.h"
#include "cordhost-client/testing/stub_server.h"
#include "tests/support/support.h"

namespace cord::client {
namespace {

// Records what would be sent and answers with a fixed response.
struct FakeDoer : HttpRequestDoer {
  // Holds copies of the requests and grows with every call, so tests clear it before they look at
  // index 0.
  std::vector<Request> sent;
  Response answer{204, "204 No Content", {}, ""};
  Result<Response> Do(const Request& req) override {
    sent.push_back(req);
    return answer;
  }
};

// Shares doer with the test, which reads the recorded requests from its own pointer. The check is
// an EXPECT because GoogleTest's ASSERT macros work only in functions that return void.
std::unique_ptr<Client> MustClient(const std::string& server, std::shared_ptr<FakeDoer> doer) {
  auto c = NewClient(server, {WithHTTPClient(doer)});
  EXPECT_TRUE(c) << c.error().Short();
  return std::move(*c);
}

TEST(ClientRequests, EveryOperationsMethodUrlAndBody) {
  auto doer = std::make_shared<FakeDoer>();
  auto ctx = Context::Background();
  // A start of 0 shows that zero is sent and not taken for a missing value.
  GetWSSHistoryParams hist{0, 9};
  WSSProcessTreeParams dur{1500};
  // Left at its defaults, this record is expected to encode as just {"enable":false}.
  api::TieringConfig off;
  // One record without the setting and one with it, to cover "{}" and {"numa-enabled":1}.
  SetNumaBalancingJSONRequestBody none, one{1};
  struct Case {
    // Takes the client as an argument because the same table runs against a new client for each
    // base.
    std::function<Result<Response>(Client&)> call;
    std::string method, url;
    // Absent means that the request must carry no body at all, which is different from an empty
    // one.
    std::optional<std::string> body;
  } cases[] = {
      {[&](Client& c) { return c.GetSystemMetrics(ctx); }, "GET", "/v1/core/metrics", {}},
      {[&](Client& c) { return c.GetProcesses(ctx); }, "GET", "/v1/core/processes", {}},
      {[&](Client& c) { return c.GetTopology(ctx); }, "GET", "/v1/core/topology", {}},
      {[&](Client& c) { return c.Ping(ctx); }, "GET", "/v1/ping", {}},
      {[&](Client& c) { return c.GetTieringConfig(ctx); }, "GET", "/v1/tiering/config", {}},
      {[&](Client& c) { return c.SetTieringConfig(ctx, off); }, "POST", "/v1/tiering/config", "{\"enable\":false}"},
      {[&](Client& c) { return c.GetTieringMetrics(ctx); }, "GET", "/v1/tiering/metrics", {}},
      {[&](Client& c) { return c.GetNumaBalancing(ctx); }, "GET", "/v1/tiering/numa-balancing", {}},
      {[&](Client& c) { return c.SetNumaBalancing(ctx, none); }, "POST", "/v1/tiering/numa-balancing", "{}"},
      {[&](Client& c) { return c.SetNumaBalancing(ctx, one); }, "POST", "/v1/tiering/numa-balancing", "{\"numa-enabled\":1}"},
      {[&](Client& c) { return c.UntierProcess(ctx, 4711); }, "DELETE", "/v1/tiering/process/4711", {}},
      {[&](Client& c) { return c.TierProcess(ctx, 0); }, "POST", "/v1/tiering/process/0", {}},
      {[&](Client& c) { return c.GetTieringProcesses(ctx); }, "GET", "/v1/tiering/processes", {}},
      {[&](Client& c) { return c.UntierProcessTree(ctx, 4294967295u); }, "DELETE", "/v1/tiering/processes/4294967295", {}},
      {[&](Client& c) { return c.TierProcessTree(ctx, 1); }, "POST", "/v1/tiering/processes/1", {}},
      {[&](Client& c) { return c.GetWSSHistory(ctx, &hist); }, "GET", "/v1/wss/history?endTimestamp=9&startTimestamp=0", {}},
      {[&](Client& c) { return c.GetWSSHistory(ctx, nullptr); }, "GET", "/v1/wss/history", {}},
      {[&](Client& c) { return c.GetWSSMetrics(ctx); }, "GET", "/v1/wss/metrics", {}},
      {[&](Client& c) { return c.GetWSSProcesses(ctx); }, "GET", "/v1/wss/processes", {}},
      {[&](Client& c) { return c.UnWSSProcessTree(ctx, 7); }, "DELETE", "/v1/wss/processes/7", {}},
      {[&](Client& c) { return c.WSSProcessTree(ctx, 1234, &dur); }, "POST", "/v1/wss/processes/1234?duration=1500", {}},
      {[&](Client& c) { return c.WSSProcessTree(ctx, 1234, nullptr); }, "POST", "/v1/wss/processes/1234", {}},
      {[&](Client& c) { return c.GetWSSVersion(ctx); }, "GET", "/v1/wss/version", {}},
  };
  // With and without the final slash the base gives the same URLs.
  for (std::string base : {"http://h:8090/v1", "http://h:8090/v1/"}) {
    auto client = MustClient(base, doer);
    EXPECT_EQ(client->Server, "http://h:8090/v1/");
    for (const auto& c : cases) {
      // All cases share one doer, so the previous request has to go before the count of one can
      // hold.
      doer->sent.clear();
      ASSERT_TRUE(c.call(*client)) << c.url;
      ASSERT_EQ(doer->sent.size(), 1u);
      const Request& r = doer->sent[0];
      EXPECT_EQ(r.method, c.method) << c.url;
      EXPECT_EQ(r.url, "http://h:8090" + c.url);
      // Compares optionals, so a missing body doesn't equal an empty string.
      EXPECT_EQ(r.body, c.body) << c.url;
      // The lowercase name also checks that the lookup ignores case. Requests without a body must
      // have no content type, which reads as "".
      EXPECT_EQ(HeaderValue(r.headers, "content-type"), c.body ? "application/json" : "") << c.url;
    }
  }
  // The body forms send what they are given, unchanged.
  auto client = MustClient("http://h:8090/v1", doer);
  doer->sent.clear();
  // Neither the type nor the text is JSON, so any re-encoding on the way would show.
  ASSERT_TRUE(client->SetTieringConfigWithBody(ctx, "text/plain", "raw bytes"));
  EXPECT_EQ(doer->sent[0].body, "raw bytes");
  EXPECT_EQ(HeaderValue(doer->sent[0].headers, "Content-Type"), "text/plain");
  // Calls the builder directly, without NewClient to add the slash, so the base has to end in one.
  // 0.25 is exact in binary, which keeps the expected text free of rounding digits.
  auto req = NewSetTieringConfigRequest("http://h/v1/", api::TieringConfig{0.25f, true, "latency", 10});
  ASSERT_TRUE(req);
  EXPECT_EQ(req->body, R"({"DRAMCXLRatio":0.25,"enable":true,"policy":"latency","threshold":10})");
}

TEST(ClientRequests, ConstructionOptionsAndEditors) {
  auto doer = std::make_shared<FakeDoer>();
  std::vector<std::string> order;
  // Makes an editor that logs its name and appends a header. The name is captured by value because
  // the editor outlives this call, while order is shared by reference.
  auto mark = [&](std::string name) {
    return [&order, name](const Context&, Request& r) -> Result<void> {
      order.push_back(name);
      r.headers.emplace_back("X-Edit", name);
      return {};
    };
  };
  auto c = NewClient("http://h:1/v1", {WithHTTPClient(doer), WithRequestEditorFn(mark("client1")),
                                       WithRequestEditorFn(mark("client2"))});
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->Ping(Context::Background(), {mark("call1"), mark("call2")}));
  EXPECT_EQ(order, (std::vector<std::string>{"client1", "client2", "call1", "call2"}));
  // Ping has no body and so no Content-Type, which leaves exactly one header from each of the four
  // editors. They share a name, so this also shows that values are added and not replaced.
  EXPECT_EQ(doer->sent.at(0).headers.size(), 4u);

  // A failing editor ends the call with its error; nothing is sent.
  doer->sent.clear();
  RequestEditorFn refuse = [](const Context&, Request&) -> Result<void> { return Fail("no token"); };
  // The client's two editors still run before refuse does; the empty list below shows that the
  // executor was not reached.
  auto r = (*c)->GetTopology(Context::Background(), {refuse, mark("never")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Short(), "no token");
  EXPECT_TRUE(doer->sent.empty());

  // The first failing option ends construction.
  bool later = false;
  // The second option only sets a flag, which must stay false because options are applied in order
  // and stop at the first error.
  auto bad = NewClient("http://h/v1", {[](Client&) -> Result<void> { return Fail("bad option"); },
                                       [&](Client&) -> Result<void> {
                                         later = true;
                                         return {};
                                       }});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Short(), "bad option");
  EXPECT_FALSE(later);

  // An empty server becomes "/", which is no base to build on.
  auto empty = NewClient("", {WithHTTPClient(doer)});
  // Construction itself succeeds; the unusable base is noticed only when Ping builds its URL.
  ASSERT_TRUE(empty);
  EXPECT_EQ((*empty)->Server, "/");
  EXPECT_FALSE((*empty)->Ping(Context::Background()));
  // 99999 is above 65535, the highest port, so the base doesn't parse.
  EXPECT_FALSE(NewGetTopologyRequest("http://h:99999/v1/"));
}

// An empty type leaves the header out completely, as the 204 and 302 cases need.
Response Answer(int code, const std::string& status, const std::string& type, const std::string& body) {
  Response r{code, status, {}, body};
  if (!type.empty()) r.headers.emplace_back("Content-Type", type);
  return r;
}

TEST(ClientResponses, ErrorValuesAndDecoding) {
  // A small topology record, used with a JSON type and with a plain text type to show that the
  // content type decides whether it is decoded.
  const std::string machine = R"({"OSIndex":0,"CPUPackages":[{"OSIndex":0,"CPUs":[0,1],"cores":[0]}],"hostName":"h"})";
  struct Case {
    Response rsp;
    // Whether a response record comes back. It is false only for the two 200 answers whose JSON
    // can't be decoded; an HTTP error status still yields a record next to its error.
    bool record;
    // Part of the expected message, not all of it, so "parse error" matches whatever detail
    // surrounds it.
    std::string error;  // "" for none
    bool json200;
  } cases[] = {
      {Answer(500, "500 Internal Server Error", "text/plain; charset=utf-8", "word\n\n"), true,
       "500 Internal Server Error: word", false},
      // With a typed 200 body, a 200 answer decodes as that body (unknown members ignored).
      {Answer(200, "200 OK", "application/json", R"({"code":3,"message":"busy"})"), true, "", true},
      {Answer(404, "404 Not Found", "application/problem+json", R"({"code":-1,"message":"gone"})"), true,
       "code: -1, message: gone", false},
      {Answer(200, "200 OK", "application/json", machine), true, "", true},
      {Answer(200, "200 OK", "text/plain", machine), true, "", false},
      {Answer(200, "200 OK", "application/json", "{\"OSIndex\":"), false, "parse error", false},
      {Answer(200, "200 OK", "application/json", R"({"OSIndex":"zero"})"), false, "member Machine.OSIndex: expected an unsigned 32-bit integer, found a string", false},
      {Answer(204, "204 No Content", "", ""), true, "", false},
      {Answer(302, "302 Found", "", "elsewhere"), true, "", false},
  };
  for (const auto& c : cases) {
    auto a = ParseGetTopologyResponse(c.rsp);
    EXPECT_EQ(a.response.has_value(), c.record) << c.rsp.body;
    if (c.error.empty()) {
      // The message is streamed only if the check fails, and then an error is present to read.
      EXPECT_FALSE(a.error) << a.error->Short();
    } else {
      ASSERT_TRUE(a.error) << c.rsp.body;
      EXPECT_NE(a.error->Short().find(c.error), std::string::npos) << a.error->Short();
    }
    // Body and status must match the answer even when there is an error as well. A body such as
    // "word\n\n" keeps its newlines here, though the error text drops them.
    if (a.response) {
      EXPECT_EQ(a.response->JSON200.has_value(), c.json200) << c.rsp.body;
      EXPECT_EQ(a.response->Body, c.rsp.body);
      EXPECT_EQ(a.response->StatusCode(), c.rsp.status_code);
      EXPECT_EQ(a.response->Status(), c.rsp.status);
    }
  }
  // Index 3 is the machine record sent as JSON, so inserting a case before it means changing this
  // number.
  auto topo = ParseGetTopologyResponse(cases[3].rsp);
  ASSERT_TRUE(topo.response && topo.response->JSON200);
  EXPECT_EQ(topo.response->JSON200->hostName, "h");
  EXPECT_EQ(topo.response->JSON200->CPUPackages->at(0).CPUs, (std::vector<uint32_t>{0, 1}));

  // An operation without a typed 200 body reads a JSON error body even with status 200.
  auto ping = ParsePingResponse(Answer(200, "200 OK", "application/json", R"({"code":3,"message":"m"})"));
  ASSERT_TRUE(ping.error);
  EXPECT_EQ(ping.error->Short(), "code: 3, message: m");
  // The error and the decoded error body come back together.
  ASSERT_TRUE(ping.response && ping.response->JSONDefault);
  EXPECT_EQ(ping.response->JSONDefault->code, 3);
  // A record that never received an answer reports an empty status and code 0, and no error.
  EXPECT_EQ(GetSystemMetricsResponse{}.Status(), "");
  EXPECT_EQ(GetSystemMetricsResponse{}.StatusCode(), 0);
  EXPECT_FALSE(GetSystemMetricsResponse{}.Error());
}

TEST(ClientOverHttp, TypedOperationsAgainstALoopbackServer) {
  // Answers by path alone and ignores the method, so methods are checked further down from the
  // recorded requests.
  test::StubServer server([](const test::StubRequest& r) {
    if (r.target == "/v1/ping") return std::string("HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
    if (r.target == "/v1/core/metrics") return test::RawAnswer("500 Internal Server Error", "text/plain; charset=utf-8", "not implemented\n");
    if (r.target == "/v1/tiering/processes/5") return test::RawAnswer("200 OK", "application/json", "[5,6]\n");
    if (r.target == "/v1/tiering/numa-balancing") return test::RawAnswer("200 OK", "application/json", "1\n");
    // "Nope" is not the standard phrase for 404, so the test can tell the server's text from one
    // looked up by code.
    return test::RawAnswer("404 Nope", "text/plain", "404 page not found\n");
  });
  // No option sets an executor, so these calls go through libcurl. The base has no final slash, as
  // a user might type it.
  auto c = NewClientWithResponses("http://127.0.0.1:" + std::to_string(server.port()) + "/v1");
  ASSERT_TRUE(c);
  auto ctx = Context::Background();

  auto ping = (*c)->PingWithResponse(ctx);
  EXPECT_FALSE(ping.error);
  ASSERT_TRUE(ping.response);
  EXPECT_EQ(ping.response->Status(), "204 No Content");

  auto metrics = (*c)->GetSystemMetricsWithResponse(ctx);
  ASSERT_TRUE(metrics.error);
  // The error text loses the final newline, while Body below keeps it.
  EXPECT_EQ(metrics.error->Short(), "500 Internal Server Error: not implemented");
  ASSERT_TRUE(metrics.response);
  EXPECT_EQ(metrics.response->Body, "not implemented\n");

  auto tree = (*c)->TierProcessTreeWithResponse(ctx, 5);
  ASSERT_TRUE(tree.response && tree.response->JSON200) << (tree.error ? tree.error->Short() : "");
  // The 200 body of this operation is a bare JSON array, and the next one is a bare number.
  EXPECT_EQ(*tree.response->JSON200, (std::vector<uint32_t>{5, 6}));
  auto numa = (*c)->GetNumaBalancingWithResponse(ctx);
  ASSERT_TRUE(numa.response && numa.response->JSON200);
  EXPECT_EQ(*numa.response->JSON200, 1u);

  // The server's own reason phrase is kept.
  auto topo = (*c)->GetTopologyWithResponse(ctx);
  ASSERT_TRUE(topo.error);
  EXPECT_EQ(topo.error->Short(), "404 Nope: 404 page not found");

  auto posted = server.Requests();
  // One request for each call so far: ping, metrics, tree, NUMA balancing and topology. Index 2 is
  // therefore the tree call, the only POST.
  ASSERT_EQ(posted.size(), 5u);
  EXPECT_EQ(posted[2].method, "POST");
  // A POST without a body must still announce a length of zero, since a server may refuse one that
  // gives no length.
  EXPECT_NE(posted[2].head.find("Content-Length: 0"), std::string::npos) << posted[2].head;

  // A cancelled context never reaches the server.
  auto cancelled = Context::WithCancel();
  cancelled.Cancel();
  auto none = (*c)->PingWithResponse(cancelled);
  EXPECT_FALSE(none.response);
  ASSERT_TRUE(none.error);
  EXPECT_NE(none.error->Short().find("context canceled"), std::string::npos);
  // Still the five from before, so the cancelled ping made no request.
  EXPECT_EQ(server.Requests().size(), 5u);
}

// "socket:[inode]" of every TCP connection to port on this machine, as readlink names it.
std::set<std::string> SocketsConnectedTo(int port) {
  // Matches on the remote port, which picks the client's end of a connection. The server's end has
  // the same port as its local one and is passed over.
  std::set<std::string> out;
  std::istringstream table(test::ReadFile("/proc/net/tcp"));
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream f(line);
    std::string slot, local, remote, state, skip, inode;
    f >> slot >> local >> remote >> state;
    // Skips the queue, timer, retransmit, uid and timeout columns that stand between the state and
    // the inode. Ports are in hex, so 8090 appears as 1F9A after the colon of the address.
    for (int i = 0; i < 5; i++) f >> skip;
    f >> inode;
    // Established (01); sockets of earlier connections in TIME_WAIT have no inode.
    if (state == "01" && std::stoi(remote.substr(remote.find(':') + 1), nullptr, 16) == port)
      out.insert("socket:[" + inode + "]");
  }
  return out;
}

// A program the caller starts while a request is in flight gets no part of the connection.
TEST(ClientOverHttp, ProgramsStartedDuringARequestGetNoConnection) {
  // The handler needs the port, which is known only once the server exists, so it is filled in
  // afterwards. It is atomic because the handler runs while the test's own thread waits in the
  // request.
  std::atomic<int> port{0};
  std::set<std::string> connections;
  test::FdList seen;
  test::StubServer server([&](const test::StubRequest&) {
    // Taken inside the handler, while the client still waits for its answer and the connection is
    // sure to be open.
    connections = SocketsConnectedTo(port);
    // The child is started at this moment too, so anything it could inherit from the connection
    // would be in its list.
    seen = test::FdListOfAChild();
    return std::string("HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
  });
  port = server.port();
  auto c = NewClientWithResponses("http://127.0.0.1:" + std::to_string(server.port()) + "/v1");
  ASSERT_TRUE(c);
  auto ping = (*c)->PingWithResponse(Context::Background());
  ASSERT_TRUE(ping.response) << ping.error->Short();
  // Exactly one client end must be found, or the comparison below would prove nothing.
  ASSERT_EQ(connections.size(), 1u);
  // Descriptor 1 in the list shows that the child ran and reported; an empty list would pass the
  // loop without checking anything.
  ASSERT_EQ(seen.count(1), 1u) << "the stand-in did not run";
  // Compares link targets, not descriptor numbers, because an inherited socket keeps its inode
  // whatever its number is.
  for (const auto& [fd, target] : seen) EXPECT_EQ(connections.count(target), 0u) << fd << " " << target;
}

TEST(ClientOverHttp, UnreachableAgentIsATransportError) {
  // Taken from a server that is destroyed at once, which leaves a port where nothing should be
  // listening.
  int port;
  { test::StubServer gone([](const test::StubRequest&) { return std::string(); }); port = gone.port(); }
  auto c = NewClientWithResponses("http://127.0.0.1:" + std::to_string(port) + "/v1");
  ASSERT_TRUE(c);
  auto a = (*c)->GetTopologyWithResponse(Context::Background());
  EXPECT_FALSE(a.response);
  ASSERT_TRUE(a.error);
  // The message starts with the method and the quoted full URL. The reason after the colon is left
  // unchecked.
  std::string want = "Get \"http://127.0.0.1:" + std::to_string(port) + "/v1/core/topology\": ";
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(a.error->Short().rfind(want, 0), 0u) << a.error->Short();
}

}  // namespace
}  // namespace cord::client
