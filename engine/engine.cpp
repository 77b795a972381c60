#include "engine.h"

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>
#include <vector>

#include "config/command.h"
#include "config/flags.h"
#include "log/log.h"

namespace cord::engine {

namespace {
volatile sig_atomic_t g_stop = 0;
void OnStop(int) { g_stop = 1; }
}  // namespace

std::optional<int> ParseOptions(const std::string& name, int argc, char** argv, Options& o) {
  cli::Command cmd{name, "", "", {}};
  cli::FlagSet& f = cmd.flags;
  bool help = false;
  f.String(&o.configDir, "config-dir", 0, o.configDir, "directory of cordtier_cfg.json and its lock file");
  f.Uint32(&o.intervalMs, "interval-ms", 0, o.intervalMs, "one sampling and placement round in milliseconds");
  f.Uint32(&o.restIntervalMs, "rest-interval-ms", 0, o.restIntervalMs,
           "milliseconds between rounds for a process whose placement has settled");
  f.Uint64(&o.moveMibPerSecond, "move-mib-per-second", 0, o.moveMibPerSecond, "most memory moved per second, in MiB");
  f.Uint64(&o.csvMaxMib, "csv-max-mib", 0, o.csvMaxMib, "size in MiB at which a CSV file is renewed");
  f.Uint64(&o.rounds, "rounds", 0, o.rounds, "rounds to run before ending (0: until stopped)");
  f.Bool(&help, "help", 'h', "help for " + name);
  std::vector<std::string> args(argv + 1, argv + argc);
  auto parsed = f.Parse(args);
  std::string fault;
  if (!parsed) fault = parsed.error().Short();
  else if (!parsed->empty()) fault = "unexpected argument " + parsed->front();
  else if (o.intervalMs < 10 || o.restIntervalMs < 10) fault = "rounds shorter than 10 ms";
  else if (o.moveMibPerSecond == 0 || o.csvMaxMib == 0) fault = "a move rate or CSV size of 0";
  if (!fault.empty()) {
    cli::PrintError(fault, cmd.Usage());
    return 2;
  }
  if (help) {
    std::fputs(cmd.Usage().c_str(), stdout);
    return 0;
  }
  if (o.configDir.empty()) o.configDir = ".";
  if (o.configDir.back() != '/') o.configDir += '/';
  return std::nullopt;
}

void HandleStopSignals() {
  struct sigaction sa {};
  sa.sa_handler = OnStop;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

bool Stopping() { return g_stop != 0; }

void Pause(uint64_t ms) {
  for (uint64_t slept = 0; slept < ms && !Stopping(); slept += 20) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min<uint64_t>(20, ms - slept)));
  }
}

bool NextRound(uint64_t round, const Options& o) { return !Stopping() && (o.rounds == 0 || round < o.rounds); }

void FinishRound(uint64_t startMs, const Options& o) {
  const uint64_t spent = NowMs() - startMs;
  if (spent < o.intervalMs) Pause(o.intervalMs - spent);
}

void LogOnce::operator()(const std::string& what) {
  if (what != last_) log::Line(what);
  last_ = what;
}

uint64_t NowMs() {
  using namespace std::chrono;
  return static_cast<uint64_t>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

}  // namespace cord::engine
