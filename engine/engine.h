// What the three engine programs share: their command line, the stop signal and the clock.
#pragma once

#include <cstdint>
#include <string>

namespace cord::engine {

struct Options {
  std::string configDir = "/etc/quanfeld/";
  int intervalMs = 1000;            // one sampling and placement round
  int restIntervalMs = 10000;       // rounds for a settled process, unless the document changes
  uint64_t moveMibPerSecond = 256;  // at most this much memory moved per second, all targets together
  uint64_t csvMaxMib = 16;          // a CSV file is renewed past this size
  long rounds = 0;                  // 0: until stopped
};

// Parses the command line of program `name`; prints usage and returns false on a bad one.
bool ParseOptions(const char* name, int argc, char** argv, Options& o);
// SIGINT and SIGTERM end the loops after the current step.
void HandleStopSignals();
bool Stopping();
// Sleeps for ms, waking early on a stop signal.
void Pause(int ms);
uint64_t NowMs();

// The programs' loops; each returns the exit status.
int RunMover(bool latencyMover, const Options& o);
int RunProfiler(const Options& o);

}  // namespace cord::engine
