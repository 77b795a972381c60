// Moves every page of a process that sits on node FROM to node TO with the engine's own page
// access (one full read of its page tables, then move_pages in the engine's batches, without its
// rate limit) and prints the pages moved and the seconds taken.
//   engine_move_bench PID FROM TO
//   engine_move_bench PID scan      one full read of the page tables only
//   engine_move_bench PID track [N]  N rounds (default 30) of the engine's access tracker with its
//                                    default bounds: mean and longest round, regions, and this
//                                    program's resident memory
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <thread>
#include <cstdlib>
#include <string>

#include "engine/kernel/balancing.h"
#include "engine/kernel/move_pages.h"
#include "engine/kernel/nodes.h"
#include "engine/kernel/pagemap.h"
#include "engine/tracker.h"
#include "engine/walk.h"

namespace {

double RssMib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024;
  }
  return 0;
}

// Rounds as the mover runs them, one a second, with the signs this host gives.
int Track(const cord::engine::Target& t, int rounds) {
  using namespace cord::engine;
  Tracker tracker(t);
  const FrameNodes frames = FrameNodes::Read();
  const NodeTiers tiers = ReadTiers();
  Tracker::Signals signs;
  signs.marks = HostMarks();
  signs.written = signs.clear = !signs.marks.all;
  double sum = 0, longest = 0, cpu = 0;
  auto cpuNow = [] {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
  };
  size_t reads = 0, looks = 0;
  for (int r = 0; r < rounds; r++) {
    const auto t0 = std::chrono::steady_clock::now();
    const double c0 = cpuNow();
    if (auto done = tracker.Round(frames, tiers, signs); !done) {
      std::fprintf(stderr, "engine_move_bench: %s\n", done.error().Short().c_str());
      return 1;
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (r > 0) {  // the first round cuts every mapping into regions
      cpu += cpuNow() - c0;
      sum += s;
      longest = std::max(longest, s);
    }
    reads += tracker.LastReads();
    looks += tracker.LastLooks();
    std::this_thread::sleep_for(std::chrono::seconds(1) - std::chrono::duration<double>(std::min(s, 1.0)));
  }
  uint64_t resident = 0;
  for (const auto& g : tracker.regions()) resident += g.Resident();
  std::printf("rounds %d mean_s %.5f cpu_s %.5f longest_s %.5f regions %zu looks_per_round %zu reads_per_round %zu resident_pages %llu "
              "signal %s rss_mib %.1f\n",
              rounds, sum / std::max(rounds - 1, 1), cpu / std::max(rounds - 1, 1), longest, tracker.regions().size(), looks / size_t(rounds),
              reads / size_t(rounds), static_cast<unsigned long long>(resident), AccessSignalLabel(signs.marks).c_str(),
              RssMib());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace cord::engine;
  const bool scan = argc == 3 && std::string(argv[2]) == "scan";
  const bool track = argc >= 3 && std::string(argv[2]) == "track";
  if (argc != 4 && !scan && !track) {
    std::fprintf(stderr, "usage: engine_move_bench PID FROM TO | engine_move_bench PID scan | engine_move_bench PID track [N]\n");
    return 2;
  }
  const auto pid = static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10));
  const int from = scan ? -2 : std::atoi(argv[2]), to = scan ? -2 : std::atoi(argv[3]);
  auto start = StartTime(pid);
  if (!start) {
    std::fprintf(stderr, "engine_move_bench: no process %u\n", pid);
    return 1;
  }
  const Target t{pid, *start};
  if (track) return Track(t, argc > 3 ? std::atoi(argv[3]) : 30);
  const auto t0 = std::chrono::steady_clock::now();
  auto pm = Pagemap::Open(pid);
  auto maps = Mappings(pid);
  if (!pm || !maps) {
    std::fprintf(stderr, "engine_move_bench: %s\n", (pm ? maps.error() : pm.error()).Short().c_str());
    return 1;
  }
  const FrameNodes frames = FrameNodes::Read();
  const PageFlags flags;
  std::vector<PageEntry> scratch;
  std::vector<PageMoveRequest> moves;
  size_t pages = 0, resident = 0;
  for (const Range& r : *maps)
    WalkPages(pid, *pm, r.start, r.end, frames, flags, scratch, [&](uint64_t addr, int node, uint32_t n, bool) {
      if (node < 0) return true;
      resident += n;
      if (!scan && node == from) {
        moves.push_back({addr, to, n});
        pages += n;
      }
      return true;
    });
  if (scan) {
    std::printf("resident %zu sample_s %.4f\n", resident,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    return 0;
  }
  const auto t1 = std::chrono::steady_clock::now();
  const Moved m = Move(t, moves, ReadTiers().count);
  const auto t2 = std::chrono::steady_clock::now();
  std::printf("pages %zu moved %llu sample_s %.3f move_s %.3f\n", pages,
              static_cast<unsigned long long>(m.total), std::chrono::duration<double>(t1 - t0).count(),
              std::chrono::duration<double>(t2 - t1).count());
  return m.error.empty() ? 0 : 1;
}
