#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <atomic>
#include <utility>  // before asio: Boost 1.74 leaves it out
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <condition_variable>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "http/docs.h"
#include "http/http.h"
#include "http/path.h"
#include "http/static.h"
#include "http/swagger.h"
#include "http/validator.h"
#include "http/webconfig.h"
#include "log/log.h"
#include "proc/proc.h"

namespace cord::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// Bodies above this are refused with 413 rather than held in memory.
constexpr uint64_t kMaxBody = 64ull << 20;
// The header block may be as large as a megabyte, as common servers allow.
constexpr uint32_t kMaxHeader = 1u << 20;
// A client gets this long to send a whole header block, and an idle keep-alive connection this
// long before its first byte; a request being handled or answered has no limit. A scraper that
// comes back just as its connection is closed fails that scrape ("EOF"), so the limit is twice
// the longest usable scrape interval (five minutes, Prometheus's look-back).
constexpr auto kHeaderTime = std::chrono::seconds(60);
constexpr auto kIdleTime = std::chrono::minutes(10);
// A fresh connection that has sent nothing for this long holds its slot without a request; before
// that its client is taken to be about to send (a proxy or a load generator opening many at once).
constexpr auto kFirstByteGrace = std::chrono::seconds(1);
// Plain connections are served by a few threads that wait on epoll together, as many as the
// cores; when every one of them has been inside a request this long without any finishing (slow
// handlers, slow readers), one more starts, and such an extra thread ends once it has had nothing
// to do for a while.
constexpr auto kStuck = std::chrono::milliseconds(10);
constexpr int kExtraIdleMs = 10000;

using Parser = bhttp::request_parser<bhttp::string_body>;

struct Route {
  const Operation* op;
  std::vector<std::string> segments;
};

std::string_view HttpDateNow() {
  // Formatted once per second per thread.
  thread_local time_t last = 0;
  time_t t = ::time(nullptr);
  thread_local std::string text;
  if (t != last) {
    text = HttpDate(t);
    last = t;
  }
  return text;
}

void AppendNumber(std::string& out, uint64_t n) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, end);
}

// A status in three digits, as the request log writes it.
void AppendStatus(std::string& out, int status) {
  if (status >= 0 && status < 100) out += status < 10 ? "00" : "0";
  AppendNumber(out, static_cast<uint64_t>(status < 0 ? 0 : status));
}

// Header keys go out in canonical form ("content-type" -> "Content-Type"), ordered by it. The
// form is computed a character at a time, so neither ordering nor writing copies a key.
char CanonicalAt(std::string_view k, size_t i) {
  char c = k[i];
  bool upper = i == 0 || k[i - 1] == '-';
  if (upper && c >= 'a' && c <= 'z') return static_cast<char>(c - 'a' + 'A');
  if (!upper && c >= 'A' && c <= 'Z') return static_cast<char>(c - 'A' + 'a');
  return c;
}

bool CanonicalLess(std::string_view a, std::string_view b) {
  for (size_t i = 0, n = std::min(a.size(), b.size()); i < n; i++) {
    char x = CanonicalAt(a, i), y = CanonicalAt(b, i);
    if (x != y) return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
  }
  return a.size() < b.size();
}

void AppendCanonical(std::string& out, std::string_view k) {
  for (size_t i = 0; i < k.size(); i++) out += CanonicalAt(k, i);
}

class Frame {
 public:
  Frame(const Api& api, Validator validator, std::string docs, std::string frontend, std::unique_ptr<Logins> logins,
        bool tls)
      : api_(api), validator_(std::move(validator)), docs_(std::make_shared<const std::string>(std::move(docs))),
        files_(frontend), logins_(std::move(logins)), scheme_(tls ? "https://" : "http://") {
    for (const auto& op : api_.operations) {
      Route r{&op, {}};
      std::string full = api_.base_url + op.path;
      for (auto s : SplitPath(full)) r.segments.emplace_back(s);
      routes_.push_back(std::move(r));
    }
    struct stat st;
    color_ = ::fstat(STDOUT_FILENO, &st) == 0 && S_ISCHR(st.st_mode);
  }

  void Handle(Request& req, Response& res) {
    // Every path, the documentation and the front end too, sits behind the login.
    if (logins_ && !logins_->Check(req.Header("Authorization"))) {
      res.Set("WWW-Authenticate", std::string(kChallenge));
      WriteError(res, 401, "Unauthorized");
      return;
    }
    std::vector<std::string> params;
    const size_t route = Match(req, params);
    const Operation* op = route < api_.operations.size() ? &api_.operations[route] : nullptr;
    if (req.path == "/docs") {
      res.status = 200;
      res.Set("Content-Type", "text/html; charset=utf-8");
      res.shared_body = docs_;
      return;
    }
    if (req.path == "/logo-custom.png") {
      res.Set("Cache-Control", "no-cache, no-store, must-revalidate");
      res.Set("Pragma", "no-cache");
      res.Set("Expires", "0");
      files_.Serve(req, res, "/logo-custom.png");
      return;
    }
    if (op == nullptr) {
      files_.Serve(req, res, req.path);
      return;
    }
    std::optional<json::Value> body;
    if (auto f = validator_.Validate(req, route, &body)) {
      std::string msg = f->message.substr(0, f->message.find('\n'));
      WriteError(res, f->status, msg);
      return;
    }
    Context ctx{req, body ? &*body : nullptr};
    op->handler(ctx, params, res);
  }

  void LogRequest(const Request& req, const Response& res, size_t bytes, int64_t nanos) {
    // Formatted straight into a buffer of the connection's thread: no allocation per line.
    thread_local std::string line;
    line.clear();
    const std::string_view host = req.Header("Host");
    if (!color_) {
      // Plain appends: this line is written for every request.
      line += '"';
      line += req.method;
      line += ' ';
      line += scheme_;
      line += host;
      line += req.target;
      line += ' ';
      line += req.proto;
      line += "\" from ";
      line += req.remote;
      line += " - ";
      AppendStatus(line, res.status);
      line += ' ';
      AppendNumber(line, bytes);
      line += "B in ";
      AppendDuration(line, nanos);
      log::Line(line);
      return;
    }
    auto out = std::back_inserter(line);
    const char* sc = res.status < 200   ? "\033[34;1m"
                     : res.status < 300 ? "\033[32;1m"
                     : res.status < 400 ? "\033[36;1m"
                     : res.status < 500 ? "\033[33;1m"
                                        : "\033[31;1m";
    const char* tc = nanos < 500'000'000 ? "\033[32m" : nanos < 5'000'000'000 ? "\033[33m" : "\033[31m";
    fmt::format_to(out, "\"\033[35;1m{} \033[36;1m{}{}{} {}\"\033[0m from {} - {}{:03d}\033[0m \033[34;1m{}B\033[0m in {}",
                   req.method, scheme_, host, req.target, req.proto, req.remote, sc, res.status, bytes, tc);
    AppendDuration(line, nanos);
    line += "\033[0m";
    log::Line(line);
  }

 private:
  // The index of the matching route, or the number of routes.
  size_t Match(const Request& req, std::vector<std::string>& params) const {
    auto segs = SplitPath(req.path);
    for (size_t i = 0; i < routes_.size(); i++) {
      const Route& r = routes_[i];
      if (r.op->method == req.method && MatchTemplate(r.segments, segs, &params)) return i;
    }
    return routes_.size();
  }

  const Api& api_;
  Validator validator_;
  std::shared_ptr<const std::string> docs_;
  StaticFiles files_;
  std::vector<Route> routes_;
  std::unique_ptr<Logins> logins_;
  std::string scheme_;
  bool color_ = false;
};

// Connections and the orderly shutdown: the listener closes at once, idle connections are
// closed, and requests in progress finish.
class Server {
 public:
  Server(Frame& frame, const Limits& limits, std::shared_ptr<asio::ssl::context> tls)
      : frame_(frame), limits_(limits), tls_(std::move(tls)) {}

  Result<void> Listen(uint32_t port) {
    std::string addr = fmt::format(":{}", port);
    if (port > 65535) return Fail(Error::System(fmt::format("listen tcp: address {}: invalid port", port)));
    beast::error_code ec;
    acceptor_.open(tcp::v6(), ec);
    if (!ec) {
      acceptor_.set_option(asio::ip::v6_only(false), ec);
      acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
      acceptor_.bind(tcp::endpoint(tcp::v6(), static_cast<uint16_t>(port)), ec);
    } else {
      acceptor_.open(tcp::v4(), ec);
      if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
      if (!ec) acceptor_.bind(tcp::endpoint(tcp::v4(), static_cast<uint16_t>(port)), ec);
    }
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      std::string msg = ec == asio::error::address_in_use ? "address already in use"
                        : ec == asio::error::access_denied ? "permission denied"
                                                           : ec.message();
      return Fail(Error::System(fmt::format("listen tcp {}: bind: {}", addr, msg)));
    }
    return {};
  }

  ~Server() {
    {
      std::lock_guard lock(mu_);
      reaper_stop_ = true;
    }
    reaper_cv_.notify_all();
    if (reaper_.joinable()) reaper_.join();
    StopWorkers();
    if (epfd_ >= 0) ::close(epfd_);
    if (wake_ >= 0) ::close(wake_);
  }

  // Accepts until the listener is closed.
  Result<void> Serve() {
    try {
      reaper_ = std::thread([this] { Reap(); });
    } catch (const std::system_error& e) {
      return Fail(Error::System(e.what()).Wrap("Failed to start the connection timer"));
    }
    if (auto started = StartWorkers(); !started) return started;
    for (;;) {
      beast::error_code ec;
      tcp::socket sock(ioc_);
      acceptor_.accept(sock, ec);
      if (ec) {
        if (closing_.load()) {
          acceptor_.close(ec);
          return {};
        }
        if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
            ec == asio::error::connection_aborted || ec == asio::error::interrupted) {
          // Passing shortage: try again shortly, as long-running servers do.
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
          continue;
        }
        return Fail(Error::System("accept: " + ec.message()));
      }
      Spawn(std::move(sock));
    }
  }

  void Shutdown() {
    closing_.store(true);
    // Wakes the accepting thread, which closes the listener itself.
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    std::unique_lock lock(mu_);
    for (auto& c : conns_) {
      // Only a connection that is still idle is closed; one that took a request finishes it.
      int idle = kIdle;
      if (c.state.compare_exchange_strong(idle, kClosed)) ::shutdown(c.fd, SHUT_RDWR);
    }
    cv_.wait(lock, [&] { return conns_.empty(); });
  }

 private:
  static constexpr int kIdle = 0, kBusy = 1, kClosed = 2;
  using Clock = std::chrono::steady_clock;
  struct Session;
  struct Conn {
    Conn(int f, std::string c) : fd(f), client(std::move(c)) {}
    int fd;
    std::string client;  // the peer's address without its port
    // Waiting for a request of which no byte has come yet (fresh or between keep-alive requests).
    std::atomic<bool> quiet{true};
    // Has answered a request: waiting between requests is then what keep-alive is for.
    std::atomic<bool> served{false};
    std::atomic<Clock::rep> since{Clock::now().time_since_epoch().count()};  // accepted or last answered
    bool evicted = false;  // closed to make room for a newer connection (under mu_)
    std::atomic<int> state{kIdle};
    // While idle: when the timer closes the connection (steady clock ticks).
    std::atomic<Clock::rep> deadline{Clock::rep(0)};
    // A plain connection's own state, touched only by the worker that took its event.
    std::unique_ptr<Session> session;
  };
  struct Session {
    Session(tcp::socket s, std::string r, std::list<Conn>::iterator c)
        : sock(std::move(s)), remote(std::move(r)), conn(c) {}
    tcp::socket sock;
    std::string remote;
    std::list<Conn>::iterator conn;
    beast::flat_buffer buf;
    std::optional<Parser> parser;  // the request being read
    bool busy = false;             // its header is whole: it holds the connection until answered
    bool shutting_down = false;    // a shutdown or the timer found it idle first
    std::chrono::steady_clock::time_point start;
  };
  struct Start {
    tcp::socket sock;
    std::list<Conn>::iterator conn;
    std::string remote;  // "address:port" for the request log
  };
  // What a connection does with its slot, as the caps see it. Only the unfinished ones count
  // against their address's cap: a proxy or a busy client keeps many connections that complete
  // requests, and those cost a thread each but lock nobody out.
  enum class Use {
    kWorking,    // a request is being answered, a whole header waits for its thread, or it is just open
    kResting,    // answered a request and waits for the next one
    kHalfSent,   // part of a header is in and the rest is late
    kNeverSent,  // nothing has come since it was opened
  };
  // The open connections of one client address; it exists while it has any.
  struct Client {
    size_t open = 0;
    size_t evicted = 0;     // of them, closed and not yet finished
    bool refusing = false;  // logged since the address last had none open
  };

  // Closes idle connections whose time is up, once a second.
  void Reap() {
    std::unique_lock lock(mu_);
    while (!reaper_stop_) {
      reaper_cv_.wait_for(lock, std::chrono::seconds(1));
      auto now = Clock::now().time_since_epoch().count();
      for (auto& c : conns_) {
        auto d = c.deadline.load();
        int idle = kIdle;
        if (d != 0 && now >= d && c.state.compare_exchange_strong(idle, kClosed)) ::shutdown(c.fd, SHUT_RDWR);
      }
    }
  }

  static void SetDeadline(Conn& c, Clock::duration after) {
    c.deadline.store((Clock::now() + after).time_since_epoch().count());
  }

  // One log line per burst of refused connections; the next served connection ends the burst.
  void Refuse(tcp::socket& sock, const std::string& why) {
    beast::error_code ec;
    sock.close(ec);
    if (!refusing_) {
      refusing_ = true;
      log::Line("Refusing new connections: " + why);
    }
  }

  void Spawn(tcp::socket sock) {
    beast::error_code ec;
    auto ep = sock.remote_endpoint(ec);
    if (ec) {
      // Gone before we looked at it.
      sock.close(ec);
      return;
    }
    auto a = ep.address();
    if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    std::string client = a.to_string();
    std::string remote = a.is_v6() ? fmt::format("[{}]:{}", client, ep.port()) : fmt::format("{}:{}", client, ep.port());
    std::list<Conn>::iterator it;
    {
      std::lock_guard lock(mu_);
      Client& c = clients_[client];
      // At its cap an address first gives up its oldest connection that never sent a byte; only
      // when all of its unfinished ones have sent part of a header is the new one refused.
      if (limits_.max_conns_per_client != 0 && c.open - c.evicted >= limits_.max_conns_per_client) {
        size_t unfinished = 0;
        Conn* oldest = nullptr;
        for (auto& conn : conns_) {
          if (conn.client != client) continue;
          Use u = UseOf(conn);
          if (u != Use::kHalfSent && u != Use::kNeverSent) continue;
          unfinished++;
          if (u == Use::kNeverSent && (!oldest || conn.deadline.load() < oldest->deadline.load())) oldest = &conn;
        }
        if (unfinished >= limits_.max_conns_per_client && !(oldest && Evict(*oldest))) {
          // Logged once until the address has no connection left, however long it keeps trying.
          sock.close(ec);
          if (!c.refusing) {
            c.refusing = true;
            log::Line(fmt::format("Refusing new connections from {}: {} connections from that address have not sent "
                                  "a whole request",
                                  client, unfinished));
          }
          return;
        }
      }
      if (conns_.size() - evicted_ >= limits_.max_conns && !MakeRoom()) {
        if (c.open == 0) clients_.erase(client);
        Refuse(sock, fmt::format("{} connections are open", conns_.size()));
        return;
      }
      c.open++;
      it = conns_.emplace(conns_.end(), sock.native_handle(), std::move(client));
    }
    SetDeadline(*it, kHeaderTime);
    if (!tls_) {
      sock.set_option(tcp::no_delay(true), ec);
      const int fd = sock.native_handle();
      it->session = std::make_unique<Session>(std::move(sock), std::move(remote), it);
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
      ev.data.ptr = &*it;
      if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
        int err = errno;
        {
          std::lock_guard lock(mu_);
          it->state.store(kClosed);
        }
        Refuse(it->session->sock, fmt::format("cannot watch the connection: {}", std::strerror(err)));
        Finish(it);
        return;
      }
      refusing_ = false;
      return;
    }
    auto* arg = new Start{std::move(sock), it, std::move(remote)};
    int rc = StartThread([this, arg] {
      Run(arg->sock, arg->conn, arg->remote);
      delete arg;
    });
    if (rc != 0) {
      // No thread to serve it: drop the connection; the ones being served go on.
      {
        std::lock_guard lock(mu_);
        it->state.store(kClosed);
      }
      Refuse(arg->sock, fmt::format("cannot start a thread: {}", std::strerror(rc)));
      Finish(it);
      delete arg;
      return;
    }
    refusing_ = false;
  }

  // A detached thread with a small stack, which request handlers run on; the error number when it
  // cannot start.
  static int StartThread(std::function<void()> fn) {
    auto* f = new std::function<void()>(std::move(fn));
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 256 * 1024);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t th;
    int rc = pthread_create(
        &th, &attr,
        [](void* p) -> void* {
          std::unique_ptr<std::function<void()>> run(static_cast<std::function<void()>*>(p));
          (*run)();
          return nullptr;
        },
        f);
    pthread_attr_destroy(&attr);
    if (rc != 0) delete f;
    return rc;
  }

  // The client went away (or ended its TLS stream) rather than sent something that is wrong.
  static bool ClientGone(const beast::error_code& ec) {
    return ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message || ec == asio::error::eof ||
           ec == asio::error::connection_reset || ec == asio::ssl::error::stream_truncated;
  }

  // Under mu_.
  static Use UseOf(const Conn& c) {
    if (c.evicted || c.state.load() != kIdle) return Use::kWorking;
    if (!c.quiet.load()) return Use::kHalfSent;
    if (c.served.load()) return Use::kResting;
    // Fresh: bytes its thread has not read yet are a request once they hold a whole header.
    std::array<char, 4096> buf;
    ssize_t n = ::recv(c.fd, buf.data(), buf.size(), MSG_PEEK | MSG_DONTWAIT);
    if (n < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Use::kWorking;
      bool young = Clock::now().time_since_epoch().count() - c.since.load() <
                   std::chrono::duration_cast<Clock::duration>(kFirstByteGrace).count();
      return young ? Use::kWorking : Use::kNeverSent;
    }
    if (n == 0) return Use::kWorking;  // the peer is gone; its thread ends it
    std::string_view got(buf.data(), static_cast<size_t>(n));
    return got.size() == buf.size() || got.find("\r\n\r\n") != std::string_view::npos ? Use::kWorking : Use::kHalfSent;
  }

  // Closes an idle connection to make room; false when its thread took it up first. Under mu_.
  bool Evict(Conn& conn) {
    int idle = kIdle;
    if (!conn.state.compare_exchange_strong(idle, kClosed)) return false;
    conn.evicted = true;
    evicted_++;
    clients_[conn.client].evicted++;
    ::shutdown(conn.fd, SHUT_RDWR);
    return true;
  }

  // At the global cap: the address with the most unfinished connections gives up its oldest
  // one; when no address has any, the address with the most connections gives up the resting
  // one it used least recently (one with a request already waiting is left alone). Under mu_.
  bool MakeRoom() {
    struct Tally {
      size_t unfinished = 0, open = 0;
      Conn* oldest = nullptr;  // unfinished
      Conn* lru = nullptr;     // resting
    };
    std::unordered_map<std::string_view, Tally> by;
    for (auto& conn : conns_) {
      if (conn.evicted) continue;
      Tally& t = by[conn.client];
      t.open++;
      switch (UseOf(conn)) {
        case Use::kHalfSent:
        case Use::kNeverSent:
          t.unfinished++;
          if (!t.oldest || conn.deadline.load() < t.oldest->deadline.load()) t.oldest = &conn;
          break;
        case Use::kResting:
          if (int pending = 0; ::ioctl(conn.fd, FIONREAD, &pending) == 0 && pending == 0 &&
                               (!t.lru || conn.since.load() < t.lru->since.load())) {
            t.lru = &conn;
          }
          break;
        case Use::kWorking:
          break;
      }
    }
    const Tally* pick = nullptr;
    for (auto& [client, t] : by) {
      if (t.oldest && (!pick || t.unfinished > pick->unfinished)) pick = &t;
    }
    if (pick) return Evict(*pick->oldest);
    for (auto& [client, t] : by) {
      if (t.lru && (!pick || t.open > pick->open)) pick = &t;
    }
    return pick && Evict(*pick->lru);
  }

  void Finish(std::list<Conn>::iterator it) {
    std::lock_guard lock(mu_);
    if (it->evicted) evicted_--;
    if (auto c = clients_.find(it->client); c != clients_.end()) {
      if (it->evicted) c->second.evicted--;
      if (--c->second.open == 0) clients_.erase(c);
    }
    conns_.erase(it);
    if (conns_.empty()) cv_.notify_all();
  }

  // Marks the connection busy (or idle again); false when the shutdown closed it first.
  static bool Busy(Conn& c, bool busy) {
    int from = busy ? kIdle : kBusy;
    return c.state.compare_exchange_strong(from, busy ? kBusy : kIdle);
  }

  // After an answer on a connection that stays: false when a shutdown began meanwhile.
  bool Rest(Conn& c, bool buffered) {
    SetDeadline(c, kIdleTime);
    c.since.store(Clock::now().time_since_epoch().count());
    c.served.store(true);
    c.quiet.store(!buffered);
    // A shutdown that began while the request ran saw the connection busy and left it to us.
    return Busy(c, false) && !closing_.load();
  }

  template <class Stream>
  static void WriteRaw(Stream& sock, const Response& res, bool head, bool close, beast::error_code& ec) {
    // The header block is built in buffers of the connection's thread, reused by every answer.
    thread_local std::string out;
    thread_local std::vector<std::pair<std::string_view, std::string_view>> hs;
    out.clear();
    hs.clear();
    out += "HTTP/1.1 ";
    AppendNumber(out, static_cast<unsigned>(res.status));
    out += ' ';
    out += StatusText(res.status);
    out += "\r\n";
    bool has_len = false;
    for (const auto& [k, v] : res.headers) {
      hs.emplace_back(k, v);
      has_len |= ::strcasecmp(k.c_str(), "Content-Length") == 0;
    }
    bool bodyless = res.status == 204 || res.status == 304 || (res.status >= 100 && res.status < 200);
    const std::string_view body = res.Body();
    char len[24];
    if (!has_len && !bodyless) {
      auto [end, err] = std::to_chars(len, len + sizeof len, body.size());
      hs.emplace_back("Content-Length", std::string_view(len, end));
    }
    hs.emplace_back("Date", HttpDateNow());
    if (close) hs.emplace_back("Connection", "close");
    // A stable insertion sort: a handful of headers, and no buffer to allocate.
    for (size_t i = 1; i < hs.size(); i++) {
      for (size_t j = i; j > 0 && CanonicalLess(hs[j].first, hs[j - 1].first); j--) std::swap(hs[j], hs[j - 1]);
    }
    for (auto& [k, v] : hs) {
      AppendCanonical(out, k);
      out += ": ";
      // Header values never carry line breaks onto the wire.
      for (char c : v) out += (c == '\r' || c == '\n') ? ' ' : c;
      out += "\r\n";
    }
    out += "\r\n";
    if (head || bodyless || body.empty()) {
      asio::write(sock, asio::buffer(out), ec);
      return;
    }
    // Header and body in one gathered write: a large body is not copied behind the header.
    std::array<asio::const_buffer, 2> bufs{asio::buffer(out), asio::buffer(body.data(), body.size())};
    asio::write(sock, bufs, ec);
  }

  // Bytes the TLS layer already took from the socket: decrypted and not handed out yet, or
  // records still waiting in its input (a client's request often comes with its handshake).
  static bool Pending(asio::ssl::stream<tcp::socket&>& s) {
    SSL* ssl = s.native_handle();
    return SSL_pending(ssl) > 0 || BIO_ctrl_pending(SSL_get_rbio(ssl)) > 0;
  }

  // A TLS connection keeps a thread of its own for its whole life: the TLS layer reads ahead of
  // the parser, which the workers' turns do not allow for.
  void Run(tcp::socket& sock, std::list<Conn>::iterator it, const std::string& remote) {
    beast::error_code ec;
    sock.set_option(tcp::no_delay(true), ec);
    if (Handshake(sock, it)) {
      asio::ssl::stream<tcp::socket&> stream(sock, *tls_);
      stream.handshake(asio::ssl::stream_base::server, ec);
      if (!ec) {
        Serve(stream, sock, it, remote);
        // Sends the close alert without waiting for the peer's.
        ::SSL_shutdown(stream.native_handle());
      }
    }
    {
      // No shutdown or timer may reach this descriptor once it is closed and can be reused.
      std::lock_guard lock(mu_);
      it->state.store(kClosed);
    }
    sock.shutdown(tcp::socket::shutdown_send, ec);
    sock.close(ec);
    Finish(it);
  }

  // Waits (under the header clock) for the client's first bytes; a client speaking plain HTTP to
  // the TLS port is told so, as servers commonly do, and the connection ends.
  bool Handshake(tcp::socket& sock, std::list<Conn>::iterator it) {
    beast::error_code ec;
    it->quiet.store(true);
    sock.wait(tcp::socket::wait_read, ec);
    it->quiet.store(false);
    unsigned char first = 0;
    if (ec || ::recv(sock.native_handle(), &first, 1, MSG_PEEK) != 1) return false;
    if (first == 0x16) return true;  // a TLS handshake record
    constexpr std::string_view kPlain = "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n";
    asio::write(sock, asio::buffer(kPlain), ec);
    return false;
  }

  template <class Stream>
  void Serve(Stream& sock, tcp::socket& raw, std::list<Conn>::iterator it, const std::string& remote) {
    beast::error_code ec;
    beast::flat_buffer buf;
    for (;;) {
      Parser parser;
      parser.header_limit(kMaxHeader);
      parser.body_limit(kMaxBody);
      // Idle until a whole header block is in: a shutdown or the timer closes the connection
      // under us here. The header clock starts with the request's first bytes.
      if (buf.size() == 0 && !Pending(sock)) {
        // The parser keeps a partial header to itself, so the first bytes are awaited here:
        // from then on the connection carries a request and is never taken to make room.
        it->quiet.store(true);
        raw.wait(tcp::socket::wait_read, ec);
        ec = {};
      }
      it->quiet.store(false);
      SetDeadline(*it, kHeaderTime);
      while (!parser.is_header_done()) {
        bhttp::read_some(sock, buf, parser, ec);
        if (ec) break;
      }
      auto start = std::chrono::steady_clock::now();
      if (ClientGone(ec)) break;
      // From here the request is in progress and is answered even if a shutdown begins.
      bool shutting_down = !Busy(*it, true);
      if (!ec && parser.get()[bhttp::field::expect] == "100-continue" && !parser.is_done()) {
        asio::write(sock, asio::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")), ec);
      }
      if (!ec && !parser.is_done()) bhttp::read(sock, buf, parser, ec);
      if (ec) {
        Malformed(sock, ec);
        break;
      }
      if (!Respond(sock, parser, remote, shutting_down, start, ec)) break;
      if (!Rest(*it, buf.size() != 0)) break;
    }
  }

  // A request that cannot be read gets a plain answer unless its client is gone; the connection
  // ends either way.
  template <class Stream>
  static void Malformed(Stream& sock, const beast::error_code& ec) {
    if (ClientGone(ec)) return;
    int status = ec == bhttp::error::header_limit ? 431 : ec == bhttp::error::body_limit ? 413 : 400;
    Response bad;
    bad.status = status;
    bad.Set("Content-Type", "text/plain; charset=utf-8");
    bad.body = fmt::format("{} {}", status, StatusText(status));
    beast::error_code wec;
    WriteRaw(sock, bad, false, true, wec);
  }

  // Answers a whole request and logs it; false when the connection ends with it.
  template <class Stream>
  bool Respond(Stream& sock, Parser& parser, const std::string& remote, bool shutting_down,
               std::chrono::steady_clock::time_point start, beast::error_code& ec) {
    auto& msg = parser.get();
    Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    req.proto = msg.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
    req.remote = remote;
    req.headers.reserve(static_cast<size_t>(std::distance(msg.begin(), msg.end())));
    for (const auto& f : msg) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    req.body = std::move(msg.body());
    std::string_view t = req.target;
    if (t.rfind("http://", 0) == 0 || t.rfind("https://", 0) == 0) {
      auto p = t.find('/', t.find("//") + 2);
      t = p == std::string_view::npos ? std::string_view("/") : t.substr(p);
    }
    auto q = t.find('?');
    req.path = std::string(t.substr(0, q));
    if (q != std::string_view::npos) req.query = std::string(t.substr(q + 1));
    bool keep = msg.keep_alive();
    bool head = req.method == "HEAD";

    Response res;
    if (req.path.empty() || req.path[0] != '/') {
      res.status = 400;
      res.Set("Content-Type", "text/plain; charset=utf-8");
      res.body = "400 Bad Request";
      keep = false;
    } else {
      frame_.Handle(req, res);
    }
    bool closing = shutting_down || closing_.load() || !keep;
    WriteRaw(sock, res, head, closing, ec);
    size_t bytes = head || res.status == 204 || res.status == 304 ? 0 : res.Body().size();
    frame_.LogRequest(
        req, res, bytes,
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count());
    return !ec && !closing;
  }

  // The plain connections' workers ----------------------------------------------------------

  Result<void> StartWorkers() {
    if (tls_) return {};
    epfd_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;  // the stop: level-triggered, so it reaches every worker
    if (epfd_ < 0 || wake_ < 0 || ::epoll_ctl(epfd_, EPOLL_CTL_ADD, wake_, &ev) != 0) {
      return Fail(Error::System(std::string("epoll: ") + std::strerror(errno)).Wrap("Failed to start the workers"));
    }
    std::lock_guard lock(wmu_);
    const size_t n = std::max(2u, std::thread::hardware_concurrency());
    for (size_t i = 0; i < n; i++) {
      if (int rc = AddWorker(false); rc != 0) {
        return Fail(Error::System(std::strerror(rc)).Wrap("Failed to start the workers"));
      }
    }
    try {
      monitor_ = std::thread([this] { Watch(); });
    } catch (const std::system_error& e) {
      return Fail(Error::System(e.what()).Wrap("Failed to start the workers"));
    }
    return {};
  }

  void StopWorkers() {
    {
      std::unique_lock lock(wmu_);
      if (wstop_) return;
      wstop_ = true;
      if (wake_ >= 0) {
        uint64_t one = 1;
        [[maybe_unused]] auto w = ::write(wake_, &one, sizeof one);
      }
      wcv_.notify_all();
      wcv_.wait(lock, [&] { return workers_.load() == 0; });
    }
    if (monitor_.joinable()) monitor_.join();
  }

  // Under wmu_ (so the count is up before the worker can end); the error number of a thread
  // that could not start.
  int AddWorker(bool extra) {
    int rc = StartThread([this, extra] { Work(extra); });
    if (rc == 0) workers_.fetch_add(1);
    return rc;
  }

  void Work(bool extra) {
    for (;;) {
      epoll_event ev;
      // One event at a time: a worker that runs into a slow request holds no other one.
      int n = ::epoll_wait(epfd_, &ev, 1, extra ? kExtraIdleMs : -1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || ev.data.ptr == nullptr) {
        // Stopping, or an extra worker with nothing to do.
        std::lock_guard lock(wmu_);
        workers_.fetch_sub(1);
        wcv_.notify_all();
        return;
      }
      if (busy_.fetch_add(1) + 1 >= workers_.load() && watching_.load()) {
        std::lock_guard lock(wmu_);
        wcv_.notify_all();
      }
      Turn(*static_cast<Conn*>(ev.data.ptr));
      turns_.fetch_add(1, std::memory_order_relaxed);
      busy_.fetch_sub(1);
    }
  }

  // Adds a worker when all of them have been inside requests for kStuck and none finished one.
  // It sleeps while any worker is free, so a server at rest never wakes it.
  void Watch() {
    std::unique_lock lock(wmu_);
    bool told = false;
    while (!wstop_) {
      watching_.store(true);
      wcv_.wait(lock, [&] { return wstop_ || busy_.load() >= workers_.load(); });
      watching_.store(false);
      if (wstop_) break;
      const uint64_t done = turns_.load();
      if (wcv_.wait_for(lock, kStuck, [&] { return wstop_; })) break;
      if (busy_.load() < workers_.load() || turns_.load() != done || workers_.load() >= limits_.max_conns) continue;
      if (int rc = AddWorker(true); rc != 0 && !told) {
        // Requests wait for a free worker meanwhile; nothing is dropped.
        told = true;
        log::Line(fmt::format("Cannot start another thread for requests: {}", std::strerror(rc)));
        wcv_.wait_for(lock, std::chrono::seconds(1), [&] { return wstop_; });
      } else if (rc != 0) {
        wcv_.wait_for(lock, std::chrono::seconds(1), [&] { return wstop_; });
      } else {
        told = false;
      }
    }
  }

  void Arm(Conn& c) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    ev.data.ptr = &c;
    if (::epoll_ctl(epfd_, EPOLL_CTL_MOD, c.fd, &ev) != 0) End(c);
  }

  void End(Conn& c) {
    auto it = c.session->conn;
    {
      // No shutdown or timer may reach this descriptor once it is closed and can be reused.
      std::lock_guard lock(mu_);
      c.state.store(kClosed);
    }
    beast::error_code ec;
    c.session->sock.shutdown(tcp::socket::shutdown_send, ec);
    c.session->sock.close(ec);
    Finish(it);
  }

  enum class Got { kMore, kHeader, kDone, kEnd };
  // Reads what the socket holds into the request: kMore when it ran dry first, kHeader once the
  // header block is whole, kDone once the request is, kEnd when the client is gone or sent
  // something that is not a request (ec says which).
  static Got Fill(Session& s, beast::error_code& ec) {
    Parser& p = *s.parser;
    for (;;) {
      while (s.buf.size() > 0 && !p.is_done()) {
        const bool had_header = p.is_header_done();
        size_t used = p.put(s.buf.data(), ec);
        s.buf.consume(used);
        if (ec == bhttp::error::need_more) {
          ec = {};
          break;
        }
        if (ec) return Got::kEnd;
        if (!had_header && p.is_header_done()) return Got::kHeader;
        if (used == 0) break;
      }
      if (p.is_done()) return Got::kDone;
      const size_t room = std::clamp<size_t>(s.buf.capacity() - s.buf.size(), 4096, 65536);
      auto into = s.buf.prepare(room);
      ssize_t n = ::recv(s.sock.native_handle(), into.data(), into.size(), MSG_DONTWAIT);
      if (n > 0) {
        s.buf.commit(static_cast<size_t>(n));
        continue;
      }
      if (n == 0) {
        ec = p.got_some() ? bhttp::error::partial_message : bhttp::error::end_of_stream;
        return Got::kEnd;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return Got::kMore;
      ec = beast::error_code(errno, beast::system_category());
      return Got::kEnd;
    }
  }

  // A plain connection in a worker's hands: reads what has come, answers every whole request,
  // and gives the connection back to epoll or ends it.
  void Turn(Conn& c) {
    Session& s = *c.session;
    for (;;) {
      if (!s.parser) {
        s.parser.emplace();
        s.parser->header_limit(kMaxHeader);
        s.parser->body_limit(kMaxBody);
        // The first bytes of a request: from here it counts as begun (half-sent while its header
        // is not whole) and the header clock runs.
        c.quiet.store(false);
        SetDeadline(c, kHeaderTime);
      }
      beast::error_code ec;
      Got got = Fill(s, ec);
      if (got == Got::kMore) {
        if (!s.parser->got_some()) {
          // Woken without a byte: the request has not begun after all.
          s.parser.reset();
          c.quiet.store(true);
          SetDeadline(c, c.served.load() ? kIdleTime : kHeaderTime);
        }
        Arm(c);
        return;
      }
      if (got == Got::kEnd && ClientGone(ec)) {
        End(c);
        return;
      }
      if (!s.busy) {
        // From here the request is in progress and is answered even if a shutdown begins.
        s.busy = true;
        s.start = std::chrono::steady_clock::now();
        s.shutting_down = !Busy(c, true);
      }
      if (got == Got::kEnd) {
        Malformed(s.sock, ec);
        End(c);
        return;
      }
      if (got == Got::kHeader) {
        if (s.parser->get()[bhttp::field::expect] == "100-continue" && !s.parser->is_done()) {
          asio::write(s.sock, asio::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")), ec);
          if (ec) {
            End(c);
            return;
          }
        }
        continue;
      }
      bool stays = Respond(s.sock, *s.parser, s.remote, s.shutting_down, s.start, ec);
      s.parser.reset();
      s.busy = false;
      if (!stays || !Rest(c, s.buf.size() != 0)) {
        End(c);
        return;
      }
      if (s.buf.size() == 0) {
        Arm(c);
        return;
      }
      // A pipelined request is already here.
    }
  }

  Frame& frame_;
  const Limits limits_;
  std::shared_ptr<asio::ssl::context> tls_;  // null: plain HTTP
  asio::io_context ioc_;
  tcp::acceptor acceptor_{ioc_};
  std::atomic<bool> closing_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::list<Conn> conns_;
  std::unordered_map<std::string, Client> clients_;
  size_t evicted_ = 0;  // connections closed to make room whose threads have not finished
  bool refusing_ = false;  // accepting thread only
  std::thread reaper_;
  std::condition_variable reaper_cv_;
  bool reaper_stop_ = false;
  // The workers of plain connections.
  int epfd_ = -1;
  int wake_ = -1;  // written once to stop them
  std::mutex wmu_;
  std::condition_variable wcv_;
  std::atomic<size_t> workers_{0};
  std::atomic<size_t> busy_{0};       // inside a connection's turn
  std::atomic<uint64_t> turns_{0};    // finished turns
  std::atomic<bool> watching_{false};  // the monitor waits to hear that every worker is busy
  bool wstop_ = false;
  std::thread monitor_;
};

}  // namespace

Result<void> StartServer(uint32_t port, const Api& api, const Limits& limits, const Security& security) {
  WebConfig web;
  if (security.web) {
    web = *security.web;
  } else if (!security.web_config_file.empty()) {
    auto loaded = LoadWebConfig(security.web_config_file);
    if (!loaded) return Fail(loaded.error());
    web = std::move(*loaded);
  }
  std::shared_ptr<asio::ssl::context> tls;
  if (web.Tls()) {
    auto made = NewTlsContext(web);
    if (!made) return Fail(std::move(made.error()).Wrap("Failed to load web configuration file " + security.web_config_file));
    tls = std::move(*made);
  }
  static const Result<std::string> kNone = Fail("no document");
  auto doc = GetSwagger(api.document ? *api.document : kNone);
  if (!doc) return Fail(doc.error().Wrap("Failed to load swagger spec"));
  auto dir = proc::SelfDir();
  if (!dir) return Fail(dir.error());
  auto validator = Validator::Build(*doc, api.base_url);
  if (!validator) return Fail(validator.error().Wrap("Failed to load swagger spec"));
  if (auto linked = validator->LinkRoutes(api.operations); !linked) {
    return Fail(linked.error().Wrap("Failed to load swagger spec"));
  }
  auto page = DocsPage(*doc);
  if (!page) return Fail(page.error());
  Frame frame(api, std::move(*validator), std::move(*page), *dir + "/frontend",
              web.Logins() ? std::make_unique<Logins>(web.users) : nullptr, web.Tls());

  // Signals are taken by the watcher alone; every thread started from here inherits the mask.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  Server server(frame, limits, tls);
  std::mutex done_mu;
  std::condition_variable done_cv;
  bool done = false;
  std::atomic<bool> serving_failed{false};
  std::thread watcher([&] {
    int sig = 0;
    for (;;) {
      if (sigwait(&set, &sig) != 0) continue;
      // The SIGTERM that the failing path below sends ends the watcher quietly.
      if (serving_failed.load()) break;
      server.Shutdown();
      break;
    }
    std::lock_guard lock(done_mu);
    done = true;
    done_cv.notify_all();
  });

  log::Printf("Starting server on :{}", port);
  auto listened = server.Listen(port);
  Result<void> served = listened ? server.Serve() : Fail(listened.error());
  if (!served) {
    serving_failed.store(true);
    pthread_kill(watcher.native_handle(), SIGTERM);
    watcher.join();
    return Fail(served.error().Wrap("HTTP server ListenAndServe failed"));
  }
  {
    std::unique_lock lock(done_mu);
    done_cv.wait(lock, [&] { return done; });
  }
  watcher.join();
  // Further signals are caught and have no effect.
  return {};
}

}  // namespace cord::http
