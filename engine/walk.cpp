#include "engine/walk.h"

#include <algorithm>

#include "engine/kernel/move_pages.h"

namespace cord::engine {

namespace {

constexpr uint64_t kPage = 4096, kHuge = kHugePages * kPage;

bool In(const std::vector<int>& set, int node) { return std::find(set.begin(), set.end(), node) != set.end(); }

}  // namespace

void WalkPages(uint32_t pid, const Pagemap& pm, uint64_t start, uint64_t end, const FrameNodes& frames,
               const PageFlags& flags, std::vector<PageEntry>& scratch, const PageFn& fn) {
  std::vector<uint64_t> frameless;  // pages whose frame this reader may not see
  std::vector<bool> framelessWritten;
  for (uint64_t at = start; at < end;) {
    // Whole huge pages at a time, a bounded buffer at a time.
    uint64_t to = std::min(end, at + (uint64_t{1} << 16) * kPage);
    if (to < end) to = to / kHuge * kHuge;
    scratch.clear();
    pm.Read(at, to, scratch);
    for (size_t i = 0; i < scratch.size();) {
      const PageEntry e = scratch[i];
      const uint64_t addr = at + i * kPage;
      if (!e.present() || !e.exclusive()) {
        i++;
        continue;
      }
      if (e.frame() == 0 || frames.empty()) {
        frameless.push_back(addr);
        framelessWritten.push_back(e.written());
        i++;
        continue;
      }
      // A huge page is looked at once: its first and last entries.
      if (addr % kHuge == 0 && i + kHugePages <= scratch.size() && IsHugePage(&scratch[i], addr, flags)) {
        if (!fn(addr, frames.NodeOf(e.frame()), kHugePages, e.written())) return;
        i += kHugePages;
        continue;
      }
      if (!fn(addr, frames.NodeOf(e.frame()), 1, e.written())) return;
      i++;
    }
    if (scratch.size() < (to - at) / kPage) break;  // the mapping went away under the read
    at = to;
  }
  if (!frameless.empty()) {
    // Without frame numbers the kernel is asked, which does not report marked pages.
    std::vector<int> status;
    if (!Query(pid, frameless, status)) return;
    for (size_t i = 0; i < frameless.size(); i++) {
      if (!fn(frameless[i], std::max(status[i], -1), 1, framelessWritten[i])) return;
    }
  }
}

Counts CountPages(uint32_t pid, const Pagemap& pm, uint64_t start, uint64_t end, const FrameNodes& frames,
                  const NodeTiers& tiers, const PageFlags& flags, std::vector<PageEntry>& scratch,
                  std::vector<uint64_t>* byNode) {
  Counts c;
  WalkPages(pid, pm, start, end, frames, flags, scratch, [&](uint64_t, int node, uint32_t pages, bool) {
    if (pages > 1) c.huge = true;
    if (node < 0) return true;
    if (In(tiers.dram, node)) c.dram += pages;
    else if (In(tiers.cxl, node)) c.cxl += pages;
    else return true;
    if (byNode) {
      if (size_t(node) >= byNode->size()) byNode->resize(size_t(node) + 1, 0);
      (*byNode)[size_t(node)] += pages;
    }
    return true;
  });
  return c;
}

}  // namespace cord::engine
