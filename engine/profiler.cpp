// memory_profiler: the working-set size of every WSS target, one row per round: the pages
// written during the round (soft-dirty bits, cleared at its start) per NUMA node. A target whose
// duration has passed, or whose process has ended, is ended through the control library, which
// moves it to the history. System throughput is written only from counters the host has.
#include <fmt/format.h>

#include <algorithm>

#include <dirent.h>
#include <unistd.h>

#include <map>
#include <nlohmann/json.hpp>

#include "engine/config.h"
#include "cordtier/include/cordtier_cfg.h"
#include "engine/csv.h"
#include "engine/engine.h"
#include "lib/log/log.h"
#include "engine/kernel/nodes.h"
#include "engine/kernel/process.h"
#include "engine/rounds.h"
#include "engine/wss.h"

namespace cord::engine {

namespace {

// Memory-controller or CXL counters that perf exposes (Intel and AMD uncore, CXL PMUs).
std::vector<std::string> ThroughputCounters() {
  std::vector<std::string> found;
  if (DIR* d = ::opendir("/sys/bus/event_source/devices")) {
    while (dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      if (n.rfind("uncore_imc", 0) == 0 || n.rfind("amd_df", 0) == 0 || n.rfind("cxl_pmu", 0) == 0) found.push_back(n);
    }
    ::closedir(d);
  }
  return found;
}

void End(const std::string& configDir, const std::vector<std::pair<uint32_t, std::string>>& ended) {
  if (ended.empty()) return;
  nlohmann::json req = nlohmann::json::array();
  for (const auto& [pid, status] : ended) req.push_back({{"pid", pid}, {"status", status}});
  cordtier_set_config_dir(configDir.c_str());
  if (cordtier_set("wss_status", req.dump().c_str()) < 0) {
    log::Printf("Failed to end WSS targets {}: {}", req.dump(), cordtier_errormsg());
  }
}

}  // namespace

int RunProfiler(const Options& o) {
  struct Watched {
    Target t;
    std::vector<Range> mappings;
  };
  std::map<uint32_t, Watched> tracked;  // targets whose bits this profiler has cleared
  LogOnce once;
  RecentFrameNodes frames;
  if (auto c = ThroughputCounters(); c.empty()) {
    log::Line("No memory-controller or CXL counters on this host: no throughput telemetry is written");
  } else {
    log::Printf("Counters {} found; this profiler does not read them yet: no throughput telemetry is written",
                fmt::join(c, ", "));
  }
  auto step = [&](const Round& r) {
    const Settings& s = r.settings;
    // The nodes only in a round that has a target to read.
    NodeTiers tiers;
    if (std::any_of(s.wss.begin(), s.wss.end(), [](const auto& w) { return w.status == "alive"; })) {
      tiers = ReadTiers("/sys", CxlNodesFile(r.dir));
      PreferOwnMemoryOn(tiers.cxl);
    }
    std::vector<std::pair<uint32_t, std::string>> ended;
    std::map<uint32_t, Watched> next;
    std::string rows;
    const int nodes = std::max(tiers.count, 1);
    for (const auto& w : s.wss) {
      if (w.status != "alive") continue;
      if (w.durationMs > 0 && WallMs() >= w.startMs + w.durationMs) {
        ended.emplace_back(w.pid, "completed");
        continue;
      }
      auto start = StartTime(w.pid);
      if (!start) {
        log::Printf("WSS target {} has ended", w.pid);
        ended.emplace_back(w.pid, "exited");
        continue;
      }
      const Target t{w.pid, *start};
      auto it = tracked.find(w.pid);
      const bool primed = it != tracked.end() && it->second.t.start == t.start;
      // Read and cleared together: a new period starts right after the read. The first round of
      // a target only starts one.
      auto written = ReadWritten(t, frames.At(r.startMs), true, primed ? it->second.mappings : std::vector<Range>{}, nodes);
      if (!written) {
        if (Same(t)) once(written.error().Short());
        continue;
      }
      auto sizes = Sizes(w.pid);
      if (primed && sizes) {
        const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
        rows += fmt::format("{},{},{},{}", WallMs(), w.pid, sizes->first, sizes->second);
        for (uint64_t pages : written->pagesOnNode) rows += fmt::format(",{}", pages * page);
        rows += fmt::format(",{}\n", written->pages * page);
      }
      next[w.pid] = Watched{t, std::move(written->mappings)};
    }
    tracked = std::move(next);
    if (!rows.empty()) {
      if (s.wssDir.empty()) {
        once("No WSS directory in the configuration");
      } else {
        std::string header = "timestamp_ms,pid,rss_bytes,vsz_bytes";
        for (int n = 0; n < nodes; n++) header += fmt::format(",wss_n{}_bytes", n);
        header += ",wss_total_bytes";
        CsvFile csv(s.wssDir, "wss.csv", o.csvMaxMib << 20);
        if (auto a = csv.Append(header, rows); !a) once(a.error().Short());
      }
    }
    End(r.dir, ended);
  };
  // Half a round after the movers: a mover that reads the soft-dirty bits this program clears
  // sees the writes of half a round, not of the few milliseconds since a clear that happened to
  // come just before its look.
  return RunRounds("memory_profiler", o, step, {}, o.intervalMs / 2);
}

}  // namespace cord::engine
