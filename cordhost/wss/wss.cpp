/*
 * Puts process trees under working-set profiling and turns the profiler's reports into Prometheus
 * gauges. EnableWSSProcessTree writes targets through CordtierSet; the collector later reads
 * records from the configured report source, combines them with the host's CXL nodes and hands
 * over its gauges. FormatWSSMetrics ties the reading side together through a registry of its own.
 */
#include "cordhost/wss/wss.h"

#include "lib/log/log.h"
#include "lib/metrics/format.h"
#include "cordhost/tiering/bridge.h"
#include "cordhost/topology/topology.h"

namespace cord::wss {

using metrics::GaugeVec;

Result<tiering::PIDList> EnableWSSProcessTree(uint32_t pid, uint64_t duration_ms) {
  auto pids = tiering::findProcessDescendants(pid);
  // Stays null for an unknown PID. The null is still written below, and the caller gets an empty
  // PIDList, not an error.
  json::Value targets = nullptr;
  if (!pids.empty()) {
    targets = json::Value::array();
    for (uint32_t p : pids) targets.push_back({{"duration", duration_ms}, {"pid", p}});
  }
  if (auto r = tiering::CordtierSet("add_wss_targets", targets); !r) return Fail(r.error());
  if (pids.empty()) return tiering::PIDList{};
  return tiering::PIDList{std::move(pids)};
}

ProcessWSSCollector::ProcessWSSCollector(tiering::CollectorOptions o)
    : RSS("rss_bytes", "Resident memory size of a process in bytes.", {"pid"}),
      VSZ("vsz_bytes", "Virtual memory size of a process in bytes.", {"pid"}),
      WSS("wss_bytes", "Working set size of a process in bytes, partitioned by numa node.", {"pid", "node"}),
      WSSTotal("wss_total_bytes", "Total working set size of a process in bytes.", {"pid"}),
      DRAMUsage("process_dram_usage_bytes", "DRAM usage of a process in bytes.", {"pid"}),
      CXLUsage("process_cxl_usage_bytes", "CXL usage of a process in bytes.", {"pid"}),
      o_(std::move(o)) {}

std::vector<const GaugeVec*> ProcessWSSCollector::Describe() const {
  return {&RSS, &VSZ, &WSS, &WSSTotal, &DRAMUsage, &CXLUsage};
}

void ProcessWSSCollector::Collect(const metrics::Handover& out) {
  std::vector<tiering::WSSMetrics> records;
  // Both sources are read before any gauge is set, so a failure of either is logged and this
  // scrape carries none of these metrics, not half of them.
  if (auto r = o_.reports.wss(records); !r) {
    log::Line(r.error().Long());
    return;
  }
  auto cxl = topology::GetCXLNumaSet(o_.topo);
  if (!cxl) {
    log::Line(cxl.error().Long());
    return;
  }
  tiering::ShareCXLNodes(*cxl);
  std::vector<uint32_t> pids;
  for (const auto& m : records) {
    const std::string pid = std::to_string(m.PID);
    RSS.Set({pid}, static_cast<double>(m.RSS));
    VSZ.Set({pid}, static_cast<double>(m.VSZ));
    WSSTotal.Set({pid}, static_cast<double>(m.WSSTotal));
    if (m.WSS) {
      // The position in the list is the node number: {5, 6, 7} becomes nodes 0, 1 and 2. A record
      // without a list still has its totals.
      for (size_t i = 0; i < m.WSS->size(); i++) WSS.Set({pid, std::to_string(i)}, static_cast<double>((*m.WSS)[i]));
    }
    pids.push_back(m.PID);
  }
  // Needs the PIDs gathered above and the CXL set to split each process's memory between DRAM and
  // CXL.
  tiering::SetMemUsage(pids, *cxl, DRAMUsage, CXLUsage, o_.mem);
  for (const GaugeVec* g : Describe()) out(*g);
}

Result<std::unique_ptr<metrics::Registry>> NewWSSRegistry(const tiering::CollectorOptions& o) {
  // Collect doesn't clear its gauges, so a reused registry could go on showing processes that have
  // ended.
  auto r = std::make_unique<metrics::Registry>();
  if (auto e = r->Register(std::make_unique<ProcessWSSCollector>(o)); !e) return Fail(e.error());
  return r;
}

Result<std::string> FormatWSSMetrics(const tiering::CollectorOptions& o) {
  auto r = NewWSSRegistry(o);
  if (!r) return Fail(r.error());
  return metrics::FormatMetrics(**r);
}

}  // namespace cord::wss
