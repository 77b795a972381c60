/*
 * Provides the option checks, stoppable waiting, round timing and single-instance guard that a
 * looping program builds on. The signal handler sets a flag and writes to a pipe; Pause polls that
 * pipe, and NextRound reads the flag before another round. Programs find a running instance by
 * trying to bind a socket name made from the program's name and a hash of the directory.
 */
#include "engine/engine.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "lib/config/command.h"
#include "lib/config/flags.h"
#include "lib/error/error.h"
#include "lib/fs/fs.h"
#include "lib/log/log.h"

namespace cord::engine {

namespace {
volatile sig_atomic_t g_stop = 0;
// Written by the stop handler, whichever thread takes the signal, so that a pause ends at once
// without waking every few milliseconds to look (which alone cost a program at rest 0.3 % of a
// core).
int g_wake[2] = {-1, -1};
// The handler may interrupt code that is about to look at errno, hence the save and restore. The
// pipe is non-blocking, so a full one cannot hang the handler.
void OnStop(int) {
  const int saved = errno;
  g_stop = 1;
  if (g_wake[1] >= 0) {
    [[maybe_unused]] ssize_t n = ::write(g_wake[1], "x", 1);
  }
  errno = saved;
}
}  // namespace

void OptionFlags(cli::FlagSet& f, Options& o) {
  f.String(&o.configDir, "config-dir", 0, o.configDir, "directory of cordtier_cfg.json and its lock file");
  f.Uint32(&o.intervalMs, "interval-ms", 0, o.intervalMs, "one sampling and placement round in milliseconds");
  f.Uint32(&o.restIntervalMs, "rest-interval-ms", 0, o.restIntervalMs,
           "milliseconds between rounds for a process whose placement has settled");
  f.Uint64(&o.moveMibPerSecond, "move-mib-per-second", 0, o.moveMibPerSecond, "most memory moved per second, in MiB");
  f.Uint64(&o.csvMaxMib, "csv-max-mib", 0, o.csvMaxMib, "size in MiB at which a CSV file is renewed");
  f.Uint64(&o.rounds, "rounds", 0, o.rounds, "rounds to run before ending (0: until stopped)");
  f.String(&o.numaBalancing, "numa-balancing", 0, o.numaBalancing,
           "kernel NUMA balancing while there are tiering targets: keep (its marks show reads) or off (mode 1 is "
           "turned off)");
  f.Uint64(&o.looksPerRound, "looks-per-round", 0, o.looksPerRound,
           "pages a mover looks at per round and target (at least one per region)");
  f.Uint64(&o.readsPerRound, "reads-per-round", 0, o.readsPerRound,
           "pages a mover reads in full per round and target, to keep its counts exact");
}

// Returns the first complaint, and changes o only once the values have passed. An empty directory
// becomes "./" and "/a" becomes "/a/", so file names can be appended directly.
std::string CheckOptions(Options& o) {
  if (o.intervalMs < 10 || o.restIntervalMs < 10) return "rounds shorter than 10 ms";
  if (o.moveMibPerSecond == 0 || o.csvMaxMib == 0) return "a move rate or CSV size of 0";
  if (o.looksPerRound == 0 || o.readsPerRound == 0) return "no looks or reads per round";
  if (o.numaBalancing != "off" && o.numaBalancing != "keep") return "--numa-balancing takes off or keep";
  if (o.configDir.empty()) {
    o.configDir = "./";
  } else if (o.configDir.back() != '/') {
    o.configDir.push_back('/');
  }
  return {};
}

void HandleStopSignals() {
  // The pipe is made before the handlers are installed, or an early signal would have nothing to
  // write to. A second call keeps the first pipe.
  if (g_wake[0] < 0 && ::pipe2(g_wake, O_NONBLOCK | O_CLOEXEC) != 0) g_wake[0] = g_wake[1] = -1;
  struct sigaction sa {};
  sa.sa_handler = OnStop;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

bool Stopping() { return g_stop != 0; }

void Pause(uint64_t ms) {
  if (g_wake[0] < 0) {
    if (!Stopping()) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return;
  }
  // The byte is never read back, so a signal that lands between the Stopping test and poll still
  // ends the wait at once. The time left is worked out anew on each pass because poll may return
  // early. Its int timeout is capped at 2^30 ms, and longer pauses take several passes.
  for (uint64_t end = NowMs() + ms, now = NowMs(); now < end && !Stopping(); now = NowMs()) {
    pollfd p{g_wake[0], POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(std::min<uint64_t>(end - now, 1u << 30)));
  }
}

bool NextRound(uint64_t round, const Options& o) { return !Stopping() && (o.rounds == 0 || round < o.rounds); }

uint64_t NextRoundStart(uint64_t nowMs, uint64_t intervalMs, uint64_t phaseMs) {
  if (intervalMs == 0) return nowMs;
  const uint64_t phase = phaseMs % intervalMs;
  // Rounds down to a whole interval and adds the phase; if that is not later than now, the next
  // interval is taken. At 1999 with interval 1000 and phase 500, base is 1500, so the result is
  // 2500.
  const uint64_t base = nowMs / intervalMs * intervalMs + phase;
  return base > nowMs ? base : base + intervalMs;
}

void FinishRound(const Options& o, uint64_t phaseMs) {
  // One reading serves both uses: the next start is never before it, so the unsigned difference
  // cannot wrap.
  const uint64_t now = NowMs();
  Pause(NextRoundStart(now, o.intervalMs, phaseMs) - now);
}

void LogOnce::operator()(const std::string& what) {
  if (what != last_) log::Line(what);
  last_ = what;
}

uint64_t NowMs() {
  using namespace std::chrono;
  return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

uint64_t WallMs() {
  using namespace std::chrono;
  return static_cast<uint64_t>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

namespace {

// An abstract socket name per program and directory: the kernel frees it when the process ends,
// and nothing is left in the file system.
int BindInstance(const std::string& dir, const std::string& name) {
  uint64_t h = 1469598103934665603ull;  // FNV-1a of the directory
  for (unsigned char c : dir) h = (h ^ c) * 1099511628211ull;
  const std::string id = fmt::format("cordane-engine/{}/{:016x}", name, h);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // Byte 0 of sun_path stays zero, which marks an abstract name. Such names are compared by length
  // as well, so len counts exactly the bytes used.
  std::memcpy(a.sun_path + 1, id.data(), std::min(id.size(), sizeof(a.sun_path) - 1));
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + std::min(id.size(), sizeof(a.sun_path) - 1));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) {
    const int err = errno;
    ::close(fd);
    // Both callers tell a taken name from other failures by errno, which close may overwrite.
    errno = err;
    return -1;
  }
  return fd;
}

}  // namespace

bool TakeInstanceLock(const std::string& dir, const std::string& name) {
  // Kept open until the process ends.
  if (BindInstance(dir, name) >= 0) return true;
  if (errno == EADDRINUSE) return false;
  log::Printf("Cannot hold the instance name of {} ({}): a second one would not be noticed", name, ErrnoText(errno));
  return true;
}

bool InstanceRunning(const std::string& dir, const std::string& name) {
  // Probes by taking the name itself: success means nobody held it, and closing gives it back.
  // Errors other than a taken name count as not running.
  const int fd = BindInstance(dir, name);
  if (fd >= 0) {
    ::close(fd);
    return false;
  }
  return errno == EADDRINUSE;
}

}  // namespace cord::engine
