// Moves every page of a process that sits on node FROM to node TO with the engine's own page
// access (sampling, then move_pages in the engine's batches, without its rate limit) and prints
// the pages moved and the seconds taken.
//   engine_move_bench PID FROM TO
//   engine_move_bench PID scan      one round's sampling (page tables read and bits cleared) only
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "pages.h"

int main(int argc, char** argv) {
  using namespace cord::engine;
  const bool scan = argc == 3 && std::string(argv[2]) == "scan";
  if (argc != 4 && !scan) {
    std::fprintf(stderr, "usage: engine_move_bench PID FROM TO | engine_move_bench PID scan\n");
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
  const auto t0 = std::chrono::steady_clock::now();
  auto sampled = Sample(t, FrameNodes::Read(), scan);
  if (!sampled) {
    std::fprintf(stderr, "engine_move_bench: %s\n", sampled.error().Short().c_str());
    return 1;
  }
  if (scan) {
    size_t resident = 0;
    for (const auto& p : sampled->pages) resident += p.pages;
    std::printf("resident %zu sample_s %.4f\n", resident,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    return 0;
  }
  std::vector<PageMoveRequest> moves;
  size_t pages = 0;
  for (const auto& p : sampled->pages) {
    if (p.node != from) continue;
    moves.push_back({p.addr, to, p.pages});
    pages += p.pages;
  }
  const auto t1 = std::chrono::steady_clock::now();
  const Moved m = Move(t, moves, ReadTiers().count);
  const auto t2 = std::chrono::steady_clock::now();
  std::printf("pages %zu moved %llu sample_s %.3f move_s %.3f\n", pages,
              static_cast<unsigned long long>(m.total), std::chrono::duration<double>(t1 - t0).count(),
              std::chrono::duration<double>(t2 - t1).count());
  return m.error.empty() ? 0 : 1;
}
