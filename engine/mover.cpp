// data_mover (latency mode) and decision_engine_bw (bandwidth mode): each round, for every
// tiering target, the tracker looks at its memory within its budget, the policy plans and the
// placement moves with move_pages; the pages really moved are appended to the page-movement CSV
// of the active mode.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <unistd.h>

#include "engine/config.h"
#include "engine/csv.h"
#include "engine/engine.h"
#include "engine/kernel/balancing.h"
#include "engine/kernel/cgroups.h"
#include "engine/kernel/nodes.h"
#include "engine/kernel/process.h"
#include "lib/log/log.h"
#include "engine/placement.h"
#include "engine/policy.h"
#include "engine/rounds.h"
#include "engine/tracker.h"

namespace cord::engine {

namespace {

// A region not touched in this many rounds counts as cold in latency mode; no target is planned
// before it has been watched this long, so that a new target, a restart or a mode switch does not
// move pages whose age is not known yet.
constexpr uint32_t kColdAge = 5;
// Rounds without any move before a process is only looked at every rest interval.
constexpr int kSettledRounds = 3;
// Rounds before a region the kernel would not move from is planned again.
constexpr uint64_t kHeldRounds = 60;
// A settled process that has had no page fault since it was last looked at has touched nothing
// marked and written nothing since, so its rest rounds skip the look. The kernel can still move its
// pages without a fault of the process (demotion on reclaim, memory going offline), so it is
// looked at least this often.
constexpr uint64_t kLookAtLeastMs = 120000;

struct Tracked {
  explicit Tracked(Target t, const TrackerOptions& o) : tracker(t, o) {}
  Tracker tracker;
  uint64_t nextMs = 0;
  uint64_t seen = 0;  // rounds looked at
  int quiet = 0;
  uint64_t faults = 0;   // the process's page faults just before it was last looked at
  uint64_t lookedMs = 0;
  uint32_t skipped = 0;  // rest rounds since then without a fault: every region aged that much more
  bool cold = false;     // no region younger than the cold age at the last look
  bool saidUnmarked = false;
};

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
  const std::string name = latencyMover ? "data_mover" : "decision_engine_bw";
  std::map<uint32_t, Tracked> tracked;
  LogOnce once, full, signal;
  std::optional<NumaBalancing> balancing;
  const uint64_t pageSize = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  RecentFrameNodes frames;
  TrackerOptions to;
  to.looksPerRound = o.looksPerRound;
  to.readsPerRound = o.readsPerRound;
  size_t rotate = 0;
  auto step = [&](const Round& r) {
    const Settings& s = r.settings;
    if (!balancing) balancing.emplace(o.numaBalancing != "off", "/proc/sys/kernel/numa_balancing", LibraryWriter(r.dir));
    if (s.Disabled() || s.LatencyMode() != latencyMover) {
      tracked.clear();
      return;
    }
    const std::vector<uint32_t> targets = Targets(s);
    balancing->Round(!targets.empty());
    if (targets.empty()) {
      tracked.clear();
      return;
    }
    // The nodes, the kernel's marks and whose bits the profiler clears are found once per round,
    // and only in a round that looks at a target: at rest most rounds look at none.
    NodeTiers tiers;
    MarkedPages marks;
    std::set<uint32_t> profiled;
    bool looked = false;
    auto lookAround = [&] {
      if (looked) return;
      looked = true;
      tiers = ReadTiers("/sys", CxlNodesFile(r.dir));
      PreferOwnMemoryOn(tiers.cxl);
      marks = MarksUnder(balancing->Mode().value_or(0));
      signal(fmt::format("Signs of access: {}", AccessSignal(marks)));
      // Whose soft-dirty bits: the profiler clears those of its working-set targets while it
      // runs; this mover clears the others' where writes are its only sign.
      if (InstanceRunning(r.dir, "memory_profiler")) {
        for (const auto& w : s.wss) {
          if (w.status == "alive") profiled.insert(w.pid);
        }
      }
    };
    // What the DRAM nodes can still take, read once per round and only when a target is planned
    // (at rest most rounds plan nothing).
    std::optional<std::vector<size_t>> room;
    size_t budget = o.moveMibPerSecond * 1024 * 1024 / pageSize * static_cast<uint64_t>(o.intervalMs) / 1000;
    std::string rows;
    std::set<uint32_t> seen(targets.begin(), targets.end());
    // The budget is shared: each target due this round may use an equal part of what is left,
    // and the order turns every round so that no target always comes last.
    std::vector<uint32_t> order = targets;
    std::rotate(order.begin(), order.begin() + static_cast<long>(rotate++ % order.size()), order.end());
    size_t due = order.size();
    for (uint32_t pid : order) {
      const size_t share = budget / std::max<size_t>(due, 1);
      due--;
      auto look = Look(pid);
      if (!look) {
        if (tracked.erase(pid)) log::Printf("Tiering target {} has ended", pid);
        continue;
      }
      auto it = tracked.find(pid);
      if (it == tracked.end() || it->second.tracker.target().start != look->start) {
        tracked.erase(pid);
        it = tracked.try_emplace(pid, Target{pid, look->start}, to).first;
      }
      Tracked& tr = it->second;
      // Half an interval of slack: round starts fall on whole intervals, a few milliseconds late.
      if (!r.changed && r.startMs + o.intervalMs / 2 < tr.nextMs) continue;
      // Nothing touched, nothing new: the last plan stands (ages all grow alike, and in latency
      // mode every region was cold already).
      if (!r.changed && tr.quiet >= kSettledRounds && tr.seen > kColdAge && look->faults == tr.faults &&
          r.startMs - tr.lookedMs < kLookAtLeastMs && (!latencyMover || tr.cold)) {
        tr.skipped++;
        Settle(tr, r.startMs, o);
        continue;
      }
      tr.faults = look->faults;
      tr.lookedMs = r.startMs;
      lookAround();
      for (auto& g : tr.tracker.regions()) g.age = static_cast<uint16_t>(std::min<uint32_t>(kMaxAge, g.age + tr.skipped));
      tr.skipped = 0;
      Tracker::Signals signs;
      signs.marks = marks;
      if (marks.Any() && tr.tracker.Unmarked() && !tr.saidUnmarked) {
        tr.saidUnmarked = true;
        log::Printf("Tiering target {}: the kernel's NUMA scanner leaves its memory unmarked (a memory policy of its "
                    "own, such as numactl --membind or --localalloc, keeps it out): its writes alone tell its hot pages",
                    pid);
      }
      if (!marks.all || tr.tracker.Unmarked()) {
        signs.written = true;
        signs.clear = !profiled.count(pid);
      }
      if (auto done = tr.tracker.Round(frames.At(r.startMs), tiers, signs); !done) {
        if (!Same(tr.tracker.target())) {
          log::Printf("Tiering target {} has ended", pid);
          tracked.erase(it);
        } else {
          once(done.error().Short());
        }
        continue;
      }
      tr.seen++;
      // Not before its regions have been watched for the cold age. Regions not read yet count no
      // pages, so the share is met over the part read so far: a large process is placed as its
      // first pass of reads goes on, not only once it has ended.
      if (tr.seen <= kColdAge) continue;
      const auto& regions = tr.tracker.regions();
      std::optional<double> want = latencyMover ? LatencyShare(regions, kColdAge) : s.targetDram;
      // No warm region left: further rest rounds without touches change nothing.
      tr.cold = latencyMover && *want == 0.0;
      std::vector<PlannedMove> plan;
      if (want && !tiers.cxl.empty()) {
        PlanOptions po;
        po.dramShare = *want;
        po.budget = share;
        po.round = r.number;
        po.dramHome = Home(tr.tracker.NodeTotals(), tiers.dram);
        po.cxlHome = Home(tr.tracker.NodeTotals(), tiers.cxl);
        // Down to the mark the kernel's reclaim restores: the promotion mark while its own tiering
        // (mode 2) is on, else the high watermark.
        if (!room) room = NodeRoom("/proc/zoneinfo", balancing->Mode().value_or(0) & 2);
        po.dramRoom = *room;
        uint64_t resident = 0, onDram = 0;
        for (const auto& g : regions) {
          resident += g.Resident();
          onDram += g.dram;
        }
        po.tolerance = std::max<size_t>(1, resident / 200);
        plan = Plan(regions, {tiers.dram, tiers.cxl}, po);
        const bool noRoom = !po.dramRoom.empty() && std::all_of(tiers.dram.begin(), tiers.dram.end(), [&](int n) {
          return size_t(n) >= po.dramRoom.size() || po.dramRoom[size_t(n)] <= po.tolerance;
        });
        if (noRoom && onDram + po.tolerance < static_cast<uint64_t>(*want * double(resident))) {
          full("The DRAM nodes have no room for more pages (their free memory is down to the watermark that the "
               "kernel's reclaim keeps): tiering targets stay below their DRAM share until memory there is freed");
        }
      }
      if (plan.empty()) {
        Settle(tr, r.startMs, o);
        continue;
      }
      const Placed placed = Place(tr.tracker, plan, tiers, frames.At(r.startMs), r.number, kHeldRounds);
      for (int n : tiers.dram) {
        if (room && size_t(n) < room->size() && size_t(n) < placed.toNode.size()) {
          (*room)[size_t(n)] -= std::min((*room)[size_t(n)], placed.toNode[size_t(n)]);
        }
      }
      if (!placed.error.empty()) once(placed.error);
      // A round that moved little of its plan (a full node) counts as settled.
      if (placed.total * 10 < placed.planned) {
        Settle(tr, r.startMs, o);
      } else {
        tr.quiet = 0;
        tr.nextMs = 0;
      }
      budget -= std::min<size_t>(budget, placed.planned);
      if (placed.total > 0) {
        rows += fmt::format("{},{}", WallMs(), pid);
        for (int n = 0; n < tiers.count; n++) rows += fmt::format(",{}", n < int(placed.toNode.size()) ? placed.toNode[n] : 0);
        rows += fmt::format(",{}\n", placed.total);
      }
      if (placed.gone) {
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
        if (auto w = csv.Append(header, rows); !w) once(w.error().Short());
      }
    }
  };
  return RunRounds(name, o, step, [&] {
    if (balancing) balancing->Restore();
  });
}

}  // namespace cord::engine
