// What the three engine programs share: their command line, the stop signal and the clock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace cord::engine {

struct Options {
  std::string configDir = "/etc/quanfeld/";
  uint32_t intervalMs = 1000;       // one sampling and placement round
  uint32_t restIntervalMs = 10000;  // rounds for a settled process, unless the document changes
  uint64_t moveMibPerSecond = 256;  // at most this much memory moved per second, all targets together
  uint64_t csvMaxMib = 16;          // a CSV file is renewed past this size
  uint64_t rounds = 0;              // 0: until stopped
  std::string numaBalancing = "off";  // "off": kernel NUMA balancing (mode 1) off while tiering; "keep"
};

// Parses the command line of program `name` with the shared flag layer. Returns the exit
// status when the program should end at once (0 after --help, 2 after a bad command line).
std::optional<int> ParseOptions(const std::string& name, int argc, char** argv, Options& o);
// SIGINT and SIGTERM end the loops after the current step.
void HandleStopSignals();
bool Stopping();
// Sleeps for ms, waking early on a stop signal.
void Pause(uint64_t ms);
// Monotonic milliseconds, for rounds and rests.
uint64_t NowMs();
// Milliseconds since the epoch, for timestamps that others read.
uint64_t WallMs();
// Whether round number `round` (from 0) is to run: not stopped, and within --rounds.
bool NextRound(uint64_t round, const Options& o);
// Sleeps out the rest of the round that began at startMs.
void FinishRound(uint64_t startMs, const Options& o);

// Logs a problem once, until a different one comes up.
class LogOnce {
 public:
  void operator()(const std::string& what);

 private:
  std::string last_;
};

// One instance of each program per configuration directory: holds a name for the life of the
// process. False when another instance holds it.
bool TakeInstanceLock(const std::string& dir, const std::string& name);
// Whether a running instance of program `name` holds its lock for the directory.
bool InstanceRunning(const std::string& dir, const std::string& name);

// The kernel's automatic NUMA balancing (kernel.numa_balancing) as the movers treat it. Mode 1
// moves pages back towards the CPUs that touch them and hides untouched pages behind hinting
// marks, against any placement: it is turned off (3 becomes 2) while there are tiering targets,
// unless kept, and the earlier value is put back at the end if nobody changed it meanwhile. Once
// someone turns it on again, it is left alone. Mode 2 (promotion from slower tiers) is kept.
class NumaBalancing {
 public:
  explicit NumaBalancing(bool keep, std::string path = "/proc/sys/kernel/numa_balancing");
  // Called every round with whether there are tiering targets.
  void Round(bool targets);
  // Puts the earlier value back, if the value is still the one set here.
  void Restore();
  // The mode as the last round with targets found or left it.
  std::optional<int> Mode() const { return mode_; }

 private:
  std::optional<int> Read() const;
  bool Write(int mode) const;

  bool keep_;
  std::string path_;
  std::optional<int> before_, set_, mode_;
  bool yielded_ = false;
  LogOnce once_;
};

// The programs' loops; each returns the exit status.
int RunMover(bool latencyMover, const Options& o);
int RunProfiler(const Options& o);

}  // namespace cord::engine
