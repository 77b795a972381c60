// Working-set-size profiling: putting process trees under it and the per-process WSS metrics
// for GET /v1/wss/metrics (a new registry per scrape).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "lib/error/error.h"
#include "lib/metrics/registry.h"
#include "cordhost/tiering/bridge.h"
#include "cordhost/tiering/metrics.h"

namespace cord::wss {

// Writes one {"duration","pid"} target per PID of the tree under "add_wss_targets".
Result<tiering::PIDList> EnableWSSProcessTree(uint32_t pid, uint64_t duration_ms);

class ProcessWSSCollector : public metrics::Collector {
 public:
  explicit ProcessWSSCollector(tiering::CollectorOptions o = {});
  std::vector<const metrics::GaugeVec*> Describe() const override;
  void Collect(const metrics::Handover& out) override;

  metrics::GaugeVec RSS, VSZ, WSS, WSSTotal, DRAMUsage, CXLUsage;

 private:
  tiering::CollectorOptions o_;
};

Result<std::unique_ptr<metrics::Registry>> NewWSSRegistry(const tiering::CollectorOptions& o = {});
Result<std::string> FormatWSSMetrics(const tiering::CollectorOptions& o = {});

}  // namespace cord::wss
