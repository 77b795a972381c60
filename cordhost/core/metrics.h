// Host CPU and memory metrics for GET /v1/core/metrics, from one registry that lives as long
// as the agent.
#pragma once

#include <memory>
#include <string>

#include "lib/error/error.h"
#include "lib/metrics/registry.h"
#include "cordhost/tiering/metrics.h"
#include "cordhost/topology/options.h"

namespace cord::core {

class CPUCollector : public metrics::Collector {
 public:
  CPUCollector(std::string proc_root = "/proc", std::string sys_root = "/sys");
  std::vector<const metrics::GaugeVec*> Describe() const override;
  void Collect(const metrics::Handover& out) override;

  metrics::GaugeVec CPUTimeAvg, CPUTime, CpuinfoCurFreq, CpuinfoMinFreq, CpuinfoMaxFreq, ScalingCurFreq,
      ScalingMinFreq, ScalingMaxFreq;

 private:
  std::string proc_, sys_;
};

class MemoryCollector : public metrics::Collector {
 public:
  explicit MemoryCollector(tiering::CollectorOptions o = {});
  std::vector<const metrics::GaugeVec*> Describe() const override;
  void Collect(const metrics::Handover& out) override;

  metrics::GaugeVec MemoryUsage, MemoryUsageTotal, DRAMReadTP, DRAMWriteTP, CXLReadTP, CXLWriteSystemTP, DRAMTP,
      CXLTP, CacheTP;

 private:
  tiering::CollectorOptions o_;
};

// The registry with CPUCollector and MemoryCollector.
Result<std::unique_ptr<metrics::Registry>> NewRegistry(const tiering::CollectorOptions& o = {});

// Builds the agent's system registry once; every later call gives the same result.
Result<void> InitSystemRegistry();
// The registry built at start (built on first use if start did not).
Result<const metrics::Registry*> SystemRegistry();

}  // namespace cord::core
