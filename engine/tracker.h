// What the engine knows of one target's memory without reading all of it every round: its
// mappings cut into regions of pages that are touched alike, each with how long ago a touch was
// last seen in it and how many of its pages are on DRAM and on CXL.
//
// Each round it looks at a bounded number of pages, a few at random in every region: where the
// page is, and whether it was touched, by the kernel's NUMA-hinting marks where the kernel puts
// them (a read clears a mark as a write does) and by its soft-dirty bit elsewhere (writes alone).
// A region whose looked-at pages disagree is split; neighbours that agree are merged. Each round
// it also reads a bounded number of pages in full, region after region, so that every region's
// counts are exact again after a while. Its cost per round is set by those two bounds, not by the
// target's size, and it keeps a few dozen bytes per region, not per page.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "lib/error/error.h"
#include "engine/kernel/balancing.h"
#include "engine/kernel/nodes.h"
#include "engine/kernel/pagemap.h"
#include "engine/kernel/process.h"
#include "engine/walk.h"

namespace cord::engine {

inline constexpr uint16_t kMaxAge = UINT16_MAX;

struct Region {
  uint64_t start = 0, end = 0;  // page aligned, within one mapping
  uint64_t mapping = 0;         // the start of that mapping: regions of two never merge
  uint64_t dram = 0, cxl = 0;   // resident base pages on each tier, as last read and moved since
  uint16_t age = 0;             // rounds since a touch was last seen in it
  float heat = 0;               // share of its looked-at pages that were touched, averaged over rounds
  bool huge = false;            // transparent huge pages back it: its pages move 512 at a time
  bool counted = false;         // its counts come from a read (not from a split or a cut)
  bool moved = false;           // pages in it were moved last round: their next signs are the move's own
  // Rounds left in which a page without the kernel's mark tells nothing: a move leaves its pages
  // unmarked until the kernel's scanner comes by again, which takes up to a minute or two (the
  // scanner covers a task's memory within kernel.numa_balancing_scan_period_max_ms, 60 s).
  uint8_t settling = 0;
  bool promoted = false;        // its last move was to DRAM: while it settles it stays as young as it was
  uint32_t moves = 0;           // moves into or out of it so far: a read that began before one starts again
  uint16_t blindRounds = 0;     // rounds it was looked at only where reads go unseen, since it last aged
  bool fresh = true;            // new this round: its soft-dirty bits tell nothing yet
  uint8_t calm = 0;             // rounds before it may merge again (it was just split)
  uint64_t heldUntil = 0;       // round before which the kernel would not move its pages

  uint64_t Pages() const { return (end - start) / 4096; }
  uint64_t Resident() const { return dram + cxl; }
};

struct TrackerOptions {
  size_t looksPerRound = 2048;    // pages looked at per round across the regions (at least one each)
  size_t readsPerRound = 32768;   // pages read in full per round to keep the counts exact
  size_t maxRegions = 4096;
  uint64_t minRegionBytes = 2u << 20;
  uint64_t firstRegionBytes = 64u << 20;  // a new mapping is cut in pieces of at most this size
  uint8_t settleRounds = 120;  // how long a moved region waits for the kernel's marks
  // Where reads go unseen (on DRAM under mode 2) a region that shows no write ages one round in
  // this many: pages the kernel or the engine brought up because they were touched on the slower
  // tier stay younger than pages never seen touched, instead of going down again within rounds.
  uint16_t blindAgeEvery = 60;
  // Rounds without one marked page seen after which the target counts as unmarked: the kernel's
  // scanner leaves out memory under a policy of its own (numactl --membind, --localalloc, ...),
  // whose pages then all look touched.
  uint32_t markWait = 60;
};

// One page looked at: whether it is there and whether it was touched.
struct Sighting {
  size_t region = 0;
  bool present = false;
  bool touched = false;
  bool byMark = false;  // the sign came from the kernel's marks
  bool marked = false;  // and the page carried one
  // The sign came from soft-dirty bits while the kernel marks pages elsewhere (mode 2: marks on
  // the slower tier only), so a read here goes unseen.
  bool blind = false;
};

// The pure part of a round, for tests: ages, heat, splits and merges from what was looked at.
// moved regions age as if untouched (a move reads its pages and the kernel marks them written).
void UpdateRegions(std::vector<Region>& regions, const std::vector<Sighting>& seen, const TrackerOptions& o);
// Cuts the regions to the mappings: parts outside every mapping go, parts of mappings that no
// region covers become new regions.
void FitToMappings(std::vector<Region>& regions, const std::vector<Range>& mappings, const TrackerOptions& o);

class Tracker {
 public:
  Tracker(Target t, TrackerOptions o = {}, std::string proc = "/proc");

  struct Signals {
    MarkedPages marks;
    bool written = false;  // soft-dirty bits start afresh every round: they tell writes since the last one
    bool clear = false;    // and this tracker is the one that clears them
  };
  // One round: the mappings, a few looks in every region, and a part of the full reads.
  Result<void> Round(const FrameNodes& frames, const NodeTiers& tiers, const Signals& s);

  std::vector<Region>& regions() { return regions_; }
  const std::vector<Region>& regions() const { return regions_; }
  const Target& target() const { return t_; }
  // /proc/kpageflags as this tracker reads it, for the placement's reads of its regions.
  const PageFlags& flags() const { return flags_; }
  // A full pass of reads over the regions has ended: every region's counts came from a read once,
  // but for the parts of mappings that changed since (a process's heap can change every round).
  bool Counted() const { return passes_ > 0; }
  // The kernel marks pages where this target's pages are, and yet none has been seen marked for
  // a while: its writes are the one sign left.
  bool Unmarked() const { return sinceMark_ >= o_.markWait; }
  // Base pages read in full and looked at in the last round.
  size_t LastReads() const { return lastReads_; }
  size_t LastLooks() const { return lastLooks_; }
  // Of each node, the resident pages the last full pass over the regions found (empty before one
  // has ended).
  const std::vector<uint64_t>& NodeTotals() const { return nodeTotals_; }

 private:
  void Refresh(const Pagemap& pm, const FrameNodes& frames, const NodeTiers& tiers);

  Target t_;
  TrackerOptions o_;
  std::string proc_;
  std::vector<Region> regions_;
  // The full reads go region after region by address: the region being read began at partStart_
  // and the read goes on at partAt_.
  uint64_t partStart_ = 0, partAt_ = 0;
  uint64_t partDram_ = 0, partCxl_ = 0;
  uint32_t partMoves_ = 0;
  bool partHuge_ = false;
  std::vector<uint64_t> passTotals_, nodeTotals_;
  std::vector<PageEntry> scratch_;
  std::mt19937_64 random_;
  size_t lastReads_ = 0, lastLooks_ = 0;
  uint32_t sinceMark_ = 0;
  uint64_t passes_ = 0;
  bool kernelMoves_ = false;
  PageFlags flags_;
};

}  // namespace cord::engine
