/*
 * Gathers CPU times, memory splits, page movements and the access signal into gauges and renders
 * them as metrics text. FormatMetrics builds a registry through NewRegistry, which registers three
 * collectors, and each collector's Collect fills its own gauges and then passes them to the
 * Handover callback. A collector that cannot get its basic input returns before that and
 * contributes nothing, while trouble with a single process costs only that process's samples.
 */
#include "cordhost/tiering/metrics.h"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <limits>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "lib/fs/fs.h"
#include "engine/kernel/balancing.h"
#include "lib/log/log.h"
#include "lib/metrics/format.h"
#include "lib/proc/stat.h"
#include "cordhost/tiering/bridge.h"
#include "cordhost/topology/text.h"
#include "cordhost/topology/topology.h"

namespace cord::tiering {

using metrics::GaugeVec;
using topology::kClockTicksPerSecond;

// Each PID ends up with a sample in both gauges, whether its split worked or not.
void SetMemUsage(const std::vector<uint32_t>& pids, const std::set<uint32_t>& cxl, GaugeVec& dram,
                 GaugeVec& cxlUsage, const MemUsageOptions& o) {
  for (auto& [pid, u] : GetProcessesMemUsage(pids, cxl, o)) {
    const std::string label = std::to_string(pid);
    if (!u) {
      // A target that has just ended is no news.
      if (!proc::Vanished(u.error())) log::Line(u.error().Long());
      // NaN keeps a failed split apart from a process that really uses 0 bytes.
      dram.Set({label}, std::numeric_limits<double>::quiet_NaN());
      cxlUsage.Set({label}, std::numeric_limits<double>::quiet_NaN());
      continue;
    }
    // A double holds byte counts exactly up to 2^53, far beyond the memory of one process.
    dram.Set({label}, static_cast<double>(u->dram));
    cxlUsage.Set({label}, static_cast<double>(u->cxl));
  }
}

ProcessCollector::ProcessCollector(CollectorOptions o)
    : UTime("process_utime_seconds", "Time that a process has been scheduled in user mode in seconds.", {"pid"}),
      STime("process_stime_seconds", "Time that a process has been scheduled in kernel mode in seconds.", {"pid"}),
      DRAMUsage("process_dram_usage_bytes", "DRAM usage of a process in bytes.", {"pid"}),
      CXLUsage("process_cxl_usage_bytes", "CXL usage of a process in bytes.", {"pid"}),
      o_(std::move(o)) {
  // A bad root is only logged here and construction still succeeds. The argument has been moved
  // from, so the body must use o_.
  struct stat st {};
  if (::stat(o_.proc_root.c_str(), &st) != 0) {
    log::Line(Error::Errno(errno).Wrap("Failed to open " + o_.proc_root).Long());
  }
}

// The pointers lead into this object and are valid only as long as it lives.
std::vector<const GaugeVec*> ProcessCollector::Describe() const { return {&UTime, &STime, &DRAMUsage, &CXLUsage}; }

// The CXL node set is needed before any process is looked at, since no split can be made without
// it. An absent target list counts as empty, and the gauges are then still handed over.
void ProcessCollector::Collect(const metrics::Handover& out) {
  PIDList targets;
  if (!CordtierGet("targets", targets)) return;
  auto cxl = topology::GetCXLNumaSet(o_.topo);
  if (!cxl) {
    log::Line(cxl.error().Long());
    return;
  }
  tiering::ShareCXLNodes(*cxl);
  std::vector<uint32_t> alive;
  for (uint32_t pid : targets.value_or(std::vector<uint32_t>{})) {
    const std::string dir = fmt::format("{}/{}", o_.proc_root, pid);
    struct stat st {};
    // ENOENT just means that the target has ended, so it is skipped silently; other errors are
    // logged.
    if (::stat(dir.c_str(), &st) != 0) {
      if (errno != ENOENT) log::Line(Error::Errno(errno, "stat " + dir).Long());
      continue;
    }
    // The process can still end between the stat above and this read, hence the second check for a
    // vanished one.
    auto text = fs::ReadFile(dir + "/stat");
    if (!text) {
      if (!proc::Vanished(text.error())) log::Line(text.error().Long());
      continue;
    }
    auto times = proc::ParseProcStat(*text);
    if (!times) {
      log::Line(times.error().Wrap("Failed to parse " + dir + "/stat").Long());
      continue;
    }
    const std::string label = std::to_string(pid);
    // Ticks become a double before the division, which keeps fractions: at 100 ticks per second,
    // 250 ticks would be 2.5 s.
    UTime.Set({label}, static_cast<double>(times->utime) / kClockTicksPerSecond);
    STime.Set({label}, static_cast<double>(times->stime) / kClockTicksPerSecond);
    // Reached only when the CPU times were read, so a process skipped above gets no memory samples
    // either.
    alive.push_back(pid);
  }
  // Called once after the loop so that many PIDs can share a numastat run. It blocks until all
  // splits are done, so the gauges are complete when handed over.
  SetMemUsage(alive, *cxl, DRAMUsage, CXLUsage, o_.mem);
  out(UTime);
  out(STime);
  out(DRAMUsage);
  out(CXLUsage);
}

PageMovementCollector::PageMovementCollector(ReportSources src)
    : PagesMovedTo("pages_moved_to_node_per_second", "Pages of a process moved to each NUMA node per second.",
                   {"pid", "node"}),
      TotalPagesMoved("total_moved_pages_per_second", "Total pages of a process moved per second.", {"pid"}),
      src_(std::move(src)) {}

std::vector<const GaugeVec*> PageMovementCollector::Describe() const { return {&PagesMovedTo, &TotalPagesMoved}; }

// If the movements cannot be fetched, neither gauge is handed over.
void PageMovementCollector::Collect(const metrics::Handover& out) {
  std::vector<PageMovement> moves;
  if (auto r = src_.moves(moves); !r) {
    log::Line(r.error().Long());
    return;
  }
  for (const auto& m : moves) {
    const std::string pid = std::to_string(m.PID);
    // The position in the list is the node label: {10, 0, 5} sets nodes 0, 1 and 2, zeros
    // included. Without a list, only the total below is set.
    if (m.PagesMovedTo) {
      for (size_t i = 0; i < m.PagesMovedTo->size(); i++) PagesMovedTo.Set({pid, std::to_string(i)}, (*m.PagesMovedTo)[i]);
    }
    TotalPagesMoved.Set({pid}, m.Total);
  }
  out(PagesMovedTo);
  out(TotalPagesMoved);
}

AccessCollector::AccessCollector(std::string procRoot, std::string sysRoot)
    : Signal("tiering_access_signal",
             "1 for what the tiering engine sees of accesses: reads_and_writes, reads_and_writes_on_slower_tier or "
             "writes (no sign of reads: kernel.numa_balancing is 0, or no node is a slower memory tier).",
             {"signal"}),
      proc_(std::move(procRoot)),
      sys_(std::move(sysRoot)) {}

std::vector<const GaugeVec*> AccessCollector::Describe() const { return {&Signal}; }

// The host is examined at each call, not at construction. Nothing here clears a label set earlier,
// so showing a single signal depends on a new collector for each scrape.
void AccessCollector::Collect(const metrics::Handover& out) {
  Signal.Set({engine::AccessSignalLabel(engine::HostMarks(proc_, sys_))}, 1);
  out(Signal);
}

std::unique_ptr<PageMovementCollector> NewProcessBandwidthCollector(ReportSources src) {
  return std::make_unique<PageMovementCollector>(std::move(src));
}

// The first registration that fails ends the setup, and the unique_ptr then frees the registry.
Result<std::unique_ptr<metrics::Registry>> NewRegistry(const CollectorOptions& o) {
  auto r = std::make_unique<metrics::Registry>();
  if (auto e = r->Register(std::make_unique<ProcessCollector>(o)); !e) return Fail(e.error());
  if (auto e = r->Register(NewProcessBandwidthCollector(o.reports)); !e) return Fail(e.error());
  if (auto e = r->Register(std::make_unique<AccessCollector>(o.proc_root, o.topo.sys_root)); !e) return Fail(e.error());
  return r;
}

Result<std::string> FormatMetrics(const CollectorOptions& o) {
  auto r = NewRegistry(o);
  if (!r) return Fail(r.error());
  return metrics::FormatMetrics(**r);
}

}  // namespace cord::tiering
