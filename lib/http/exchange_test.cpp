#include "lib/http/exchange.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "lib/http/webconfig.h"
#include "lib/log/log.h"

namespace cord::http {
namespace {

const Result<std::string> kDoc = std::string(R"({
  "openapi": "3.0.0", "info": {"title": "t", "version": "1"}, "servers": [{"url": "/v1"}],
  "paths": {
    "/ping": {"get": {"operationId": "Ping", "responses": {"204": {"description": "none"}}}},
    "/echo": {"post": {"operationId": "Echo",
      "requestBody": {"required": true, "content": {"application/json": {"schema": {"type": "object"}}}},
      "responses": {"200": {"description": "the body"}}}}}})");

struct Frame {
  Api api{&kDoc,
          {{"GET", "/ping", "Ping", [](Context&, const std::vector<std::string>&, Response& res) { res.status = 204; }},
           {"POST", "/echo", "Echo",
            [](Context& ctx, const std::vector<std::string>&, Response& res) {
              WriteJSON(res, 200, **ctx.DecodedBody());
            }}},
          "/v1"};
  std::unique_ptr<Dispatcher> dispatch;
  explicit Frame(std::unique_ptr<Logins> logins = nullptr) {
    dispatch = std::move(*Dispatcher::Build(api, "/nonexistent", std::move(logins), false));
  }
};

// What the exchange sends for the bytes, handed in pieces of the given size, and whether it
// ends the connection.
struct Sent {
  std::string out;
  bool closed = false;
};
Sent Drive(Exchange& ex, std::string_view in, size_t piece) {
  Sent s;
  for (;;) {
    auto want = ex.Advance();
    if (want == Exchange::Want::kRead) {
      if (in.empty()) return s;
      ex.Received(in.substr(0, piece));
      in.remove_prefix(std::min(piece, in.size()));
      continue;
    }
    size_t n = 0;
    for (auto p : ex.Pending()) {
      s.out.append(p);
      n += p.size();
    }
    ex.Sent(n);
    if (want == Exchange::Want::kClose) {
      s.closed = true;
      return s;
    }
  }
}

std::vector<int> Statuses(const std::string& out) {
  std::vector<int> v;
  for (size_t at = out.find("HTTP/1.1 "); at != std::string::npos; at = out.find("HTTP/1.1 ", at + 1)) {
    v.push_back(std::atoi(out.c_str() + at + 9));
  }
  return v;
}

// Requests that come back to back, in pieces of any size, are answered in order on the one
// connection, and each request line counts the body bytes it sent.
TEST(Exchange, AnswersPipelinedRequestsInOrder) {
  char path[] = "/tmp/exchange_logXXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  log::ToFile(fd);
  Frame f;
  // The second answer is large enough to go out apart from its head.
  const std::string big = "{\"b\":\"" + std::string(20000, 'b') + "\"}";
  const std::string wire =
      "GET /v1/ping HTTP/1.1\r\nHost: x\r\n\r\n"
      "POST /v1/echo HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 9\r\n\r\n{\"a\":[1]}"
      "POST /v1/echo HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 20008\r\n\r\n" + big +
      "HEAD /v1/nowhere HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /v1/ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  for (size_t piece : {wire.size(), size_t{1}, size_t{13}}) {
    Exchange ex(*f.dispatch, "127.0.0.1:9", "127.0.0.1");
    Sent s = Drive(ex, wire, piece);
    EXPECT_EQ(Statuses(s.out), (std::vector<int>{204, 200, 200, 404, 204})) << piece;
    EXPECT_NE(s.out.find("Content-Length: 10\r\n"), std::string::npos) << "the echoed body and its line feed";
    EXPECT_NE(s.out.find("\r\n\r\n{\"a\":[1]}\n"), std::string::npos);
    EXPECT_NE(s.out.find("\r\n\r\n" + big + "\n"), std::string::npos);
    EXPECT_TRUE(s.closed) << "the last request asked for it";
    EXPECT_TRUE(ex.Served());
  }
  log::ToStderr();
  log::Flush();
  std::ifstream in(path);
  std::stringstream log;
  log << in.rdbuf();
  ::close(fd);
  ::unlink(path);
  EXPECT_NE(log.str().find("\"POST http://x/v1/echo HTTP/1.1\" from 127.0.0.1:9 - 200 10B in "), std::string::npos)
      << log.str();
  EXPECT_NE(log.str().find("\"POST http://x/v1/echo HTTP/1.1\" from 127.0.0.1:9 - 200 20009B in "), std::string::npos);
  EXPECT_NE(log.str().find("\"HEAD http://x/v1/nowhere HTTP/1.1\" from 127.0.0.1:9 - 404 0B in "), std::string::npos);
}

// The login is checked once the header is whole: no 100 Continue and no body read before it,
// and a refused request whose body was not read ends the connection (its body would otherwise
// be taken for the next request).
TEST(Exchange, LoginComesBeforeTheBody) {
  log::ToFile(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  // "cell:pw", at bcrypt's lowest cost.
  std::map<std::string, std::string> users{{"cell", "$2b$04$abcdefghijklmnopqrstuuyvPXIbu7xe6/CED2DzX8z6Si09MlzlW"}};
  ASSERT_TRUE(IsBcryptHash(users["cell"]));
  Frame f(std::make_unique<Logins>(users));
  const std::string header =
      "POST /v1/echo HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
      "Expect: 100-continue\r\n";
  {
    Exchange ex(*f.dispatch, "127.0.0.1:9", "127.0.0.1");
    Sent s = Drive(ex, header + "\r\n", 1 << 20);
    EXPECT_EQ(Statuses(s.out), (std::vector<int>{401}));
    EXPECT_NE(s.out.find("Www-Authenticate: Basic\r\n"), std::string::npos) << s.out;
    EXPECT_TRUE(s.closed);
  }
  {
    Exchange ex(*f.dispatch, "127.0.0.1:9", "127.0.0.1");
    Sent s = Drive(ex, header + "Authorization: Basic Y2VsbDpwdw==\r\n\r\n{}", 1 << 20);
    EXPECT_EQ(Statuses(s.out), (std::vector<int>{100, 200}));
  }
  {
    Exchange ex(*f.dispatch, "127.0.0.1:9", "127.0.0.2");
    Sent s = Drive(ex, "GET /v1/ping HTTP/1.1\r\nAuthorization: Basic Y2VsbDpubw==\r\n\r\n", 1 << 20);
    EXPECT_EQ(Statuses(s.out), (std::vector<int>{401}));
    EXPECT_FALSE(s.closed) << "without a body the connection stays";
  }
  log::ToStderr();
}

}  // namespace
}  // namespace cord::http
