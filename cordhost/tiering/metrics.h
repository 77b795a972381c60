// Per-process metrics of the tiered processes for GET /v1/tiering/metrics; a new registry per scrape.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "lib/error/error.h"
#include "lib/metrics/registry.h"
#include "cordhost/tiering/bridge.h"
#include "cordhost/tiering/memusage.h"
#include "cordhost/topology/options.h"

namespace cord::tiering {

// Where the collectors look; tests move every root and tool.
struct CollectorOptions {
  std::string proc_root = "/proc";
  topology::Options topo;
  MemUsageOptions mem;
  ReportSources reports;
};

// Sets the DRAM and CXL gauges of each PID from numastat through a SplitPool, NaN for a PID whose
// split fails; returns when every split is done.
void SetMemUsage(const std::vector<uint32_t>& pids, const std::set<uint32_t>& cxl, metrics::GaugeVec& dram,
                 metrics::GaugeVec& cxlUsage, const MemUsageOptions& o);

class ProcessCollector : public metrics::Collector {
 public:
  explicit ProcessCollector(CollectorOptions o = {});
  std::vector<const metrics::GaugeVec*> Describe() const override;
  void Collect(const metrics::Handover& out) override;

  metrics::GaugeVec UTime, STime, DRAMUsage, CXLUsage;

 private:
  CollectorOptions o_;
};

class PageMovementCollector : public metrics::Collector {
 public:
  explicit PageMovementCollector(ReportSources src = {});
  std::vector<const metrics::GaugeVec*> Describe() const override;
  void Collect(const metrics::Handover& out) override;

  metrics::GaugeVec PagesMovedTo, TotalPagesMoved;

 private:
  ReportSources src_;
};
// What the engine can see of the host's accesses: tiering_access_signal{signal} is 1 for one of
// "reads_and_writes" (the kernel's NUMA hinting marks every page), "reads_and_writes_on_slower_tier"
// (marks on the slower memory tier only) and "writes" (soft-dirty bits alone: no sign of reads).
class AccessCollector : public metrics::Collector {
 public:
  explicit AccessCollector(std::string procRoot = "/proc", std::string sysRoot = "/sys");
  std::vector<const metrics::GaugeVec*> Describe() const override;
  void Collect(const metrics::Handover& out) override;

  metrics::GaugeVec Signal;

 private:
  std::string proc_, sys_;
};

std::unique_ptr<PageMovementCollector> NewProcessBandwidthCollector(ReportSources src = {});

Result<std::unique_ptr<metrics::Registry>> NewRegistry(const CollectorOptions& o = {});
// The exposition text of a fresh tiering registry.
Result<std::string> FormatMetrics(const CollectorOptions& o = {});

}  // namespace cord::tiering
