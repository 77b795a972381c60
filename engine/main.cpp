// One of the engine's three programs, chosen at build time: the control library finds each by
// its process name.
#include <malloc.h>

#include "engine.h"

#ifndef ENGINE_ROLE
#error "ENGINE_ROLE must name the program"
#endif

int main(int argc, char** argv) {
  using namespace cord::engine;
  // A round's page lists are large and short-lived; a fixed threshold has each go back to the
  // kernel when freed instead of staying in the heap, where it would hold DRAM between rounds.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  Options o;
  if (auto end = ParseOptions(ENGINE_ROLE, argc, argv, o)) return *end;
  HandleStopSignals();
  const std::string role = ENGINE_ROLE;
  if (role == "memory_profiler") return RunProfiler(o);
  return RunMover(role == "data_mover", o);
}
