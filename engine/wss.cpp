#include "wss.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <sstream>

#include <fmt/format.h>

#include "fs/fs.h"
#include "kernel/move_pages.h"
#include "kernel/pagemap.h"

namespace cord::engine {

namespace {

constexpr uint64_t kPage = 4096, kHuge = kHugePages * kPage;

// The mappings that hold resident pages, from smaps: for a process that reserves far more than
// it uses, so that the pagemap read does not pass over reservations that hold nothing.
Result<std::vector<Range>> Populated(uint32_t pid, const std::vector<Range>& ranges) {
  auto smaps = fs::ReadFile(fmt::format("/proc/{}/smaps", pid));
  if (!smaps) return Fail(smaps.error());
  std::vector<Range> out;
  std::istringstream in(*smaps);
  std::string line;
  std::optional<Range> current;
  while (std::getline(in, line)) {
    uint64_t a = 0, b = 0;
    const char* p = line.data();
    const char* e = p + line.size();
    auto r1 = std::from_chars(p, e, a, 16);
    if (r1.ec == std::errc() && r1.ptr != e && *r1.ptr == '-' &&
        std::from_chars(r1.ptr + 1, e, b, 16).ec == std::errc()) {
      current = Range{a, b};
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
  if (auto sizes = Sizes(t.pid); sizes && sizes->second > 4 * sizes->first + (1ull << 30)) {
    if (auto populated = Populated(t.pid, *ranges)) ranges = std::move(*populated);
  }
  auto pm = Pagemap::Open(t.pid);
  if (!pm) return Fail(pm.error());
  PageFlags flags;
  Written w;
  w.pagesOnNode.assign(static_cast<size_t>(std::max(nodes, 1)), 0);
  std::vector<PageEntry> entries;
  std::vector<uint64_t> frameless;  // written pages whose frames this reader may not see
  std::vector<uint32_t> framelessPages;
  for (const Range& r : *ranges) {
    const bool unknown = std::find(before.begin(), before.end(), r) == before.end();
    for (uint64_t at = r.start; at < r.end;) {
      uint64_t to = std::min(r.end, at + (uint64_t{1} << 16) * kPage);
      if (to < r.end) to = to / kHuge * kHuge;
      entries.clear();
      pm->Read(at, to, entries);
      for (size_t i = 0; i < entries.size();) {
        const PageEntry e = entries[i];
        const uint64_t addr = at + i * kPage;
        if (!e.present() || !e.exclusive()) {
          i++;
          continue;
        }
        uint32_t n = 1;
        if (addr % kHuge == 0 && i + kHugePages <= entries.size() && IsHugePage(&entries[i], addr, flags)) n = kHugePages;
        i += n;
        if (unknown || !e.written()) continue;
        w.pages += n;
        if (e.frame() == 0 || frames.empty()) {
          frameless.push_back(addr);
          framelessPages.push_back(n);
          continue;
        }
        const int node = frames.NodeOf(e.frame());
        if (node >= 0 && size_t(node) < w.pagesOnNode.size()) w.pagesOnNode[size_t(node)] += n;
      }
      if (entries.size() < (to - at) / kPage) break;  // the mapping went away under the read
      at = to;
    }
  }
  if (clear) {
    if (auto r = ClearWritten(t); !r) return Fail(r.error());
  }
  if (!frameless.empty()) {
    // Without frame numbers the kernel is asked, which misses pages behind NUMA-hinting marks.
    std::vector<int> status;
    if (auto q = Query(t.pid, frameless, status); !q) return Fail(q.error());
    for (size_t i = 0; i < status.size(); i++) {
      if (status[i] >= 0 && size_t(status[i]) < w.pagesOnNode.size()) w.pagesOnNode[size_t(status[i])] += framelessPages[i];
    }
  }
  w.mappings = std::move(*ranges);
  return w;
}

}  // namespace cord::engine
