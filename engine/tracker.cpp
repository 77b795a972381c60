#include "engine/tracker.h"

#include <algorithm>
#include <cerrno>
#include <cmath>

#include <fmt/format.h>

#include "engine/kernel/move_pages.h"

namespace cord::engine {

namespace {

constexpr uint64_t kPage = 4096, kHuge = kHugePages * kPage;
// Looks per region and round: at least one, at most this many.
constexpr size_t kMaxLooksPerRegion = 8;

uint64_t AlignDown(uint64_t v, uint64_t a) { return v / a * a; }
uint64_t AlignUp(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }

uint16_t Older(uint16_t age) { return age == kMaxAge ? age : static_cast<uint16_t>(age + 1); }

// Two neighbours that are touched alike: one region of them is as good as two.
bool Alike(const Region& a, const Region& b) {
  if (a.end != b.start || a.mapping != b.mapping || a.huge != b.huge || a.calm > 0 || b.calm > 0) return false;
  const int gap = std::abs(int(a.age) - int(b.age));
  return gap <= 1 && std::abs(a.heat - b.heat) < 0.2f;
}

}  // namespace

void FitToMappings(std::vector<Region>& regions, const std::vector<Range>& mappings, const TrackerOptions& o) {
  std::vector<Region> out;
  out.reserve(regions.size() + mappings.size());
  size_t r = 0;
  for (const Range& m : mappings) {
    const uint64_t mstart = AlignDown(m.start, kPage), mend = AlignUp(m.end, kPage);
    uint64_t covered = mstart;
    auto fill = [&](uint64_t to) {
      // A part of the mapping that no region covers: new regions, cut at fixed offsets.
      while (covered < to) {
        Region n;
        n.mapping = mstart;
        n.start = covered;
        n.end = std::min(to, AlignDown(covered, o.firstRegionBytes) + o.firstRegionBytes);
        out.push_back(n);
        covered = n.end;
      }
    };
    while (r < regions.size() && regions[r].end <= mstart) r++;  // wholly before this mapping: gone
    for (size_t i = r; i < regions.size() && regions[i].start < mend; i++) {
      Region part = regions[i];
      const uint64_t a = std::max(part.start, mstart), b = std::min(part.end, mend);
      if (a >= b) continue;
      part.mapping = mstart;
      if (a != part.start || b != part.end) {
        // Cut by a changed mapping: what it counted is shared out by size until it is read again.
        const double keep = double(b - a) / double(part.end - part.start);
        part.dram = static_cast<uint64_t>(std::llround(double(part.dram) * keep));
        part.cxl = static_cast<uint64_t>(std::llround(double(part.cxl) * keep));
        part.counted = false;
        part.start = a;
        part.end = b;
      }
      fill(part.start);
      out.push_back(part);
      covered = part.end;
    }
    fill(mend);
  }
  regions = std::move(out);
}

void UpdateRegions(std::vector<Region>& regions, const std::vector<Sighting>& seen, const TrackerOptions& o) {
  std::vector<uint32_t> present(regions.size(), 0), touched(regions.size(), 0), blind(regions.size(), 0);
  std::vector<bool> unsure(regions.size(), false);
  for (const Sighting& s : seen) {
    if (s.region >= regions.size() || !s.present) continue;
    // A moved region's pages are unmarked until the scanner comes by again: no sign of a touch.
    // A mark seen there does not end the wait, as the pages left in place kept theirs.
    if (s.byMark && !s.marked && regions[s.region].settling > 0) {
      unsure[s.region] = true;
      continue;
    }
    present[s.region]++;
    touched[s.region] += s.touched;
    blind[s.region] += s.blind;
  }
  std::vector<Region> out;
  out.reserve(regions.size() + 16);
  size_t room = o.maxRegions > regions.size() ? o.maxRegions - regions.size() : 0;
  for (size_t i = 0; i < regions.size(); i++) {
    Region g = regions[i];
    const uint32_t n = present[i], t = touched[i];
    const bool justMoved = g.moved;
    if (g.moved) g.settling = o.settleRounds;
    else if (g.settling > 0) g.settling--;
    if (!justMoved && n == 0 && unsure[i] && g.promoted) {
      // Nothing learnt: pages brought up for their touches keep their age and heat until the
      // marks are back. Those sent down age as they would untouched, or they would soon look
      // younger than the cold pages left on DRAM and trade places with them.
    } else if (justMoved || n == 0) {
      // A move reads its pages and leaves them marked written: what the looks say of a region
      // just moved is the move's own doing.
      g.age = Older(g.age);
      g.heat *= 0.5f;
    } else if (t == 0 && blind[i] == n) {
      // No write, and a read would not show: it ages, slowly.
      g.heat = 0.5f * g.heat;
      if (++g.blindRounds >= o.blindAgeEvery) {
        g.blindRounds = 0;
        g.age = Older(g.age);
      }
    } else {
      g.heat = 0.5f * g.heat + 0.5f * float(t) / float(n);
      g.age = t > 0 ? 0 : Older(g.age);
      g.blindRounds = 0;
    }
    g.moved = false;
    g.fresh = false;
    if (g.calm > 0) g.calm--;
    const uint64_t unit = g.huge ? std::max<uint64_t>(kHuge, o.minRegionBytes) : o.minRegionBytes;
    if (t > 0 && t < n && room > 0 && g.end - g.start >= 2 * unit) {
      // Some of its pages were touched and others not: halves, so that the looks of the rounds to
      // come find where the difference lies.
      const uint64_t mid = std::clamp(AlignDown(g.start + (g.end - g.start) / 2, unit), g.start + unit, g.end - unit);
      Region a = g, b = g;
      a.end = mid;
      b.start = mid;
      // Not merged again before their own looks have had a round or two to tell them apart.
      a.calm = b.calm = 2;
      // Their counts are shares by size until each is read.
      a.counted = b.counted = false;
      const double share = double(mid - g.start) / double(g.end - g.start);
      a.dram = static_cast<uint64_t>(std::llround(double(g.dram) * share));
      a.cxl = static_cast<uint64_t>(std::llround(double(g.cxl) * share));
      b.dram = g.dram - std::min(g.dram, a.dram);
      b.cxl = g.cxl - std::min(g.cxl, a.cxl);
      out.push_back(a);
      out.push_back(b);
      room--;
      continue;
    }
    if (!out.empty() && Alike(out.back(), g)) {
      Region& a = out.back();
      const double wa = double(a.end - a.start), wb = double(g.end - g.start);
      a.heat = static_cast<float>((a.heat * wa + g.heat * wb) / (wa + wb));
      a.age = std::min(a.age, g.age);
      a.end = g.end;
      a.dram += g.dram;
      a.cxl += g.cxl;
      a.counted = a.counted && g.counted;
      a.heldUntil = std::max(a.heldUntil, g.heldUntil);
      a.settling = std::max(a.settling, g.settling);
      a.moves += g.moves;
      room++;
      continue;
    }
    out.push_back(g);
  }
  regions = std::move(out);
}

Tracker::Tracker(Target t, TrackerOptions o, std::string proc)
    : t_(t), o_(o), proc_(std::move(proc)), random_(t.pid ^ (t.start << 20)), flags_(proc_) {}

Result<void> Tracker::Round(const FrameNodes& frames, const NodeTiers& tiers, const Signals& s) {
  if (!Same(t_, proc_)) return Fail(Error::Errno(ESRCH).Wrap(fmt::format("Failed to read the pages of process {}", t_.pid)));
  auto maps = Mappings(t_.pid, proc_);
  if (!maps) return Fail(maps.error());
  FitToMappings(regions_, *maps, o_);
  auto pm = Pagemap::Open(t_.pid, proc_);
  if (!pm) return Fail(pm.error());

  // A few pages of every region, at random.
  const size_t per = std::clamp<size_t>(o_.looksPerRound / std::max<size_t>(regions_.size(), 1), 1, kMaxLooksPerRegion);
  std::vector<uint64_t> addrs;
  std::vector<size_t> of;
  addrs.reserve(regions_.size() * per);
  for (size_t i = 0; i < regions_.size(); i++) {
    const Region& g = regions_[i];
    const uint64_t unit = g.huge ? kHuge : kPage;
    const uint64_t first = AlignUp(g.start, unit), units = g.end > first ? (g.end - first) / unit : 0;
    for (size_t k = 0; k < per; k++) {
      const uint64_t at = units > 0 ? first + (random_() % units) * unit : g.start + (random_() % g.Pages()) * kPage;
      addrs.push_back(at);
      of.push_back(i);
    }
  }
  std::vector<PageEntry> entries(addrs.size());
  for (size_t j = 0; j < addrs.size(); j++) entries[j] = pm->At(addrs[j]);
  if (s.clear) {
    // The written-since period starts right after the read, so that no write falls between.
    if (auto r = ClearWritten(t_, proc_); !r) return Fail(r.error());
  }
  std::vector<int> status;
  if (auto q = Query(t_.pid, addrs, status); !q) return Fail(q.error());
  std::vector<Sighting> seen(addrs.size());
  const bool unmarked = Unmarked();
  bool markable = false, marked = false;
  for (size_t j = 0; j < addrs.size(); j++) {
    Region& g = regions_[of[j]];
    const PageEntry& e = entries[j];
    Sighting& v = seen[j];
    v.region = of[j];
    v.present = e.present() && e.exclusive();
    if (!v.present) continue;
    const int node = e.frame() != 0 && !frames.empty() ? frames.NodeOf(e.frame()) : status[j];
    if (!g.huge && e.frame() != 0 && flags_.Huge(e.frame())) g.huge = true;
    // Where the kernel marks pages, a page without its mark was touched since the mark; elsewhere
    // only a write since the last round tells.
    const bool markedHere = s.marks.On(node);
    markable = markable || markedHere;
    marked = marked || (markedHere && status[j] == kHidden);
    v.byMark = markedHere && !unmarked;
    v.marked = v.byMark && status[j] == kHidden;
    v.touched = v.byMark ? !v.marked : s.written && e.written() && !g.fresh;
    v.blind = !markedHere && s.marks.Any() && !s.marks.all && !unmarked;
  }
  if (marked) sinceMark_ = 0;
  else if (markable && sinceMark_ < UINT32_MAX) sinceMark_++;
  lastLooks_ = addrs.size();
  // Without marks the kernel's balancing moves nothing: more pages on DRAM than counted is then no
  // sign of a touch.
  kernelMoves_ = s.marks.Any();
  UpdateRegions(regions_, seen, o_);
  Refresh(*pm, frames, tiers);
  return {};
}

void Tracker::Refresh(const Pagemap& pm, const FrameNodes& frames, const NodeTiers& tiers) {
  lastReads_ = 0;
  if (regions_.empty()) return;
  size_t budget = o_.readsPerRound;
  // The region the read goes on in: the one that holds partAt_, or the next one.
  auto it = std::lower_bound(regions_.begin(), regions_.end(), partAt_, [](const Region& g, uint64_t a) { return g.end <= a; });
  if (it == regions_.end()) it = regions_.begin();
  for (size_t steps = 0; budget > 0 && steps <= regions_.size(); steps++) {
    Region& g = *it;
    if (partStart_ != g.start || partAt_ < g.start || partAt_ >= g.end || partMoves_ != g.moves) {
      // A new region, the one read before changed shape, or pages moved in it since its read
      // began (what was counted before the move would stand beside what is counted after): its
      // read starts again.
      partStart_ = partAt_ = g.start;
      partMoves_ = g.moves;
      partDram_ = partCxl_ = 0;
      partHuge_ = false;
    }
    // Whole huge pages at a time.
    const uint64_t to = std::min(g.end, AlignUp(partAt_ + budget * kPage, kHuge));
    const Counts c = CountPages(t_.pid, pm, partAt_, to, frames, tiers, flags_, scratch_, &passTotals_);
    partDram_ += c.dram;
    partCxl_ += c.cxl;
    partHuge_ = partHuge_ || c.huge;
    const size_t read = static_cast<size_t>((to - partAt_) / kPage);
    budget -= std::min(budget, read);
    lastReads_ += read;
    partAt_ = to;
    if (partAt_ < g.end) break;
    // More on DRAM than the counts that the last read and the engine's own moves left: the kernel
    // brought pages up, which it does only with pages that were touched on the slower tier (mode
    // 2) or away from the CPUs' node (mode 1). Under mode 2 that is the one sign of reads there is
    // for pages that sit on DRAM now, so the region counts as touched.
    if (kernelMoves_ && g.counted && partDram_ > g.dram + std::max<uint64_t>(8, g.Resident() / 64)) {
      g.age = 0;
      g.heat = std::max(g.heat, 0.5f);
    }
    g.dram = partDram_;
    g.cxl = partCxl_;
    g.huge = partHuge_;
    g.counted = true;
    ++it;
    if (it == regions_.end()) {
      // A whole pass over the regions: its totals by node stand for the target until the next.
      nodeTotals_ = std::move(passTotals_);
      passTotals_.clear();
      passes_++;
      it = regions_.begin();
    }
    partStart_ = partAt_ = it->start;
    partMoves_ = it->moves;
    partDram_ = partCxl_ = 0;
    partHuge_ = false;
  }
  scratch_.clear();
  if (scratch_.capacity() > (1u << 20)) std::vector<PageEntry>().swap(scratch_);
}

}  // namespace cord::engine
