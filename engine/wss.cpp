/*
 * Adds up the pages a process has written since its soft-dirty bits were last cleared, in total
 * and by node. ReadWritten takes the mappings, walks the page tables of those the caller also
 * handed in, then clears the bits on request; its returned mappings go into the next call.
 */
#include "engine/wss.h"

#include <algorithm>
#include <optional>
#include <sstream>

#include <fmt/format.h>

#include "lib/fs/fs.h"
#include "engine/kernel/pagemap.h"
#include "engine/walk.h"

namespace cord::engine {

namespace {

// The mappings that hold resident pages, from smaps: for a process that reserves far more than
// it uses, so that the pagemap read does not pass over reservations that hold nothing.
Result<std::vector<Range>> Populated(uint32_t pid, const std::vector<Range>& ranges) {
  // Each mapping's header line sets the current range, which its Rss line then settles. Only
  // ranges also in the given list are kept, so a mapping that changed between the two reads drops
  // out.
  auto smaps = fs::ReadFile(fmt::format("/proc/{}/smaps", pid));
  if (!smaps) return Fail(smaps.error());
  std::vector<Range> out;
  std::istringstream in(*smaps);
  std::string line;
  std::optional<Range> current;
  while (std::getline(in, line)) {
    if (auto r = RangeOf(line)) {
      current = r;
      continue;
    }
    if (current && line.rfind("Rss:", 0) == 0) {
      uint64_t kb = 0;
      std::istringstream(line.substr(4)) >> kb;
      if (kb > 0 && std::find(ranges.begin(), ranges.end(), *current) != ranges.end()) out.push_back(*current);
      current.reset();
    }
  }
  return out;
}

}  // namespace

Result<Written> ReadWritten(const Target& t, const FrameNodes& frames, bool clear, const std::vector<Range>& before,
                            int nodes) {
  if (!Same(t)) return Fail(Error::Errno(ESRCH).Wrap(fmt::format("Failed to read the pages of process {}", t.pid)));
  auto ranges = Mappings(t.pid);
  if (!ranges) return Fail(ranges.error());
  // With a first size of 1 GiB, the second must pass 5 GiB before smaps is read. If that read
  // fails, the full list stays in use.
  if (auto sizes = Sizes(t.pid); sizes && sizes->second > 4 * sizes->first + (1ull << 30)) {
    if (auto populated = Populated(t.pid, *ranges)) ranges = std::move(*populated);
  }
  auto pm = Pagemap::Open(t.pid);
  if (!pm) return Fail(pm.error());
  PageFlags flags;
  Written w;
  // At least one entry, so a zero or negative node count cannot become a huge size.
  w.pagesOnNode.assign(static_cast<size_t>(std::max(nodes, 1)), 0);
  std::vector<PageEntry> scratch;
  for (const Range& r : *ranges) {
    // With an empty list nothing is counted: a first call only yields the mappings for the next
    // one.
    if (std::find(before.begin(), before.end(), r) == before.end()) continue;
    WalkPages(t.pid, *pm, r.start, r.end, frames, flags, scratch, [&](uint64_t, int node, uint32_t pages, bool written) {
      if (!written) return true;
      w.pages += pages;
      if (node >= 0 && size_t(node) < w.pagesOnNode.size()) w.pagesOnNode[size_t(node)] += pages;
      return true;
    });
  }
  // Clearing follows the walks because it wipes the bits they read; if it fails, the counts are
  // dropped with it.
  if (clear) {
    if (auto r = ClearWritten(t); !r) return Fail(r.error());
  }
  w.mappings = std::move(*ranges);
  return w;
}

}  // namespace cord::engine
