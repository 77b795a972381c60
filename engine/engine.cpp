#include "engine.h"

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>

namespace cord::engine {

namespace {
volatile sig_atomic_t g_stop = 0;
void OnStop(int) { g_stop = 1; }

bool Number(const char* text, uint64_t min, uint64_t max, uint64_t& out) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || text[0] == '-' || v < min || v > max) return false;
  out = v;
  return true;
}
}  // namespace

bool ParseOptions(const char* name, int argc, char** argv, Options& o) {
  auto usage = [&] {
    std::fprintf(stderr,
                 "usage: %s [--config-dir DIR] [--interval-ms N] [--rest-interval-ms N]\n"
                 "       [--move-mib-per-second N] [--csv-max-mib N] [--rounds N]\n",
                 name);
    return false;
  };
  for (int i = 1; i < argc; i++) {
    const std::string_view a = argv[i];
    if (a == "-h" || a == "--help") return usage();
    if (i + 1 >= argc) return usage();
    const char* v = argv[++i];
    uint64_t n = 0;
    if (a == "--config-dir") {
      o.configDir = v;
      if (o.configDir.empty()) o.configDir = ".";
      if (o.configDir.back() != '/') o.configDir += '/';
    } else if (a == "--interval-ms" && Number(v, 10, 3600000, n)) {
      o.intervalMs = static_cast<int>(n);
    } else if (a == "--rest-interval-ms" && Number(v, 10, 3600000, n)) {
      o.restIntervalMs = static_cast<int>(n);
    } else if (a == "--move-mib-per-second" && Number(v, 1, 1 << 20, n)) {
      o.moveMibPerSecond = n;
    } else if (a == "--csv-max-mib" && Number(v, 1, 1 << 20, n)) {
      o.csvMaxMib = n;
    } else if (a == "--rounds" && Number(v, 0, 1u << 31, n)) {
      o.rounds = static_cast<long>(n);
    } else {
      std::fprintf(stderr, "%s: invalid argument %s for %s\n", name, v, std::string(a).c_str());
      return usage();
    }
  }
  return true;
}

void HandleStopSignals() {
  struct sigaction sa {};
  sa.sa_handler = OnStop;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

bool Stopping() { return g_stop != 0; }

void Pause(int ms) {
  for (int slept = 0; slept < ms && !Stopping(); slept += 20) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(20, ms - slept)));
  }
}

uint64_t NowMs() {
  using namespace std::chrono;
  return static_cast<uint64_t>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

}  // namespace cord::engine
