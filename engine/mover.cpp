// data_mover (latency mode) and decision_engine_bw (bandwidth mode): each round, for every
// tiering target, sample its resident pages, plan with the policy and move with move_pages;
// the pages really moved are appended to the page-movement CSV of the active mode.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <unistd.h>

#include "config.h"
#include "csv.h"
#include "engine.h"
#include "log/log.h"
#include "pages.h"
#include "policy.h"

namespace cord::engine {

namespace {

// A page not written in this many rounds counts as cold in latency mode.
constexpr uint32_t kColdAge = 5;
// Rounds without any move before a process is only looked at every rest interval.
constexpr int kSettledRounds = 3;

struct Tracked {
  Target t;
  std::vector<std::pair<uint64_t, uint32_t>> ages;  // by address
  std::vector<uint64_t> moved;  // pages this mover moved in its last round, by address
  uint64_t nextMs = 0;
  int quiet = 0;
};

// Ages carried over from the last sample: written pages start again at 0. The kernel marks a
// page it migrates as written, so a page this mover moved keeps its age: otherwise every moved
// cold page would look hot and come straight back.
std::vector<PageSample> Age(Tracked& tr, const std::vector<ResidentPage>& pages) {
  std::vector<PageSample> out;
  out.reserve(pages.size());
  std::vector<std::pair<uint64_t, uint32_t>> next;
  next.reserve(pages.size());
  size_t j = 0, k = 0;
  for (const auto& p : pages) {
    while (j < tr.ages.size() && tr.ages[j].first < p.addr) j++;
    while (k < tr.moved.size() && tr.moved[k] < p.addr) k++;
    const bool known = j < tr.ages.size() && tr.ages[j].first == p.addr;
    const bool moved = k < tr.moved.size() && tr.moved[k] == p.addr;
    uint32_t age = 0;
    if (!p.written || (moved && known)) age = known ? tr.ages[j].second + 1 : 1;
    age = std::min<uint32_t>(age, 1u << 20);
    next.emplace_back(p.addr, age);
    out.push_back({p.addr, p.node, age});
  }
  tr.ages = std::move(next);
  tr.moved.clear();
  return out;
}

// One more round without a move; a process settled for a few rounds is looked at less often.
void Settle(Tracked& tr, uint64_t now, const Options& o) {
  tr.quiet++;
  tr.nextMs = now + (tr.quiet >= kSettledRounds ? o.restIntervalMs : 0);
}

std::vector<uint32_t> Targets(const Settings& s) {
  std::set<uint32_t> pids(s.targets.begin(), s.targets.end());
  if (s.autoEnabled) {
    for (const auto& cg : s.cgroups) {
      for (uint32_t pid : CgroupProcesses(cg)) {
        auto sizes = Sizes(pid);
        if (sizes && sizes->first >= s.autoThresholdMb * 1024 * 1024) pids.insert(pid);
      }
    }
  }
  pids.erase(static_cast<uint32_t>(::getpid()));
  return {pids.begin(), pids.end()};
}

}  // namespace

int RunMover(bool latencyMover, const Options& o) {
  const char* name = latencyMover ? "data_mover" : "decision_engine_bw";
  ConfigWatcher watcher(o.configDir);
  std::map<uint32_t, Tracked> tracked;
  LogOnce once;
  const uint64_t pageSize = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  log::Printf("{} started; configuration in {}", name, watcher.dir());
  Settings s;  // read again only when the document changes
  for (uint64_t round = 0; NextRound(round, o); round++) {
    const uint64_t roundStart = NowMs();
    const bool changed = watcher.Poll();
    if (!watcher.has()) {
      Pause(o.intervalMs);
      continue;
    }
    if (changed) s = Interpret(watcher.doc());
    if (s.Disabled() || s.LatencyMode() != latencyMover) {
      tracked.clear();
      Pause(o.intervalMs);
      continue;
    }
    const NodeTiers tiers = ReadTiers();
    std::set<uint32_t> profiled;  // the profiler clears these processes' bits on its own rounds
    for (const auto& w : s.wss) {
      if (w.status == "alive") profiled.insert(w.pid);
    }
    size_t budget = o.moveMibPerSecond * 1024 * 1024 / pageSize * static_cast<uint64_t>(o.intervalMs) / 1000;
    std::string rows;
    std::set<uint32_t> seen;
    for (uint32_t pid : Targets(s)) {
      seen.insert(pid);
      auto start = StartTime(pid);
      if (!start) {
        if (tracked.erase(pid)) log::Printf("Tiering target {} has ended", pid);
        continue;
      }
      auto it = tracked.find(pid);
      if (it == tracked.end() || it->second.t.start != *start) {
        Tracked fresh;
        fresh.t = Target{pid, *start};
        it = tracked.insert_or_assign(pid, std::move(fresh)).first;
      }
      Tracked& tr = it->second;
      if (!changed && roundStart < tr.nextMs) continue;
      auto pages = Resident(tr.t);
      if (!pages) {
        if (!Same(tr.t)) {
          log::Printf("Tiering target {} has ended", pid);
          tracked.erase(it);
        } else {
          once(pages.error().Short());
        }
        continue;
      }
      if (!profiled.count(pid)) {
        if (auto r = ClearWritten(tr.t); !r && Same(tr.t)) once(r.error().Short());
      }
      const auto samples = Age(tr, *pages);
      std::optional<double> share = latencyMover ? LatencyShare(samples, {tiers.dram, tiers.cxl}, kColdAge) : s.targetDram;
      std::vector<PageMove> plan;
      if (share && !tiers.cxl.empty()) {
        PlanOptions po;
        po.dramShare = *share;
        po.budget = budget;
        po.tolerance = std::max<size_t>(1, samples.size() / 200);
        plan = Plan(samples, {tiers.dram, tiers.cxl}, po);
      }
      if (plan.empty()) {
        Settle(tr, roundStart, o);
        continue;
      }
      std::vector<std::pair<uint64_t, int>> moves;
      moves.reserve(plan.size());
      for (const auto& m : plan) moves.emplace_back(m.addr, m.node);
      const Moved moved = Move(tr.t, moves, tiers.count);
      tr.moved.reserve(plan.size());
      for (const auto& m : plan) tr.moved.push_back(m.addr);
      std::sort(tr.moved.begin(), tr.moved.end());
      if (!moved.error.empty()) once(moved.error);
      // Moves that mostly fail (a full node) count as settled, so a plan the kernel refuses
      // is not tried again every round.
      if (moved.total * 10 < plan.size()) {
        Settle(tr, roundStart, o);
      } else {
        tr.quiet = 0;
        tr.nextMs = 0;
      }
      budget -= std::min(budget, plan.size());
      if (moved.total > 0) {
        rows += fmt::format("{},{}", NowMs(), pid);
        for (int n = 0; n < tiers.count; n++) rows += fmt::format(",{}", n < int(moved.toNode.size()) ? moved.toNode[n] : 0);
        rows += fmt::format(",{}\n", moved.total);
      }
      if (moved.gone) {
        log::Printf("Tiering target {} has ended", pid);
        tracked.erase(pid);
      }
    }
    std::erase_if(tracked, [&](const auto& e) { return !seen.count(e.first); });
    if (!rows.empty()) {
      if (s.MoverDir().empty()) {
        once(fmt::format("No page-movement directory for the {} mode in the configuration", latencyMover ? "latency" : "bandwidth"));
      } else {
        std::string header = "timestamp_ms,pid";
        for (int n = 0; n < tiers.count; n++) header += fmt::format(",pages_moved_to_n{}", n);
        header += ",total";
        CsvFile csv(s.MoverDir(), "pages.csv", o.csvMaxMib << 20);
        if (auto r = csv.Append(header, rows); !r) once(r.error().Short());
      }
    }
    FinishRound(roundStart, o);
  }
  log::Printf("{} stopped", name);
  return 0;
}

}  // namespace cord::engine
