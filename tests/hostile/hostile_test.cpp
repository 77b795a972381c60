// Both servers against clients that lie, stall and never read, plain and over TLS: every test
// keeps a client on another address asking throughout, and checks that the server lives and
// that its threads and memory stay within bounds. Each test runs in its own network and mount
// namespace (its ports, the manager's fixed ones included, are private).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/support.h"

namespace cord::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const bool kInNamespace = InCellNamespace();
// A server that cuts a TLS client off must not end the test with the write's signal.
const bool kNoSigpipe = [] { return ::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();

// Which server, and how it is reached.
struct Target {
  bool manager;
  bool tls;
};
std::string Name(const ::testing::TestParamInfo<Target>& info) {
  return std::string(info.param.manager ? "Manager" : "Agent") + (info.param.tls ? "Tls" : "Plain");
}
void PrintTo(const Target& t, std::ostream* os) { *os << (t.manager ? "manager" : "agent") << (t.tls ? " over TLS" : ""); }

// A connection as a hostile client holds it: plain or TLS, from a chosen source address (IPv4
// or IPv6), with or without its TLS handshake.
class Client {
 public:
  Client(int port, bool tls, const std::string& from = "", bool handshake = true) {
    const bool v6 = from.find(':') != std::string::npos;
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage src{}, dst{};
    socklen_t len = 0;
    if (v6) {
      auto& s = reinterpret_cast<sockaddr_in6&>(src);
      s.sin6_family = AF_INET6;
      ::inet_pton(AF_INET6, from.c_str(), &s.sin6_addr);
      auto& d = reinterpret_cast<sockaddr_in6&>(dst);
      d.sin6_family = AF_INET6;
      d.sin6_port = htons(static_cast<uint16_t>(port));
      d.sin6_addr = in6addr_loopback;
      len = sizeof(sockaddr_in6);
    } else {
      auto& s = reinterpret_cast<sockaddr_in&>(src);
      s.sin_family = AF_INET;
      ::inet_pton(AF_INET, from.empty() ? "127.0.0.1" : from.c_str(), &s.sin_addr);
      auto& d = reinterpret_cast<sockaddr_in&>(dst);
      d.sin_family = AF_INET;
      d.sin_port = htons(static_cast<uint16_t>(port));
      d.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof(sockaddr_in);
    }
    if ((!from.empty() && ::bind(fd_, reinterpret_cast<sockaddr*>(&src), len) != 0) ||
        ::connect(fd_, reinterpret_cast<sockaddr*>(&dst), len) != 0) {
      Close();
      return;
    }
    if (tls && handshake) {
      static SSL_CTX* ctx = [] {
        SSL_CTX* c = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
        return c;
      }();
      ssl_ = SSL_new(ctx);
      SSL_set_fd(ssl_, fd_);
      timeval tv{10, 0};
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      if (SSL_connect(ssl_) != 1) Close();
    }
  }
  ~Client() { Close(); }
  Client(const Client&) = delete;

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  // Sends everything, or stops at the first failure (the server closed or reset).
  bool Send(std::string_view bytes) {
    size_t off = 0;
    while (fd_ >= 0 && off < bytes.size()) {
      const size_t n = std::min<size_t>(bytes.size() - off, 1 << 16);
      ssize_t w = ssl_ ? SSL_write(ssl_, bytes.data() + off, static_cast<int>(n))
                       : ::send(fd_, bytes.data() + off, n, MSG_NOSIGNAL);
      if (w <= 0) return false;
      off += static_cast<size_t>(w);
      sent_ += static_cast<size_t>(w);
    }
    return fd_ >= 0;
  }
  size_t sent() const { return sent_; }

  // Reads one answer: status 0 when none came within the limit or before the server closed.
  HttpResponse Read(std::chrono::milliseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    return ReadResponse(buf_, false, [&](HttpResponse& r) { return Fill(end, r); });
  }

  // Whether the server has closed the connection (waiting up to limit for it), seen from the
  // socket alone: what the server sent before stays unread, as a client that never reads
  // leaves it.
  bool Closed(std::chrono::milliseconds limit = 0ms) {
    if (fd_ < 0) return true;
    pollfd p{fd_, POLLRDHUP, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
    return (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  }

 private:
  bool Fill(std::chrono::steady_clock::time_point end, HttpResponse& r) {
    for (;;) {
      if (fd_ < 0) return false;
      if (!ssl_ || SSL_pending(ssl_) == 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        pollfd p{fd_, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      }
      char tmp[65536];
      ssize_t n = ssl_ ? SSL_read(ssl_, tmp, sizeof tmp) : ::recv(fd_, tmp, sizeof tmp, 0);
      if (n > 0) {
        buf_.append(tmp, static_cast<size_t>(n));
        return true;
      }
      if (ssl_ && SSL_get_error(ssl_, static_cast<int>(n)) == SSL_ERROR_WANT_READ) continue;
      r.closed = true;
      return false;
    }
  }
  void Close() {
    if (ssl_) SSL_free(ssl_);
    ssl_ = nullptr;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  int fd_ = -1;
  SSL* ssl_ = nullptr;
  std::string buf_;
  size_t sent_ = 0;
};

struct Usage {
  long rss_kb = 0;
  long threads = 0;
};
Usage Measure(pid_t pid) {
  Usage u;
  std::istringstream in(ReadFile("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) u.rss_kb = std::atol(line.c_str() + 6);
    if (line.rfind("Threads:", 0) == 0) u.threads = std::atol(line.c_str() + 8);
  }
  return u;
}

template <class F>
bool Eventually(F f, std::chrono::milliseconds limit = 30s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return f();
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

const std::string kPing = "GET /v1/ping HTTP/1.1\r\nHost: x\r\n\r\n";

std::string Base64(const std::string& in) {
  static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    uint32_t v = static_cast<uint32_t>(static_cast<uint8_t>(in[i])) << 16;
    if (i + 1 < in.size()) v |= static_cast<uint32_t>(static_cast<uint8_t>(in[i + 1])) << 8;
    if (i + 2 < in.size()) v |= static_cast<uint8_t>(in[i + 2]);
    out += k[(v >> 18) & 63];
    out += k[(v >> 12) & 63];
    out += i + 1 < in.size() ? k[(v >> 6) & 63] : '=';
    out += i + 2 < in.size() ? k[v & 63] : '=';
  }
  return out;
}

// Time limits short enough to watch them work.
const std::string kShortLimits =
    "read-header-timeout: 2\nread-timeout: 2\nwrite-timeout: 2\nshutdown-timeout: 3\n";

class Hostile : public ::testing::TestWithParam<Target> {
 protected:
  static void SetUpTestSuite() {
    pki_ = new TempDir();
    ASSERT_EQ(RunToEnd({SourceDir() + "/scripts/cell-pki.sh", pki_->path}).status, 0);
  }
  static void TearDownTestSuite() { delete pki_; }

  void SetUp() override { ASSERT_TRUE(kInNamespace && kNoSigpipe); }

  void TearDown() override {
    StopWatching();
    if (server_) {
      server_->Signal(SIGTERM);
      server_->Wait();
    }
  }

  // Starts the server with settings (YAML lines) and, over TLS or with logins, a web
  // configuration. prefix: a command the server runs under (prlimit).
  void Start(const std::string& settings = kShortLimits, const std::string& logins = "",
             std::vector<std::string> prefix = {}) {
    const Target t = GetParam();
    // The servers' own ports, private to the test's namespace: a free port picked from the
    // ephemeral range could be taken meanwhile by an outgoing connection of the manager's
    // Prometheus or Caddy.
    port_ = t.manager ? 8081 : 8090;
    std::string web;
    if (t.tls) web += "tls_server_config:\n  cert_file: " + pki_->path + "/server.pem\n  key_file: " + pki_->path + "/server.key\n";
    if (!logins.empty()) web += "basic_auth_users:\n" + logins;
    std::vector<std::string> argv = std::move(prefix);
    if (t.manager) {
      for (const char* d : {"prometheus", "caddy", "grafana/bin"}) fs::create_directories(dir_.path + "/install/" + d);
      for (const auto& [real, at] : {std::pair<std::string, std::string>{"/usr/bin/prometheus", "prometheus/prometheus"},
                                     {"/usr/bin/caddy", "caddy/caddy"},
                                     {CORD_GRAFANA_STUB, "grafana/bin/grafana"}}) {
        if (!fs::is_symlink(dir_.path + "/install/" + at)) fs::create_symlink(real, dir_.path + "/install/" + at);
      }
      argv.insert(argv.end(), {BinDir() + "/cordhub", "-d", dir_.path + "/data", "-l", dir_.path + "/log",
                               "--prometheus.install-dir", dir_.path + "/install/prometheus", "--grafana.install-dir",
                               dir_.path + "/install/grafana", "--caddy.install-dir", dir_.path + "/install/caddy"});
      log_ = dir_.path + "/log/cordhub.log";
    } else {
      argv.insert(argv.end(), {BinDir() + "/cordhost", "-l", dir_.path + "/log"});
      log_ = dir_.path + "/log/cordhost.log";
    }
    // A manager that speaks TLS gives its entry point the authority of its certificate.
    const std::string extra = t.manager && t.tls ? "agent:\n  ca-file: " + pki_->path + "/ca.pem\n" : "";
    argv.insert(argv.end(), {"-p", std::to_string(port_), "-c", dir_.Write("server.yml", settings + extra)});
    if (!web.empty()) argv.insert(argv.end(), {"--web.config.file", dir_.Write("web.yml", web)});
    server_ = std::make_unique<Process>(argv);
    ASSERT_TRUE(server_->WaitPort(port_, 30s)) << server_->Out() << server_->Err();
    // The login, when asked, is the probe's.
    if (!logins.empty()) auth_ = "Authorization: Basic " + probe_login_ + "\r\n";
    ASSERT_EQ(Ask("127.0.0.9").status, 204) << "the server answers before the attack";
    base_ = Measure(server_->pid());
    peak_ = base_;
    asked_ = 0;
    unanswered_.clear();
    Watch();
  }

  Client Connect(const std::string& from = "", bool handshake = true) {
    return Client(port_, GetParam().tls, from, handshake);
  }

  // A ping on a fresh connection from an address of its own, with the login when one is set.
  HttpResponse Ask(const std::string& from) {
    Client c = Connect(from);
    if (!c.ok()) return {};
    c.Send("GET /v1/ping HTTP/1.1\r\nHost: x\r\n" + auth_ + "Connection: close\r\n\r\n");
    return c.Read(30s);
  }

  // From here on until StopWatching: a client on 127.0.0.9 asks every 100 ms, and the server's
  // threads and memory are sampled.
  void Watch() {
    watching_ = true;
    watcher_ = std::thread([this] {
      while (watching_) {
        auto r = Ask("127.0.0.9");
        {
          std::lock_guard lock(mu_);
          asked_++;
          if (r.status != 204) unanswered_.push_back(r.status);
          Usage u = Measure(server_->pid());
          peak_.rss_kb = std::max(peak_.rss_kb, u.rss_kb);
          peak_.threads = std::max(peak_.threads, u.threads);
        }
        std::this_thread::sleep_for(100ms);
      }
    });
  }
  void StopWatching() {
    if (!watching_) return;
    watching_ = false;
    watcher_.join();
  }

  // The server lived through it all, another address was answered every time, and threads and
  // memory stayed within bounds (the threads that serve are bounded; connections hold none).
  void ExpectUnharmed() {
    StopWatching();
    std::lock_guard lock(mu_);
    EXPECT_GT(asked_, 0);
    EXPECT_TRUE(unanswered_.empty()) << unanswered_.size() << " of " << asked_ << " pings from another address went "
                                     << "unanswered, the first with status " << unanswered_.front();
    EXPECT_LE(peak_.threads, base_.threads + 24) << "threads at start: " << base_.threads;
    EXPECT_LE(peak_.rss_kb, base_.rss_kb + 96 * 1024) << "resident kB at start: " << base_.rss_kb;
    EXPECT_EQ(Ask("127.0.0.9").status, 204);
  }

  std::string Log() {
    server_->Signal(SIGTERM);
    EXPECT_EQ(server_->Wait(), 0);
    std::string log = ReadFile(log_);
    server_.reset();
    return log;
  }

  std::string BodyPath() const { return GetParam().manager ? "/v1/hosts" : "/v1/tiering/config"; }

  static TempDir* pki_;
  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<Process> server_;
  std::string log_;
  std::string auth_;
  std::string probe_login_;
  Usage base_;
  std::mutex mu_;
  int asked_ = 0;
  std::vector<int> unanswered_;
  Usage peak_;
  std::atomic<bool> watching_{false};
  std::thread watcher_;
};
TempDir* Hostile::pki_ = nullptr;

// Cases where TLS adds nothing to what the plain connection shows.
class HostilePlain : public Hostile {};

// Everything a client controls has a limit below the parser's own, answered with its status and
// one log line; the connection closes after it, and the next client is served as ever.
TEST_P(Hostile, LimitsAreAnsweredWithTheirStatus) {
  ASSERT_NO_FATAL_FAILURE(Start());
  std::string deep(3000, '[');
  std::string deeper = std::string(100000, '[') + std::string(100000, ']');
  auto post = [&](const std::string& body) {
    return "POST " + BodyPath() + " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  const std::string get = "GET /v1/ping HTTP/1.1\r\nHost: x\r\n";
  struct Case {
    std::string name, bytes;
    int status;
    std::string log;  // what the server's line for it says
  } cases[] = {
      {"a header value of 65,535 bytes", get + "X-Big: " + std::string(65535, 'a') + "\r\n\r\n", 431,
       "header block larger than 65536 bytes (431)"},
      {"a header of a megabyte", get + "X-Big: " + std::string(1 << 20, 'a') + "\r\n\r\n", 431,
       "header block larger than 65536 bytes (431)"},
      {"200 fields", [&] {
         std::string s = get;
         for (int i = 0; i < 200; i++) s += "X-" + std::to_string(i) + ": y\r\n";
         return s + "\r\n";
       }(),
       431, "more than 100 header fields (431)"},
      {"a request line of 10 KiB", "GET /" + std::string(10 << 10, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", 414,
       "request line longer than 8192 bytes (414)"},
      {"a body of 2 GiB announced", "POST " + BodyPath() + " HTTP/1.1\r\nHost: x\r\nContent-Length: 2147483648\r\n\r\n",
       413, "body of 2147483648 bytes, more than 1048576 (413)"},
      {"a chunk extension of 5 KiB", "POST " + BodyPath() + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5;" +
                                         std::string(5 << 10, 'e') + "\r\nhello\r\n0\r\n\r\n",
       400, "chunk line longer than 4096 bytes (400)"},
      {"a trailer of 9 KiB", "POST " + BodyPath() + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX: " +
                                 std::string(9 << 10, 't') + "\r\n\r\n",
       431, "trailer larger than 8192 bytes (431)"},
      {"length and chunked at once", "POST " + BodyPath() + " HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n"
                                         "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       400, "both Content-Length and Transfer-Encoding (400)"},
      {"another transfer coding", "POST " + BodyPath() + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
       501, "transfer coding not implemented (501)"},
      {"HTTP/2", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 505, "HTTP version HTTP/2.0 is not served (505)"},
      {"JSON nested 3,000 deep", post(deep), 400, "nesting deeper than 64 levels"},
      {"JSON nested 100,000 deep", post(deeper), 400, "nesting deeper than 64 levels"},
  };
  for (const auto& c : cases) {
    Client conn = Connect("127.0.0.20");
    ASSERT_TRUE(conn.ok()) << c.name;
    conn.Send(c.bytes);
    auto r = conn.Read();
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (c.log == "nesting deeper than 64 levels") {
      EXPECT_EQ(r.body, "request body has an error: failed to decode request body: nesting deeper than 64 levels\n");
    } else {
      EXPECT_TRUE(conn.Closed(5s)) << c.name << ": the connection ends after the answer";
    }
  }
  ExpectUnharmed();
  // One line each: the server's own for a refusal, the request line for a body the document
  // refuses (its validator writes none).
  const std::string log = Log();
  std::map<std::string, size_t> want;
  for (const auto& c : cases) want[c.log]++;
  for (const auto& [line, n] : want) {
    if (line == "nesting deeper than 64 levels") {
      EXPECT_EQ(Count(log, BodyPath() + " HTTP/1.1\" from 127.0.0.20:"), n) << log;
    } else {
      EXPECT_EQ(Count(log, line), n) << line << "\n" << log;
    }
  }
}

// A client that sends a header, a chunk line or a trailer without end is cut off at the limit:
// what it sent costs the server nothing that grows with it.
TEST_P(Hostile, EndlessInputIsCutOff) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string chunked = "POST " + BodyPath() + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    std::string name, start, filler;
  } cases[] = {
      {"chunk extension", chunked + "5;", "e"},
      {"trailer", chunked + "0\r\nX-T: ", "t"},
      {"header", "GET /v1/ping HTTP/1.1\r\nHost: x\r\nX-Long: ", "h"},
      {"request line", "GET /", "r"},
  };
  const std::string block(1 << 20, 'x');
  for (const auto& c : cases) {
    Client conn = Connect("127.0.0.21");
    ASSERT_TRUE(conn.ok()) << c.name;
    conn.Send(c.start);
    // Up to 200 MiB, as long as the server takes it.
    std::string filler(1 << 20, c.filler[0]);
    for (int i = 0; i < 200 && conn.Send(filler); i++) {
    }
    EXPECT_LT(conn.sent(), size_t{32} << 20) << c.name << ": the server stopped taking bytes long before";
    EXPECT_TRUE(conn.Closed(10s)) << c.name;
  }
  ExpectUnharmed();
}

// 1,100 connections from one address send a whole header that announces a body and never send
// it: the address holds its cap of them, the rest wait or are closed, others are served, the
// body's time limit closes them, and a shutdown ends the server in bounded time.
TEST_P(Hostile, BodiesThatNeverCome) {
  ASSERT_NO_FATAL_FAILURE(Start());
  std::vector<std::unique_ptr<Client>> flood;
  for (int i = 0; i < 1100; i++) {
    auto c = std::make_unique<Client>(port_, GetParam().tls, "127.0.0.30");
    if (!c->ok()) continue;  // refused at once: the address is at its cap
    c->Send("POST " + BodyPath() + " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n");
    flood.push_back(std::move(c));
  }
  EXPECT_TRUE(Eventually([&] {
    return std::all_of(flood.begin(), flood.end(), [](auto& c) { return c->Closed(); });
  })) << "the body's time limit closes every one of them";
  ExpectUnharmed();
  // Again, and a shutdown while they hold: it waits the shutdown's time at most.
  flood.clear();
  for (int i = 0; i < 300; i++) {
    auto c = std::make_unique<Client>(port_, GetParam().tls, "127.0.0.31");
    if (c->ok()) c->Send("POST " + BodyPath() + " HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n");
    flood.push_back(std::move(c));
  }
  const std::string log = Log();
  EXPECT_GE(Count(log, "its body came too slowly"), 1u) << log;
}

// Twelve clients pipeline requests for a large answer and never read: the server neither blocks
// nor starts threads for them, and closes them once they have taken nothing for the write's time.
TEST_P(Hostile, ClientsThatNeverRead) {
  ASSERT_NO_FATAL_FAILURE(Start());
  std::string pipeline;
  for (int i = 0; i < 200; i++) pipeline += "GET /rapidoc-min.js HTTP/1.1\r\nHost: x\r\n\r\n";
  std::vector<std::unique_ptr<Client>> readers;
  for (int i = 0; i < 12; i++) {
    auto c = std::make_unique<Client>(port_, GetParam().tls, "127.0.0." + std::to_string(40 + i));
    ASSERT_TRUE(c->ok());
    c->Send(pipeline);
    readers.push_back(std::move(c));
  }
  EXPECT_TRUE(Eventually([&] {
    return std::all_of(readers.begin(), readers.end(), [](auto& c) { return c->Closed(); });
  })) << "the write's time limit closes them";
  ExpectUnharmed();
  const std::string log = Log();
  EXPECT_GE(Count(log, "it did not take its answer in time"), 1u) << log;
}

// Half headers (and, over TLS, handshakes that never finish) from one address: it holds its cap,
// the header's time limit closes them, and others are served throughout.
TEST_P(Hostile, SlowHeadersAndHandshakes) {
  ASSERT_NO_FATAL_FAILURE(Start());
  std::vector<std::unique_ptr<Client>> slow;
  for (int i = 0; i < 300; i++) {
    auto c = std::make_unique<Client>(port_, GetParam().tls, "127.0.0.50");
    if (c->ok()) c->Send("GET /v1/ping HTTP/1.1\r\nHo");
    slow.push_back(std::move(c));
  }
  if (GetParam().tls) {
    // A handshake begun and never finished, and a connection that never begins one.
    for (int i = 0; i < 300; i++) {
      auto c = std::make_unique<Client>(port_, true, "127.0.0.51", false);
      if (c->ok() && i % 2 == 0) c->Send(std::string("\x16\x03\x01\x02\x00\x01", 6));
      slow.push_back(std::move(c));
    }
  }
  EXPECT_TRUE(Eventually([&] {
    return std::all_of(slow.begin(), slow.end(), [](auto& c) { return !c->ok() || c->Closed(); });
  })) << "the header's time limit closes them";
  ExpectUnharmed();
  const std::string log = Log();
  EXPECT_GE(Count(log, "no whole header within 2 s"), 1u) << log;
}

// A body that comes slower than the minimum rate is cut off once its time is up.
TEST_P(Hostile, BodyBelowTheMinimumRate) {
  ASSERT_NO_FATAL_FAILURE(Start());
  Client c = Connect("127.0.0.60");
  c.Send("POST " + BodyPath() + " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n{");
  bool closed = false;
  for (int i = 0; i < 100 && !closed; i++) {
    std::this_thread::sleep_for(200ms);
    closed = !c.Send(" ") || c.Closed();
  }
  EXPECT_TRUE(closed) << "a byte every 200 ms never finishes a body of 1000 bytes in time";
  ExpectUnharmed();
}

// A wrong login costs a bcrypt run, and an address that keeps failing is told to wait without
// one; the login is checked before any body is read or a 100 Continue sent, and passwords that
// bcrypt would cut short are refused.
TEST_P(Hostile, LoginsCostTheClient) {
  // 72 bytes: the most bcrypt reads.
  const std::string password = "correct horse battery staple, with 72 bytes of text in all: 0123456789AB";
  ASSERT_EQ(password.size(), 72u);
  probe_login_ = Base64("cell:" + password);
  ASSERT_NO_FATAL_FAILURE(Start(kShortLimits, "  cell: " + BcryptHash(password) + "\n"));
  auto login = [&](const std::string& from, const std::string& user, const std::string& pass,
                   const std::string& extra = "") {
    const std::string b64 = Base64(user + ":" + pass);
    Client c = Connect(from);
    c.Send("GET /v1/ping HTTP/1.1\r\nHost: x\r\nAuthorization: Basic " + b64 + "\r\n" + extra + "\r\n");
    return c.Read();
  };
  EXPECT_EQ(login("127.0.0.70", "cell", password).status, 204);
  // bcrypt would take these on their first 72 bytes or up to the NUL.
  EXPECT_EQ(login("127.0.0.71", "cell", password + "and more").status, 401);
  EXPECT_EQ(login("127.0.0.72", "cell", password.substr(0, 10) + std::string(1, '\0') + "x").status, 401);
  // Three failures are free; then the address waits, longer with each failure.
  std::vector<int> statuses;
  for (int i = 0; i < 6; i++) statuses.push_back(login("127.0.0.73", i % 2 ? "cell" : "nobody", "guess").status);
  EXPECT_EQ(statuses, (std::vector<int>{401, 401, 401, 401, 429, 429}));
  auto throttled = login("127.0.0.73", "cell", password);
  EXPECT_EQ(throttled.status, 429) << "even the right password waits its turn there";
  EXPECT_GE(std::atoi(throttled.headers["retry-after"].c_str()), 1);
  EXPECT_EQ(login("127.0.0.74", "cell", password).status, 204) << "another address is not held back";

  // No 100 Continue and no body read before the login is checked.
  Client early = Connect("127.0.0.75");
  early.Send("POST " + BodyPath() + " HTTP/1.1\r\nHost: x\r\nAuthorization: Basic Y2VsbDpubw==\r\n"
             "Content-Type: application/json\r\nContent-Length: 10\r\nExpect: 100-continue\r\n\r\n");
  auto refused = early.Read();
  EXPECT_EQ(refused.status, 401);
  EXPECT_TRUE(early.Closed(5s)) << "the unread body is not taken for a request";
  ExpectUnharmed();
}

// A descriptor limit as low as a service manager's default: the server raises it, keeps a reserve
// and makes room at the cap, so four addresses holding 255 half headers each lock nobody out;
// with a cap above what the descriptors allow, it makes room when they run out.
TEST_P(HostilePlain, FewDescriptors) {
  for (const std::string& settings : {kShortLimits, kShortLimits + "max-conns: 4000\n"}) {
    SCOPED_TRACE(settings);
    if (server_) {
      StopWatching();
      Log();
    }
    ASSERT_NO_FATAL_FAILURE(Start(settings, "", {"/usr/bin/prlimit", "--nofile=1024:1024"}));
    std::vector<std::unique_ptr<Client>> flood;
    for (int a = 0; a < 4; a++) {
      for (int i = 0; i < 255; i++) {
        auto c = std::make_unique<Client>(port_, false, "127.0.0." + std::to_string(80 + a));
        if (c->ok()) c->Send("GET /v1/ping HTTP/1.1\r\nHo");
        flood.push_back(std::move(c));
      }
      EXPECT_EQ(Ask("127.0.0.85").status, 204) << "a fifth address after " << a + 1 << " others";
    }
    ExpectUnharmed();
  }
}

// An IPv6 host holds a whole /64: its addresses share one cap, and another /64 is served.
TEST_P(HostilePlain, AnIpv6HostIsCappedByItsSlash64) {
  std::string batch;
  for (int i = 1; i <= 300; i++) batch += "address replace fd00:1:2:3::" + std::to_string(i) + "/128 dev lo nodad\n";
  batch += "address replace fd00:1:2:4::1/128 dev lo nodad\n";
  TempDir t;
  ASSERT_EQ(RunToEnd({"/usr/sbin/ip", "-6", "-batch", t.Write("addresses", batch)}).status, 0);
  ASSERT_NO_FATAL_FAILURE(Start());
  std::vector<std::unique_ptr<Client>> flood;
  size_t connected = 0;
  for (int i = 1; i <= 300; i++) {
    auto c = std::make_unique<Client>(port_, false, "fd00:1:2:3::" + std::to_string(i));
    if (c->ok()) {
      connected++;
      c->Send("GET /v1/ping HTTP/1.1\r\nHo");
    }
    flood.push_back(std::move(c));
  }
  ASSERT_EQ(connected, 300u);
  Client other = Connect("fd00:1:2:4::1");
  other.Send(kPing);
  EXPECT_EQ(other.Read().status, 204);
  size_t held = 0;
  for (auto& c : flood) held += !c->Closed();
  EXPECT_EQ(held, 256u) << "the default cap, for the whole /64";
  ExpectUnharmed();
  const std::string log = Log();
  EXPECT_EQ(Count(log, "Refusing new connections from fd00:1:2:3::/64: 256 connections"), 1u) << log;
}

INSTANTIATE_TEST_SUITE_P(Servers, Hostile,
                         ::testing::Values(Target{false, false}, Target{false, true}, Target{true, false},
                                           Target{true, true}),
                         Name);
INSTANTIATE_TEST_SUITE_P(Servers, HostilePlain, ::testing::Values(Target{false, false}, Target{true, false}), Name);

}  // namespace
}  // namespace cord::test
