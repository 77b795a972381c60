// One of the engine's three programs, chosen at build time: the control library finds each by
// its process name.
#include <malloc.h>

#include <array>
#include <span>

#include "engine/engine.h"
#include "lib/caps/caps.h"
#include "lib/config/command.h"
#include "lib/version/version.h"

#ifndef ENGINE_ROLE
#error "ENGINE_ROLE must name the program"
#endif

namespace {

using namespace cord::engine;

int Run(const Options& o) {
  // A round's page lists are large and short-lived; a fixed threshold has each go back to the
  // kernel when freed instead of staying in the heap, where it would hold DRAM between rounds.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  HandleStopSignals();
  const std::string role = ENGINE_ROLE;
  // A missing right is said once, here: some jobs fail on it target by target, and without
  // frame numbers the programs still run on what move_pages can see.
  static constexpr std::array<cord::caps::Right, 5> kRights{{
      {CAP_SYS_PTRACE, "the memory maps of other processes are closed: their pages are neither read nor moved"},
      {CAP_DAC_OVERRIDE, "the page tables and soft-dirty bits of other users' processes cannot be opened"},
      {CAP_SYS_ADMIN, "page tables give no frame numbers: where a page sits is asked from move_pages, which does "
                      "not see pages under the kernel's NUMA hinting"},
      {CAP_SYS_ADMIN, "kernel NUMA balancing cannot be turned off while there are tiering targets"},
      {cord::caps::kRootUser, "kernel NUMA balancing cannot be turned off while there are tiering targets: only "
                              "user ID 0 may write kernel.numa_balancing"},
  }};
  cord::caps::LogMissing(std::span(kRights).first(role == "memory_profiler" || o.numaBalancing == "keep" ? 3 : 5));
  if (role == "memory_profiler") return RunProfiler(o);
  return RunMover(role == "data_mover", o);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  const std::string role = ENGINE_ROLE;
  return cord::cli::RunProgram(
      {.name = role,
       .description = role == "memory_profiler" ? "Cordane tiering engine: working sets and telemetry of its targets"
                                                : "Cordane tiering engine: moves its targets' pages between DRAM and CXL",
       .version = std::string(cord::version::Text()),
       .flags = [&o](cord::cli::FlagSet& f) { OptionFlags(f, o); },
       .check = [&o] { return CheckOptions(o); },
       .run = [&o] { return Run(o); }},
      std::span<char* const>(argv, static_cast<size_t>(argc)));
}
