// data_mover (latency mode) and decision_engine_bw (bandwidth mode): each round, for every
// tiering target, sample its resident pages from the page tables, plan with the policy and move
// with move_pages; the pages really moved are appended to the page-movement CSV of the active mode.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>
#include <unistd.h>

#include "config.h"
#include "csv.h"
#include "engine.h"
#include "log/log.h"
#include "pages.h"
#include "policy.h"

namespace cord::engine {

namespace {

// A page not written in this many rounds counts as cold in latency mode; no target is planned
// before its pages have been watched this long, so that a new target, a restart or a mode switch
// does not move pages whose age is not known yet.
constexpr uint32_t kColdAge = 5;
// Rounds without any move before a process is only looked at every rest interval.
constexpr int kSettledRounds = 3;
// Rounds before a page the kernel would not move is planned again.
constexpr uint64_t kHeldRounds = 60;
// A settled process that has had no page fault since its page tables were read has written
// nothing since, so its rest rounds skip the read. The kernel can still move its pages without
// a fault of the process (demotion on reclaim, memory going offline), so they are read at least
// this often: a read of 16 GiB costs about a second of CPU.
constexpr uint64_t kReadAtLeastMs = 120000;

struct Tracked {
  Target t;
  std::vector<uint64_t> ages;                       // AgeEntry of each page, by address
  std::vector<uint64_t> moved;                      // pages this mover moved in its last round, by address
  std::vector<Range> ranges;                        // mappings at the last sample
  std::map<uint64_t, std::pair<int, uint64_t>> held;  // address -> node it was refused for, round
  uint64_t nextMs = 0;
  uint64_t seen = 0;  // samples taken
  int quiet = 0;
  uint64_t faults = 0;   // the process's page faults just before its page tables were last read
  uint64_t readMs = 0;   // when they were
  uint32_t skipped = 0;  // rest rounds since then without a fault: every page aged that much more
  bool cold = false;     // no page younger than the cold age at the last read
};

// A page's age as carried from round to round, in one word (one per resident page): its address
// over 4096 above, its age in the low 16 bits. Order follows the address.
uint64_t PageKey(uint64_t addr) { return addr >> 12; }
uint64_t AgeEntry(uint64_t addr, uint16_t age) { return PageKey(addr) << 16 | age; }
uint64_t AgeKey(uint64_t entry) { return entry >> 16; }

// Ages carried over from the last sample: written pages start again at 0. The kernel marks a
// page it migrates as written, so a page this mover moved keeps its age: otherwise every moved
// cold page would look hot and come straight back. A page in a mapping that is new or changed
// reads as written whatever happened to it, so it keeps the age it had.
void Age(Tracked& tr, std::vector<PageSample>& pages, uint64_t round) {
  std::vector<uint64_t> next;
  next.reserve(pages.size());
  size_t j = 0, k = 0;
  for (auto& p : pages) {
    const uint64_t key = PageKey(p.addr);
    while (j < tr.ages.size() && AgeKey(tr.ages[j]) < key) j++;
    while (k < tr.moved.size() && tr.moved[k] < p.addr) k++;
    const bool known = j < tr.ages.size() && AgeKey(tr.ages[j]) == key;
    const bool moved = k < tr.moved.size() && tr.moved[k] == p.addr;
    const uint64_t had = known ? tr.ages[j] & 0xffff : 0;
    uint64_t age = 0;
    if (p.unknown) age = had;
    else if (!p.written || (moved && known)) age = known ? had + 1 + tr.skipped : 1;
    p.age = static_cast<uint16_t>(std::min<uint64_t>(age, kMaxAge));
    next.push_back(AgeEntry(p.addr, p.age));
    p.held = false;
    if (auto h = tr.held.find(p.addr); h != tr.held.end()) {
      if (round - h->second.second < kHeldRounds && h->second.first >= 0) {
        // Counted as if it had gone where it was sent, so that no other page goes in its place.
        p.node = static_cast<int16_t>(h->second.first);
        p.held = true;
      } else {
        tr.held.erase(h);
      }
    }
  }
  tr.ages = std::move(next);
  tr.moved.clear();
  tr.skipped = 0;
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
  if (!TakeInstanceLock(watcher.dir(), name)) {
    log::Printf("Error: another {} runs on {}", name, watcher.dir());
    return 1;
  }
  std::map<uint32_t, Tracked> tracked;
  LogOnce once, full;
  NumaBalancing balancing(o.numaBalancing == "keep");
  const uint64_t pageSize = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  log::Printf("{} started; configuration in {}", name, watcher.dir());
  Settings s;  // read again only when the document changes
  RecentFrameNodes frames;
  size_t rotate = 0;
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
    const std::vector<uint32_t> targets = Targets(s);
    balancing.Round(!targets.empty());
    if (targets.empty()) {
      tracked.clear();
      FinishRound(roundStart, o);
      continue;
    }
    // The nodes and whose bits the profiler clears are read once per round, and only in a round
    // that reads a target's pages (as are the frames' nodes): at rest most rounds read none.
    NodeTiers tiers;
    std::set<uint32_t> profiled;
    bool looked = false, ownOnCxl = false;
    auto lookAround = [&] {
      if (looked) return;
      looked = true;
      tiers = ReadTiers("/sys", CxlNodesFile(watcher.dir()));
      ownOnCxl = PreferOwnMemoryOn(tiers.cxl);
      // Whose soft-dirty bits: the profiler clears those of its working-set targets while it
      // runs; this mover clears all others.
      if (InstanceRunning(watcher.dir(), "memory_profiler")) {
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
    std::rotate(order.begin(), order.begin() + (rotate++ % order.size()), order.end());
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
      if (it == tracked.end() || it->second.t.start != look->start) {
        Tracked fresh;
        fresh.t = Target{pid, look->start};
        it = tracked.insert_or_assign(pid, std::move(fresh)).first;
      }
      Tracked& tr = it->second;
      if (!changed && roundStart < tr.nextMs) continue;
      // Nothing written, nothing new: the last plan stands (ages all grow alike, and in latency
      // mode every page was cold already).
      if (!changed && tr.quiet >= kSettledRounds && tr.seen > kColdAge && look->faults == tr.faults &&
          roundStart - tr.readMs < kReadAtLeastMs && (!latencyMover || tr.cold)) {
        tr.skipped++;
        Settle(tr, roundStart, o);
        continue;
      }
      tr.faults = look->faults;
      tr.readMs = roundStart;
      lookAround();
      auto sampled = Sample(tr.t, frames.At(roundStart), !profiled.count(pid), tr.ranges);
      if (!sampled) {
        if (!Same(tr.t)) {
          log::Printf("Tiering target {} has ended", pid);
          tracked.erase(it);
        } else {
          once(sampled.error().Short());
        }
        continue;
      }
      tr.ranges = std::move(sampled->ranges);
      // Aged where they were read: the round holds one list of its pages.
      std::vector<PageSample> samples = std::move(sampled->pages);
      Age(tr, samples, round);
      tr.seen++;
      // Not before the pages have been watched for the cold age.
      if (tr.seen <= kColdAge) continue;
      std::optional<double> want = latencyMover ? LatencyShare(samples, {tiers.dram, tiers.cxl}, kColdAge) : s.targetDram;
      // No warm page left: further rest rounds without writes change nothing.
      tr.cold = latencyMover && *want == 0.0;
      std::vector<PageMove> plan;
      if (want && !tiers.cxl.empty()) {
        PlanOptions po;
        po.dramShare = *want;
        po.budget = share;
        // Down to the mark the kernel's reclaim restores: the promotion mark while its own tiering
        // (mode 2) is on, else the high watermark.
        if (!room) room = NodeRoom("/proc/zoneinfo", balancing.Mode().value_or(0) & 2);
        po.dramRoom = *room;
        if (!ownOnCxl) {
          // This mover's lists are on DRAM: its next round takes about 16 bytes per page more
          // than it holds now (the page-table read beside the ages, then the planner's
          // candidates). That is left out, so that its own memory does not take the node below
          // the mark.
          const size_t own = (samples.size() * 16 + pageSize - 1) / pageSize;
          for (int n : tiers.dram) {
            if (size_t(n) < po.dramRoom.size()) po.dramRoom[size_t(n)] -= std::min(po.dramRoom[size_t(n)], own);
          }
        }
        size_t resident = 0;
        for (const auto& p : samples) resident += p.pages;
        po.tolerance = std::max<size_t>(1, resident / 200);
        plan = Plan(samples, {tiers.dram, tiers.cxl}, po);
        const bool noRoom = !po.dramRoom.empty() && std::all_of(tiers.dram.begin(), tiers.dram.end(), [&](int n) {
          return size_t(n) >= po.dramRoom.size() || po.dramRoom[size_t(n)] <= po.tolerance;
        });
        if (noRoom) {
          // Only then is it worth counting what the target has on DRAM.
          size_t onDram = 0;
          for (const auto& p : samples) {
            if (std::find(tiers.dram.begin(), tiers.dram.end(), p.node) != tiers.dram.end()) onDram += p.pages;
          }
          if (onDram + po.tolerance < static_cast<size_t>(*want * double(resident))) {
            full("The DRAM nodes have no room for more pages (their free memory is down to the watermark that the "
                 "kernel's reclaim keeps): tiering targets stay below their DRAM share until memory there is freed");
          }
        }
      }
      if (plan.empty()) {
        Settle(tr, roundStart, o);
        continue;
      }
      std::vector<PageMoveRequest> moves;
      moves.reserve(plan.size());
      size_t planned = 0;
      for (const auto& m : plan) {
        moves.push_back({m.addr, m.node, m.pages});
        planned += m.pages;
      }
      const Moved moved = Move(tr.t, moves, tiers.count);
      for (int n : tiers.dram) {
        if (room && size_t(n) < room->size() && size_t(n) < moved.toNode.size()) {
          (*room)[size_t(n)] -= std::min((*room)[size_t(n)], moved.toNode[size_t(n)]);
        }
      }
      tr.moved.reserve(plan.size());
      for (const auto& m : plan) tr.moved.push_back(m.addr);
      std::sort(tr.moved.begin(), tr.moved.end());
      if (!moved.held.empty()) {
        std::unordered_map<uint64_t, int> to;
        for (const auto& m : plan) to.emplace(m.addr, m.node);
        for (uint64_t a : moved.held) tr.held[a] = {to.count(a) ? to[a] : -1, round};
      }
      if (!moved.error.empty()) once(moved.error);
      // A round that moved little of its plan (a full node) counts as settled.
      if (moved.total * 10 < planned) {
        Settle(tr, roundStart, o);
      } else {
        tr.quiet = 0;
        tr.nextMs = 0;
      }
      budget -= std::min(budget, planned);
      if (moved.total > 0) {
        rows += fmt::format("{},{}", WallMs(), pid);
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
  balancing.Restore();
  log::Printf("{} stopped", name);
  return 0;
}

}  // namespace cord::engine
