// What the three engine programs share: their command line, the stop signal and the clock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "lib/config/flags.h"

namespace cord::engine {

struct Options {
  std::string configDir = "/etc/quanfeld/";
  uint32_t intervalMs = 1000;       // one sampling and placement round
  uint32_t restIntervalMs = 10000;  // rounds for a settled process, unless the document changes
  uint64_t moveMibPerSecond = 256;  // at most this much memory moved per second, all targets together
  uint64_t csvMaxMib = 16;          // a CSV file is renewed past this size
  uint64_t rounds = 0;              // 0: until stopped
  // "keep": the kernel's NUMA balancing stays as the host has it (its marks are the engine's sign of
  // reads); "off": mode 1 is turned off while there are tiering targets.
  std::string numaBalancing = "keep";
  uint64_t looksPerRound = 2048;   // pages a mover looks at per round and target, at least one per region
  uint64_t readsPerRound = 32768;  // pages a mover reads in full per round and target, to keep counts exact
};

// The programs' flags over o, and what is wrong with the values they took ("" when nothing; the
// configuration directory then ends in "/").
void OptionFlags(cli::FlagSet& f, Options& o);
std::string CheckOptions(Options& o);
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
// Rounds begin on the host's monotonic clock at whole intervals plus a phase, so that programs
// whose rounds must not meet keep apart: the first such time after nowMs.
uint64_t NextRoundStart(uint64_t nowMs, uint64_t intervalMs, uint64_t phaseMs);
// Sleeps until the next round's start.
void FinishRound(const Options& o, uint64_t phaseMs);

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

// The programs' loops; each returns the exit status.
int RunMover(bool latencyMover, const Options& o);
int RunProfiler(const Options& o);

}  // namespace cord::engine
