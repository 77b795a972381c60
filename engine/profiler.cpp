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

#include "config.h"
#include "cordtier_cfg.h"
#include "csv.h"
#include "engine.h"
#include "log/log.h"
#include "pages.h"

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
  ConfigWatcher watcher(o.configDir);
  if (!TakeInstanceLock(watcher.dir(), "memory_profiler")) {
    log::Printf("Error: another memory_profiler runs on {}", watcher.dir());
    return 1;
  }
  struct Watched {
    Target t;
    std::vector<Range> ranges;
  };
  std::map<uint32_t, Watched> tracked;  // targets whose bits this profiler has cleared
  LogOnce once;
  RecentFrameNodes frames;
  log::Printf("memory_profiler started; configuration in {}", watcher.dir());
  if (auto c = ThroughputCounters(); c.empty()) {
    log::Line("No memory-controller or CXL counters on this host: no throughput telemetry is written");
  } else {
    log::Printf("Counters {} found; this profiler does not read them yet: no throughput telemetry is written",
                fmt::join(c, ", "));
  }
  Settings s;  // read again only when the document changes
  for (uint64_t round = 0; NextRound(round, o); round++) {
    const uint64_t roundStart = NowMs();
    const bool changed = watcher.Poll();
    if (!watcher.has()) {
      Pause(o.intervalMs);
      continue;
    }
    if (changed) s = Interpret(watcher.doc());
    // The nodes only in a round that has a target to read.
    NodeTiers tiers;
    if (std::any_of(s.wss.begin(), s.wss.end(), [](const auto& w) { return w.status == "alive"; })) {
      tiers = ReadTiers("/sys", CxlNodesFile(watcher.dir()));
      PreferOwnMemoryOn(tiers.cxl);
    }
    std::vector<std::pair<uint32_t, std::string>> ended;
    std::map<uint32_t, Watched> next;
    std::string rows;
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
      auto sampled = Sample(t, frames.At(roundStart), true, primed ? it->second.ranges : std::vector<Range>{});
      if (!sampled) {
        if (Same(t)) once(sampled.error().Short());
        continue;
      }
      auto sizes = Sizes(w.pid);
      if (primed && sizes) {
        std::vector<uint64_t> wss(static_cast<size_t>(std::max(tiers.count, 1)), 0);
        uint64_t total = 0;
        const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
        for (const auto& p : sampled->pages) {
          if (!p.written || p.unknown) continue;
          // A huge page has one soft-dirty bit for its 512 pages and is written as one: all of
          // it counts.
          const uint64_t bytes = page * p.pages;
          if (p.node >= 0 && size_t(p.node) < wss.size()) wss[p.node] += bytes;
          total += bytes;
        }
        rows += fmt::format("{},{},{},{}", WallMs(), w.pid, sizes->first, sizes->second);
        for (uint64_t b : wss) rows += fmt::format(",{}", b);
        rows += fmt::format(",{}\n", total);
      }
      next[w.pid] = Watched{t, std::move(sampled->ranges)};
    }
    tracked = std::move(next);
    if (!rows.empty()) {
      if (s.wssDir.empty()) {
        once("No WSS directory in the configuration");
      } else {
        std::string header = "timestamp_ms,pid,rss_bytes,vsz_bytes";
        for (int n = 0; n < std::max(tiers.count, 1); n++) header += fmt::format(",wss_n{}_bytes", n);
        header += ",wss_total_bytes";
        CsvFile csv(s.wssDir, "wss.csv", o.csvMaxMib << 20);
        if (auto r = csv.Append(header, rows); !r) once(r.error().Short());
      }
    }
    End(watcher.dir(), ended);
    FinishRound(roundStart, o);
  }
  log::Line("memory_profiler stopped");
  return 0;
}

}  // namespace cord::engine
