// The connections of a server: listening, accepting, the caps per address and in all, the time
// limits of every state, the threads that serve, TLS, and the orderly shutdown. What a request
// means is the dispatcher's business (dispatch.cpp); how bytes become requests and answers is
// the exchange's (exchange.cpp).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <linux/sockios.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>  // before asio: Boost 1.74 leaves it out
#include <boost/asio/ssl.hpp>

#include <fmt/format.h>

#include "lib/fs/fs.h"
#include "lib/http/dispatch.h"
#include "lib/http/exchange.h"
#include "lib/http/http.h"
#include "lib/http/webconfig.h"
#include "lib/log/log.h"
#include "lib/proc/proc.h"

namespace cord::http {

namespace {

using Clock = std::chrono::steady_clock;

// Bytes read from a connection at once.
constexpr size_t kReadChunk = 16 << 10;
// The work one connection gets in a turn before the others get theirs.
constexpr int kTurnAnswers = 16;
constexpr size_t kTurnBytes = 256 << 10;
// A connection that has sent nothing for this long may give way to a newer one of its address;
// before that its client is taken to be about to send (a proxy or a load generator opening
// many at once).
constexpr auto kFirstByteGrace = std::chrono::seconds(1);
// All request memory together (input, bodies, answers being sent); past it, a request that
// holds more than kSmallHolding is refused.
constexpr int64_t kMemoryBudget = 128 << 20;
constexpr size_t kSmallHolding = 64 << 10;
// Plain and TLS connections are served by a few threads that wait on epoll together, as many as
// the cores; when every one of them has been inside requests this long without any finishing
// (slow handlers), one more starts, up to kMaxWorkers, and such an extra thread ends once it
// has had nothing to do for a while.
constexpr auto kStuck = std::chrono::milliseconds(10);
constexpr int kExtraIdleMs = 10000;
const size_t kMaxWorkers = std::max<size_t>(16, 4 * std::thread::hardware_concurrency());
// A connection costs a descriptor and a little memory while it waits; this many at most, and
// fewer when the descriptor limit asks for it.
constexpr size_t kMaxConnsCeiling = 16384;
// After a last answer the connection reads and drops what its client still sends, for so long
// and so much at most: closed with unread input, it would be reset, and a reset can destroy the
// answer before the client has read it.
constexpr auto kLinger = std::chrono::seconds(2);
constexpr size_t kLingerBytes = 1 << 20;

// What a connection is doing, as the caps and the timer see it.
enum Use : uint8_t {
  kFresh,      // accepted, nothing read yet
  kHandshake,  // a TLS handshake is under way
  kResting,    // answered a request, waits for the next
  kHeader,     // part of a header is in
  kBody,       // the header is in, the body is coming
  kWriting,    // an answer waits for the client to take it
  kWorking,    // in a thread's hands: reading, answering
  kParked,     // its address is at its cap: it waits, unread, for a turn
  kClosing,    // its last answer is out: what the client still sends is read and dropped
};
// Why another thread ended a connection.
enum KillReason : uint8_t { kAlive, kEvicted, kTimedOut, kShutdown };
// Where a connection stands in its address's count: at work, resting between requests, waiting
// for a turn, or counted out (ended, or given up for another).
enum class Slot : uint8_t { kActive, kResting, kParked, kOut };

struct Group;

struct Conn {
  Conn(Dispatcher& d, int f, std::string r, std::string k)
      : fd(f), remote(r), key(k), ex(d, std::move(r), std::move(k)) {}
  int fd;
  SSL* ssl = nullptr;
  std::string remote;  // "address:port" for the logs
  std::string key;     // the address the caps apply to
  Exchange ex;
  Clock::time_point accepted = Clock::now();
  // Published for the acceptor, the timer and a shutdown.
  std::atomic<uint8_t> use{kFresh};
  std::atomic<Clock::rep> deadline{0};
  std::atomic<uint8_t> kill{kAlive};
  // Its address's count. The owning thread moves it between at work and resting without the
  // mutex; everything else happens under it.
  std::shared_ptr<Group> group;
  std::atomic<Slot> slot{Slot::kActive};
  std::atomic<Clock::rep> rested{0};
  // Under the server's mutex.
  bool gone = false;  // no longer counted: evicted, or ended
  std::list<Conn*>::iterator in_group, in_all;
  // The owning thread's, or the mutex's while parked.
  bool registered = false;  // in the epoll set
  bool peeked = false;      // a TLS port saw the first byte
  bool handshaken = false;
  bool ending = false;  // closes once its answer is out
  bool lingering = false;
  size_t dropped = 0;  // bytes read and dropped while lingering
  bool writing = false;  // the answer's deadline is set
  Exchange::Phase last = Exchange::Phase::kIdle;
  Clock::time_point phase_since{};
  Clock::time_point write_deadline{};  // for the whole answer
  Clock::time_point wrote{};           // when the client last took some of it
  size_t held = 0;  // counted in the server's memory
};

struct Group {
  std::atomic<size_t> active{0};  // at work
  std::atomic<size_t> waiting{0};  // parked.size(), read without the mutex
  // Under the server's mutex.
  size_t open = 0;
  std::list<Conn*> conns;  // in the order they came
  std::deque<Conn*> parked;
  bool refusing = false;  // logged since the address last had none open
};

Clock::rep Ticks(Clock::time_point t) { return t.time_since_epoch().count(); }

// The address a cap applies to, and the peer as the log shows it. An IPv6 host holds a whole
// /64, so that is what is counted.
std::pair<std::string, std::string> Identify(const sockaddr_storage& sa) {
  char text[INET6_ADDRSTRLEN] = {};
  if (sa.ss_family == AF_INET6) {
    const auto& a6 = reinterpret_cast<const sockaddr_in6&>(sa);
    const uint16_t port = ntohs(a6.sin6_port);
    if (IN6_IS_ADDR_V4MAPPED(&a6.sin6_addr)) {
      in_addr a4;
      std::memcpy(&a4, a6.sin6_addr.s6_addr + 12, 4);
      ::inet_ntop(AF_INET, &a4, text, sizeof text);
      return {text, fmt::format("{}:{}", text, port)};
    }
    ::inet_ntop(AF_INET6, &a6.sin6_addr, text, sizeof text);
    std::string remote = fmt::format("[{}]:{}", text, port);
    in6_addr prefix = a6.sin6_addr;
    std::memset(prefix.s6_addr + 8, 0, 8);
    ::inet_ntop(AF_INET6, &prefix, text, sizeof text);
    return {fmt::format("{}/64", text), std::move(remote)};
  }
  const auto& a4 = reinterpret_cast<const sockaddr_in&>(sa);
  ::inet_ntop(AF_INET, &a4.sin_addr, text, sizeof text);
  return {text, fmt::format("{}:{}", text, ntohs(a4.sin_port))};
}

// Raises the soft descriptor limit to the hard one; the limit now in force.
size_t RaiseDescriptorLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 1024;
  rlim_t want = rl.rlim_max;
  if (want == RLIM_INFINITY) {
    want = 1 << 20;
    if (auto text = fs::ReadFile("/proc/sys/fs/nr_open"); text) want = std::strtoull(text->c_str(), nullptr, 10);
  }
  if (rl.rlim_cur < want) {
    rlimit raised = rl;
    raised.rlim_cur = want;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) rl = raised;
  }
  return rl.rlim_cur == RLIM_INFINITY ? static_cast<size_t>(1) << 20 : static_cast<size_t>(rl.rlim_cur);
}

// The global cap a descriptor limit allows: a reserve is kept for log and data files, the
// tools the handlers run and their pipes.
size_t ConnsFor(size_t descriptors) {
  const size_t reserve = std::max<size_t>(256, descriptors / 4);
  return std::clamp<size_t>(descriptors > reserve ? descriptors - reserve : 0, 16, kMaxConnsCeiling);
}

// A detached-or-joined thread with a small stack, which request handlers run on; the error
// number when it cannot start.
int StartThread(std::function<void()> fn, pthread_t* out) {
  auto* f = new std::function<void()>(std::move(fn));
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 256 * 1024);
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
  if (rc != 0) {
    delete f;
  } else {
    *out = th;
  }
  return rc;
}

enum class Io { kDone, kWantRead, kWantWrite, kEnd };

class Server {
 public:
  Server(Dispatcher& d, const Limits& limits, std::shared_ptr<boost::asio::ssl::context> tls, size_t max_conns)
      : dispatch_(d), limits_(limits), tls_(std::move(tls)), max_conns_(max_conns) {}

  ~Server() {
    StopReaper();
    StopWorkers();
    for (int fd : listeners_) ::close(fd);
    if (epfd_ >= 0) ::close(epfd_);
    if (wake_ >= 0) ::close(wake_);
    if (accept_wake_ >= 0) ::close(accept_wake_);
  }

  Result<void> Listen(uint32_t port, bool loopback_only) {
    if (port > 65535) return Fail(Error::System(fmt::format("listen tcp: address {}: invalid port", port)));
    auto bind_one = [&](int family, const void* addr, bool dual) -> int {
      int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) return -errno;
      int one = 1, zero = 0;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_storage ss{};
      socklen_t len = 0;
      if (family == AF_INET6) {
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, dual ? &zero : &one, sizeof one);
        auto& a = reinterpret_cast<sockaddr_in6&>(ss);
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(static_cast<uint16_t>(port));
        a.sin6_addr = *static_cast<const in6_addr*>(addr);
        len = sizeof a;
      } else {
        auto& a = reinterpret_cast<sockaddr_in&>(ss);
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr = *static_cast<const in_addr*>(addr);
        len = sizeof a;
      }
      if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, SOMAXCONN) != 0) {
        int err = errno;
        ::close(fd);
        return -err;
      }
      listeners_.push_back(fd);
      return 0;
    };
    auto failure = [&](const std::string& addr, int err) {
      std::string msg = err == EADDRINUSE ? "address already in use" : err == EACCES ? "permission denied" : std::strerror(err);
      return Fail(Error::System(fmt::format("listen tcp {}: bind: {}", addr, msg)));
    };
    in_addr any4{htonl(INADDR_ANY)}, lo4{htonl(INADDR_LOOPBACK)};
    if (loopback_only) {
      if (int rc = bind_one(AF_INET, &lo4, false); rc != 0) return failure(fmt::format("127.0.0.1:{}", port), -rc);
      // ::1 where the host has IPv6; its absence is no failure.
      if (int rc = bind_one(AF_INET6, &in6addr_loopback, false); rc != 0 && rc != -EAFNOSUPPORT && rc != -EADDRNOTAVAIL) {
        return failure(fmt::format("[::1]:{}", port), -rc);
      }
    } else if (int rc = bind_one(AF_INET6, &in6addr_any, true); rc != 0) {
      if (rc != -EAFNOSUPPORT) return failure(fmt::format(":{}", port), -rc);
      if (int rc4 = bind_one(AF_INET, &any4, false); rc4 != 0) return failure(fmt::format(":{}", port), -rc4);
    }
    return {};
  }

  // Accepts until the shutdown.
  Result<void> Serve() {
    accept_wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (accept_wake_ < 0) return Fail(Error::Errno(errno, "eventfd").Wrap("Failed to start the server"));
    try {
      reaper_ = std::thread([this] { Reap(); });
    } catch (const std::system_error& e) {
      return Fail(Error::System(e.what()).Wrap("Failed to start the connection timer"));
    }
    if (auto started = StartWorkers(); !started) return started;
    std::vector<pollfd> pfds;
    for (int fd : listeners_) pfds.push_back({fd, POLLIN, 0});
    pfds.push_back({accept_wake_, POLLIN, 0});
    while (!closing_.load()) {
      if (::poll(pfds.data(), pfds.size(), -1) < 0 && errno != EINTR) {
        LogLimited(-2, fmt::format("Waiting for connections failed: {}", std::strerror(errno)));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      for (size_t i = 0; i + 1 < pfds.size() && !closing_.load(); i++) {
        if (pfds[i].revents != 0) AcceptFrom(pfds[i].fd);
      }
    }
    // New connections are refused from here; those waiting to be accepted are reset.
    for (int fd : listeners_) ::close(fd);
    listeners_.clear();
    return {};
  }

  // Stops accepting, closes what waits for a request, lets requests in progress (their header
  // is whole) finish for the shutdown's time, then closes the rest and waits for every answer
  // under way to end.
  void Shutdown() {
    closing_.store(true);
    uint64_t one = 1;
    if (accept_wake_ >= 0) [[maybe_unused]] auto w = ::write(accept_wake_, &one, sizeof one);
    std::unique_lock lock(mu_);
    for (auto it = all_.begin(); it != all_.end();) {
      Conn* c = *it++;
      if (c->gone) continue;
      // A request is in progress once its header is whole; what has not come that far is
      // closed now.
      const uint8_t u = c->use.load();
      if (u == kParked || u == kResting || u == kHeader || u == kHandshake || u == kClosing ||
          (u == kFresh && Peek(*c) != PeekResult::kWhole)) {
        Kill(*c, kShutdown);
      }
    }
    const auto grace = Clock::now() + std::chrono::seconds(limits_.shutdown_timeout);
    if (!cv_.wait_until(lock, grace, [&] { return all_.empty(); })) {
      for (auto it = all_.begin(); it != all_.end();) {
        Conn* c = *it++;
        if (c->gone) {
          ::shutdown(c->fd, SHUT_RDWR);
        } else {
          Kill(*c, kShutdown);
        }
      }
      // Answers being made finish; what a client still owes is not waited for.
      cv_.wait(lock, [&] { return all_.empty(); });
    }
  }

 private:
  // --- accepting and the caps --------------------------------------------------------------

  void AcceptFrom(int lfd) {
    for (int n = 0; n < 64 && !closing_.load(); n++) {
      sockaddr_storage sa{};
      socklen_t len = sizeof sa;
      int fd = ::accept4(lfd, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        switch (errno) {
          case EAGAIN:
            return;
          case EINTR:
          case ECONNABORTED:
          case EPROTO:
          case EPERM:
          case ENETDOWN:
          case ENOPROTOOPT:
          case EHOSTDOWN:
          case ENONET:
          case EHOSTUNREACH:
          case EOPNOTSUPP:
          case ENETUNREACH:
            continue;  // that one connection's trouble
          case EMFILE:
          case ENFILE: {
            LogLimited(-3, fmt::format("Out of descriptors with {} connections open: closing one to make room",
                                       total_.load()));
            {
              std::lock_guard lock(mu_);
              MakeRoom();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            return;
          }
          case ENOBUFS:
          case ENOMEM:
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            return;
          default:
            LogLimited(-2, fmt::format("Accepting a connection failed: {}", std::strerror(errno)));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            return;
        }
      }
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      try {
        auto [key, remote] = Identify(sa);
        Admit(fd, std::move(key), std::move(remote));
      } catch (const std::exception& e) {
        LogLimited(-5, fmt::format("Refused a connection: {}", e.what()));
        ::close(fd);
      }
    }
  }

  void Admit(int fd, std::string key, std::string remote) {
    auto* c = new Conn(dispatch_, fd, std::move(remote), key);
    if (tls_) {
      c->ssl = SSL_new(tls_->native_handle());
      if (c->ssl == nullptr || SSL_set_fd(c->ssl, fd) != 1) {
        Destroy(c);
        return;
      }
      SSL_set_accept_state(c->ssl);
      SSL_set_mode(c->ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
    }
    c->deadline.store(Ticks(c->accepted + std::chrono::seconds(limits_.read_header_timeout)));
    bool park = false;
    {
      std::unique_lock lock(mu_);
      if (closing_.load()) {
        lock.unlock();
        Destroy(c);
        return;
      }
      // Counted in its group from the start, so that no connection given up for it takes the
      // group away.
      std::shared_ptr<Group>& gp = groups_[key];
      if (!gp) gp = std::make_shared<Group>();
      Group& g = *gp;
      g.open++;
      auto unwind = [&] {
        if (--g.open == 0) groups_.erase(key);
        lock.unlock();
        Destroy(c);
      };
      const size_t cap = limits_.max_conns_per_client;
      if (cap != 0 && g.active.load() >= cap) {
        // At its cap an address first gives up its oldest connection that has sent nothing for
        // a while; a newcomer waits its turn while the address has connections that are served;
        // it is closed at once when all of them wait on their client.
        const Clock::time_point now = Clock::now();
        Conn* victim = nullptr;
        bool served = false;
        size_t active = 0;  // as the look finds them: some may have finished since the count
        for (Conn* o : g.conns) {
          if (o->slot.load() != Slot::kActive) continue;
          active++;
          if (o->ex.Answering()) {
            served = true;
            continue;
          }
          if (o->use.load() != kFresh) continue;  // waits on its client, or is being read
          const bool young = now - o->accepted < kFirstByteGrace;
          const PeekResult seen = Peek(*o);
          // A thread may have taken it and read its bytes between the two looks.
          if (o->use.load() != kFresh) continue;
          switch (seen) {
            case PeekResult::kNothing:
              if (young) {
                served = true;  // a burst: its request is on the way
              } else if (!victim) {
                victim = o;
              }
              break;
            case PeekResult::kWhole:
              // A whole request waiting; over TLS a hello, which counts while it is new.
              served |= !o->ssl || young;
              break;
            case PeekResult::kPart:
              break;
          }
        }
        if (active < cap) {
          // Below the cap after all: its requests finished while the others were looked at.
        } else if (victim) {
          Kill(*victim, kEvicted);
        } else if (served) {
          park = true;
        } else {
          if (!g.refusing) {
            g.refusing = true;
            log::Line(fmt::format("Refusing new connections from {}: {} connections from that address have not sent "
                                  "a whole request",
                                  key, active));
          }
          return unwind();
        }
      }
      if (total_.load() >= max_conns_ && !MakeRoom()) {
        if (!refusing_) {
          refusing_ = true;
          log::Line(fmt::format("Refusing new connections: {} connections are open", total_.load()));
        }
        return unwind();
      }
      refusing_ = false;
      c->group = gp;
      c->in_group = g.conns.insert(g.conns.end(), c);
      if (all_.empty()) reaper_cv_.notify_one();
      c->in_all = all_.insert(all_.end(), c);
      total_.fetch_add(1);
      if (park) {
        c->slot.store(Slot::kParked);
        c->use.store(kParked);
        g.parked.push_back(c);
        g.waiting.fetch_add(1);
        // A connection of the address may have rested since the count was read, without
        // seeing this one wait.
        Unpark(g);
        return;
      }
      g.active.fetch_add(1);
      // Registered under the mutex: once in the counts, the timer or a shutdown may close it.
      if (!Arm(*c, false)) CloseUnowned(*c);
    }
  }

  enum class PeekResult { kNothing, kPart, kWhole };
  // What a connection no thread has read yet holds: bytes that are a whole header are a
  // request about to be served.
  static PeekResult Peek(const Conn& c) {
    std::array<char, 4096> buf;
    ssize_t n = ::recv(c.fd, buf.data(), buf.size(), MSG_PEEK | MSG_DONTWAIT);
    if (n <= 0) return n == 0 ? PeekResult::kWhole : PeekResult::kNothing;  // a closed peer ends at once
    std::string_view got(buf.data(), static_cast<size_t>(n));
    if (c.ssl) return PeekResult::kWhole;  // a handshake begun
    return got.size() == buf.size() || got.find("\r\n\r\n") != std::string_view::npos ? PeekResult::kWhole
                                                                                       : PeekResult::kPart;
  }

  // At the global cap: the address with the most parked connections gives up its oldest one;
  // failing that the address with the most stalled ones (nothing sent, half a request, an
  // answer not taken) its oldest; failing that the address with the most connections its least
  // recently used idle one. Under mu_.
  bool MakeRoom() {
    struct Tally {
      size_t stalled = 0;
      Conn* oldest = nullptr;  // stalled
      Conn* lru = nullptr;     // resting
    };
    Group* most_parked = nullptr;
    for (auto& [key, g] : groups_) {
      if (!g->parked.empty() && (!most_parked || g->parked.size() > most_parked->parked.size())) most_parked = g.get();
    }
    if (most_parked) {
      CloseUnowned(*most_parked->parked.front());
      return true;
    }
    std::unordered_map<Group*, Tally> by;
    for (Conn* c : all_) {
      if (c->gone) continue;
      Tally& t = by[c->group.get()];
      switch (c->use.load()) {
        case kFresh:
          if (Peek(*c) == PeekResult::kWhole || c->use.load() != kFresh) break;
          [[fallthrough]];
        case kHandshake:
        case kHeader:
        case kBody:
        case kWriting:
        case kClosing:
          t.stalled++;
          if (!t.oldest) t.oldest = c;  // all_ is in the order of accepting
          break;
        case kResting:
          if (!t.lru || c->rested.load() < t.lru->rested.load()) t.lru = c;
          break;
        default:
          break;
      }
    }
    std::pair<Group*, const Tally*> pick{nullptr, nullptr};
    for (auto& [g, t] : by) {
      if (t.oldest && (!pick.second || t.stalled > pick.second->stalled)) pick = {g, &t};
    }
    if (pick.second) {
      Kill(*pick.second->oldest, kEvicted);
      return true;
    }
    for (auto& [g, t] : by) {
      if (t.lru && (!pick.first || g->open > pick.first->open)) pick = {g, &t};
    }
    if (pick.second) {
      Kill(*pick.second->lru, kEvicted);
      return true;
    }
    return false;
  }

  // Takes a connection out of the counts. Under mu_.
  void Forget(Conn& c) {
    if (c.gone) return;
    c.gone = true;
    Group& g = *c.group;
    g.conns.erase(c.in_group);
    g.open--;
    total_.fetch_sub(1);
    const Slot was = c.slot.exchange(Slot::kOut);
    if (was == Slot::kActive) {
      g.active.fetch_sub(1);
      Unpark(g);
    } else if (was == Slot::kParked) {
      g.parked.erase(std::find(g.parked.begin(), g.parked.end(), &c));
      g.waiting.fetch_sub(1);
    }
    if (g.open == 0) groups_.erase(c.key);
  }

  // Ends a connection another thread owns: counted out now, closed by its owner. Under mu_.
  void Kill(Conn& c, KillReason why) {
    if (c.gone) return;
    if (c.slot.load() == Slot::kParked) {
      CloseUnowned(c);
      return;
    }
    c.kill.store(why);
    Forget(c);
    ::shutdown(c.fd, SHUT_RDWR);
  }

  // A connection no thread owns (parked, or never watched) is closed here. Under mu_.
  void CloseUnowned(Conn& c) {
    Forget(c);
    all_.erase(c.in_all);
    if (all_.empty()) cv_.notify_all();
    Destroy(&c);
  }

  // Hands connections of the address that wait for a turn to the threads. Under mu_.
  void Unpark(Group& g) {
    const size_t cap = limits_.max_conns_per_client;
    while (!closing_.load() && !g.parked.empty() && (cap == 0 || g.active.load() < cap)) {
      Conn* c = g.parked.front();
      g.parked.pop_front();
      g.waiting.fetch_sub(1);
      c->slot.store(Slot::kActive);
      g.active.fetch_add(1);
      c->use.store(kFresh);  // parked as it came: nothing of it has been read
      // Armed for writing, which fires at once: its bytes may sit in its own buffer already.
      if (!Arm(*c, true)) CloseUnowned(*c);
    }
  }

  // --- the threads' side --------------------------------------------------------------------

  // Gives the connection to epoll; false when it cannot be watched (and must be closed).
  bool Arm(Conn& c, bool out) {
    epoll_event ev{};
    ev.events = (out ? EPOLLOUT : EPOLLIN) | EPOLLRDHUP | EPOLLONESHOT;
    ev.data.ptr = &c;
    // Marked before the call: once added, another thread may take the connection's event and
    // arm it again before this call returns.
    const bool add = !c.registered;
    c.registered = true;
    if (::epoll_ctl(epfd_, add ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, c.fd, &ev) == 0) return true;
    if (add) c.registered = false;
    LogLimited(-4, fmt::format("Cannot watch a connection from {}: {}", c.remote, std::strerror(errno)));
    return false;
  }

  // Gives a connection this thread owns back to epoll, or ends it.
  void Hand(Conn& c, bool out) {
    if (!Arm(c, out)) End(c);
  }

  // A connection in a thread's hands. Nothing that goes wrong in it (memory running out, say)
  // reaches beyond it: it ends that connection alone.
  void Turn(Conn& c) {
    try {
      Run(c);
    } catch (const std::exception& e) {
      LogLimited(-5, fmt::format("Closed a connection from {}: {}", c.remote, e.what()));
      End(c);
    }
  }

  // Finishes the handshake, sends what is due, answers every whole request, and gives the
  // connection back to epoll or ends it; every way out hands it on as its last step.
  void Run(Conn& c) {
    c.use.store(kWorking);
    if (closing_.load()) c.ex.CloseAfterAnswer();
    int answers = 0;
    size_t bytes = 0;
    for (;;) {
      if (c.kill.load() != kAlive) return End(c);
      if (c.lingering) return Linger(c);
      if (c.ssl && !c.handshaken) {
        if (Io io = Handshake(c); io != Io::kDone) return Suspend(c, io);
      }
      if (c.ex.HasPending()) {
        if (Io io = Flush(c); io != Io::kDone) return Suspend(c, io);
        c.writing = false;
        if (c.ending) return Linger(c);
      }
      const Exchange::Want want = c.ex.Advance();
      Account(c);
      if (want == Exchange::Want::kClose) {
        c.ending = true;
        if (!c.ex.HasPending()) return Linger(c);
        continue;
      }
      if (want == Exchange::Want::kWrite) {
        answers++;
        continue;
      }
      if (answers >= kTurnAnswers || bytes >= kTurnBytes) {
        // Others get their turn; armed for writing, which fires at once, since TLS may hold
        // input of its own that reading the socket would not show.
        c.use.store(kWorking);
        return Hand(c, true);
      }
      // Just answered and nothing of the next request in hand: straight back to epoll, which
      // reports at once what came meanwhile (the TLS layer's own buffer aside).
      if (answers > 0 && c.ex.phase() == Exchange::Phase::kIdle && (!c.ssl || !SSL_has_pending(c.ssl))) {
        return Wait(c, false);
      }
      const ssize_t n = Read(c);
      if (n > 0) {
        bytes += static_cast<size_t>(n);
        if (c.slot.load() == Slot::kResting && !Wake(c)) return End(c);
        Account(c);
        if (used_.load() > kMemoryBudget && c.held > kSmallHolding) {
          c.ex.Refuse(503, "the server's memory for requests is taken");
        }
        continue;
      }
      if (n == kAgainRead) return Wait(c, false);
      if (n == kAgainWrite) return Wait(c, true);
      return End(c);
    }
  }

  // A handshake or a write that cannot go on now: the connection waits for what it needs.
  void Suspend(Conn& c, Io io) {
    if (io == Io::kEnd) return End(c);
    Wait(c, io == Io::kWantWrite);
  }

  // After new bytes on a connection that rested: it works again, above its address's cap if
  // need be, since a client that finished a request is served on the connection it kept (the
  // cap is for connections that come). False when it was counted out meanwhile.
  bool Wake(Conn& c) {
    Slot resting = Slot::kResting;
    if (!c.slot.compare_exchange_strong(resting, Slot::kActive)) return false;
    c.group->active.fetch_add(1);
    return true;
  }

  // A connection that answered and has nothing more: it rests and frees its slot, and a
  // connection of its address that waits for one gets it. False when it was counted out.
  bool Rest(Conn& c) {
    c.rested.store(Ticks(Clock::now()));
    Slot active = Slot::kActive;
    if (!c.slot.compare_exchange_strong(active, Slot::kResting)) return active != Slot::kOut;
    Group& g = *c.group;
    g.active.fetch_sub(1);
    if (g.waiting.load() > 0) {
      std::lock_guard lock(mu_);
      Unpark(g);
    }
    return true;
  }

  // Closes the sending side after the last answer and drops what still comes until the client
  // closes, kLinger passes or kLingerBytes came.
  void Linger(Conn& c) {
    if (!c.lingering) {
      c.lingering = true;
      if (c.ssl && c.handshaken) SSL_shutdown(c.ssl);
      ::shutdown(c.fd, SHUT_WR);
      c.deadline.store(Ticks(Clock::now() + kLinger));
    }
    thread_local std::array<char, kReadChunk> buf;
    for (;;) {
      ssize_t n = ::recv(c.fd, buf.data(), buf.size(), 0);
      if (n > 0) {
        c.dropped += static_cast<size_t>(n);
        if (c.dropped > kLingerBytes) return End(c);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        c.use.store(kClosing);
        return Hand(c, false);
      }
      return End(c);
    }
  }

  // Publishes what the connection waits for and its deadline, and gives it to epoll.
  void Wait(Conn& c, bool out) {
    const auto now = Clock::now();
    Clock::time_point deadline;
    uint8_t use;
    const Exchange::Phase p = c.ex.phase();
    if (c.ssl && !c.handshaken) {
      use = c.peeked ? kHandshake : kFresh;
      deadline = c.accepted + std::chrono::seconds(limits_.read_header_timeout);
    } else {
      switch (p) {
        case Exchange::Phase::kIdle:
          if (!c.ex.Served()) {
            use = kFresh;
            deadline = c.accepted + std::chrono::seconds(limits_.read_header_timeout);
            break;
          }
          if (closing_.load() || !Rest(c)) return End(c);
          use = kResting;
          deadline = now + std::chrono::seconds(limits_.idle_timeout);
          break;
        case Exchange::Phase::kHeader:
          if (c.last != p) c.phase_since = now;
          use = kHeader;
          deadline = c.phase_since + std::chrono::seconds(limits_.read_header_timeout);
          break;
        case Exchange::Phase::kBody:
          if (c.last != p) c.phase_since = now;
          use = kBody;
          deadline = c.phase_since + std::chrono::seconds(limits_.read_timeout) +
                     std::chrono::milliseconds(c.ex.BodyBytes() * 1000 / kMinRate);
          break;
        case Exchange::Phase::kAnswer:
        default:
          // The client must take some of it every write_timeout, and all of it at kMinRate.
          if (!c.writing) {
            c.writing = true;
            c.write_deadline = now + std::chrono::seconds(limits_.write_timeout) +
                               std::chrono::milliseconds(c.ex.AnswerBytes() * 1000 / kMinRate);
            c.wrote = now;
          }
          use = kWriting;
          deadline = std::min(c.write_deadline, c.wrote + std::chrono::seconds(limits_.write_timeout));
          break;
      }
    }
    c.last = p;
    c.deadline.store(Ticks(deadline));
    c.use.store(use);
    Hand(c, out);
  }

  // Ends a connection this thread owns.
  void End(Conn& c) {
    {
      std::lock_guard lock(mu_);
      Forget(c);
      all_.erase(c.in_all);
      if (all_.empty()) cv_.notify_all();
    }
    Destroy(&c);
  }

  void Destroy(Conn* c) {
    if (c->kill.load() != kAlive) {
      // Cut off with an answer its client never took: reset, so that neither the answer nor the
      // connection stays in the kernel waiting for a reader that will not come.
      int unsent = 0;
      if (::ioctl(c->fd, SIOCOUTQ, &unsent) == 0 && unsent > 0) {
        linger off{1, 0};
        ::setsockopt(c->fd, SOL_SOCKET, SO_LINGER, &off, sizeof off);
      }
    }
    if (c->ssl) {
      // The close alert, if the socket takes it; nobody waits for the peer's.
      if (c->handshaken && !c->lingering && c->kill.load() == kAlive) SSL_shutdown(c->ssl);
      SSL_free(c->ssl);
    }
    ::close(c->fd);
    used_.fetch_sub(static_cast<int64_t>(c->held));
    delete c;
  }

  void Account(Conn& c) {
    const size_t now = c.ex.Held();
    used_.fetch_add(static_cast<int64_t>(now) - static_cast<int64_t>(c.held));
    c.held = now;
  }

  static constexpr ssize_t kAgainRead = -1, kAgainWrite = -2, kClosed = -3;

  // Reads into a buffer of the thread and hands the exchange what came: a connection's own
  // memory grows with what its client sends, not with the size of a read.
  ssize_t Read(Conn& c) {
    thread_local std::array<char, kReadChunk> buf;
    char* into = buf.data();
    if (!c.ssl) {
      for (;;) {
        ssize_t n = ::recv(c.fd, into, kReadChunk, 0);
        if (n > 0) {
          c.ex.Received(std::string_view(into, static_cast<size_t>(n)));
          return n;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return kAgainRead;
        return kClosed;
      }
    }
    ERR_clear_error();
    const int n = SSL_read(c.ssl, into, static_cast<int>(kReadChunk));
    if (n > 0) {
      c.ex.Received(std::string_view(into, static_cast<size_t>(n)));
      return n;
    }
    switch (SSL_get_error(c.ssl, n)) {
      case SSL_ERROR_WANT_READ:
        return kAgainRead;
      case SSL_ERROR_WANT_WRITE:
        return kAgainWrite;
      default:
        return kClosed;
    }
  }

  // An answer the socket takes no more of for now; the client's last progress is noted for its
  // deadline.
  static Io Blocked(Conn& c, bool progress, Io io) {
    if (progress) c.wrote = Clock::now();
    return io;
  }

  Io Flush(Conn& c) {
    bool progress = false;
    while (c.ex.HasPending()) {
      auto parts = c.ex.Pending();
      if (!c.ssl) {
        iovec iov[2];
        int cnt = 0;
        for (auto part : parts) {
          if (!part.empty()) iov[cnt++] = {const_cast<char*>(part.data()), part.size()};
        }
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = static_cast<size_t>(cnt);
        ssize_t n = ::sendmsg(c.fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
          c.ex.Sent(static_cast<size_t>(n));
          progress = true;
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Blocked(c, progress, Io::kWantWrite);
        return Io::kEnd;
      }
      std::string_view part = parts[0].empty() ? parts[1] : parts[0];
      // Retried with the same length after a short write: the TLS layer asks for that.
      const int len = static_cast<int>(std::min<size_t>(part.size(), 1 << 20));
      ERR_clear_error();
      const int n = SSL_write(c.ssl, part.data(), len);
      if (n > 0) {
        c.ex.Sent(static_cast<size_t>(n));
        progress = true;
        continue;
      }
      switch (SSL_get_error(c.ssl, n)) {
        case SSL_ERROR_WANT_WRITE:
          return Blocked(c, progress, Io::kWantWrite);
        case SSL_ERROR_WANT_READ:
          return Blocked(c, progress, Io::kWantRead);
        default:
          return Io::kEnd;
      }
    }
    return Io::kDone;
  }

  // The TLS handshake, under the header's clock. A client that speaks plain HTTP to the TLS
  // port is told so, as servers commonly do, and the connection ends.
  Io Handshake(Conn& c) {
    if (!c.peeked) {
      unsigned char first = 0;
      ssize_t n = ::recv(c.fd, &first, 1, MSG_PEEK);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return Io::kWantRead;
      if (n != 1) return Io::kEnd;
      if (first != 0x16) {
        constexpr std::string_view kPlain =
            "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n";
        [[maybe_unused]] auto w = ::send(c.fd, kPlain.data(), kPlain.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        return Io::kEnd;
      }
      c.peeked = true;
    }
    ERR_clear_error();
    const int r = SSL_accept(c.ssl);
    if (r == 1) {
      c.handshaken = true;
      return Io::kDone;
    }
    switch (SSL_get_error(c.ssl, r)) {
      case SSL_ERROR_WANT_READ:
        return Io::kWantRead;
      case SSL_ERROR_WANT_WRITE:
        return Io::kWantWrite;
      default:
        return Io::kEnd;
    }
  }

  // --- the timer ------------------------------------------------------------------------------

  // Closes connections whose time is up; wakes once a second while any are open.
  void Reap() {
    std::unique_lock lock(mu_);
    while (!reaper_stop_) {
      if (all_.empty()) {
        reaper_cv_.wait(lock, [&] { return reaper_stop_ || !all_.empty(); });
        continue;
      }
      reaper_cv_.wait_for(lock, std::chrono::seconds(1));
      const auto now = Ticks(Clock::now());
      for (auto it = all_.begin(); it != all_.end();) {
        Conn* c = *it++;
        if (c->gone) continue;
        const auto d = c->deadline.load();
        const uint8_t u = c->use.load();
        if (d == 0 || now < d || u == kWorking) continue;
        switch (u) {
          case kHeader:
          case kHandshake:
            LogLimited(408, fmt::format("Closed a connection from {}: no whole header within {} s", c->remote,
                                        limits_.read_header_timeout));
            break;
          case kBody:
            LogLimited(408, fmt::format("Closed a connection from {}: its body came too slowly", c->remote));
            break;
          case kWriting:
            LogLimited(408, fmt::format("Closed a connection from {}: it did not take its answer in time", c->remote));
            break;
          default:
            break;  // idle, as keep-alive and scanners leave them
        }
        Kill(*c, kTimedOut);
      }
    }
  }

  void StopReaper() {
    {
      std::lock_guard lock(mu_);
      reaper_stop_ = true;
    }
    reaper_cv_.notify_all();
    if (reaper_.joinable()) reaper_.join();
  }

  // --- the threads ----------------------------------------------------------------------------

  Result<void> StartWorkers() {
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
      wstop_ = true;
      if (wake_ >= 0) {
        uint64_t one = 1;
        [[maybe_unused]] auto w = ::write(wake_, &one, sizeof one);
      }
      wcv_.notify_all();
    }
    if (monitor_.joinable()) monitor_.join();
    std::vector<pthread_t> all;
    {
      std::lock_guard lock(wmu_);
      all.swap(threads_);
    }
    for (pthread_t t : all) pthread_join(t, nullptr);
  }

  // Under wmu_; the error number of a thread that could not start.
  int AddWorker(bool extra) {
    pthread_t th;
    int rc = StartThread([this, extra] { Work(extra); }, &th);
    if (rc == 0) {
      workers_.fetch_add(1);
      threads_.push_back(th);
    }
    return rc;
  }

  void Work(bool extra) {
    for (;;) {
      epoll_event ev;
      // One event at a time: a worker that runs into a slow request holds no other one.
      int n = ::epoll_wait(epfd_, &ev, 1, extra ? kExtraIdleMs : -1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || ev.data.ptr == nullptr) {
        // Stopping, or an extra worker with nothing to do; the monitor joins it.
        std::lock_guard lock(wmu_);
        workers_.fetch_sub(1);
        if (!wstop_) ended_.push_back(pthread_self());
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
      JoinEnded();
      watching_.store(true);
      wcv_.wait(lock, [&] { return wstop_ || !ended_.empty() || busy_.load() >= workers_.load(); });
      watching_.store(false);
      if (wstop_) break;
      if (!ended_.empty()) continue;
      const uint64_t done = turns_.load();
      if (wcv_.wait_for(lock, kStuck, [&] { return wstop_; })) break;
      if (busy_.load() < workers_.load() || turns_.load() != done || workers_.load() >= kMaxWorkers) continue;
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

  // Under wmu_: joins extra workers that ended.
  void JoinEnded() {
    for (pthread_t t : ended_) {
      pthread_join(t, nullptr);
      std::erase_if(threads_, [&](pthread_t x) { return pthread_equal(x, t); });
    }
    ended_.clear();
  }

  Dispatcher& dispatch_;
  const Limits limits_;
  std::shared_ptr<boost::asio::ssl::context> tls_;  // null: plain HTTP
  const size_t max_conns_;
  std::vector<int> listeners_;
  int accept_wake_ = -1;
  std::atomic<bool> closing_{false};
  // The connections and their addresses.
  std::mutex mu_;
  std::condition_variable cv_;
  std::list<Conn*> all_;  // in the order they came
  std::unordered_map<std::string, std::shared_ptr<Group>> groups_;
  std::atomic<size_t> total_{0};  // counted connections
  bool refusing_ = false;         // logged since the last accepted connection
  std::atomic<int64_t> used_{0};  // request memory
  std::thread reaper_;
  std::condition_variable reaper_cv_;
  bool reaper_stop_ = false;
  // The workers.
  int epfd_ = -1;
  int wake_ = -1;  // written once to stop them
  std::mutex wmu_;
  std::condition_variable wcv_;
  std::vector<pthread_t> threads_;
  std::vector<pthread_t> ended_;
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
  std::shared_ptr<boost::asio::ssl::context> tls;
  if (web.Tls()) {
    auto made = NewTlsContext(web);
    if (!made) return Fail(std::move(made.error()).Wrap("Failed to load web configuration file " + security.web_config_file));
    tls = std::move(*made);
    // A client may not renegotiate: each round would cost the server a handshake.
    SSL_CTX_set_options(tls->native_handle(), SSL_OP_NO_RENEGOTIATION);
  }
  auto dir = proc::SelfDir();
  if (!dir) return Fail(dir.error());
  auto dispatch = Dispatcher::Build(api, *dir + "/frontend",
                                    web.Logins() ? std::make_unique<Logins>(web.users) : nullptr, web.Tls());
  if (!dispatch) return Fail(dispatch.error());

  // Signals are taken by the watcher alone; every thread started from here inherits the mask.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  const size_t max_conns = limits.max_conns != 0 ? limits.max_conns : ConnsFor(RaiseDescriptorLimit());
  Server server(**dispatch, limits, tls, max_conns);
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
  auto listened = server.Listen(port, security.loopback_only);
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
