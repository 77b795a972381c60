/*
 * Samples which pages of a process sit on which NUMA node and moves chosen pages to other nodes.
 * Sample lists the mappings, reads their pagemap entries, optionally clears the soft-dirty bits,
 * then turns frame numbers into nodes through FrameNodes, or asks move_pages when frame numbers
 * are hidden. Move sends pages in batches and retries once those the kernel did not see. Both
 * check the target's start time first, since a PID can pass to another process. The remaining
 * functions read node tiers, free room and cgroup members from kernel files, and set this
 * program's own memory policy.
 */
#include "pages.h"

#include <fcntl.h>
#include <linux/mempolicy.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include <fmt/format.h>

#include "fs/fs.h"
#include "proc/stat.h"

namespace cord::engine {

namespace {

// Bits of a pagemap entry. The kernel shows the frame number as zero to a reader without
// CAP_SYS_ADMIN, while the flag bits stay readable.
constexpr uint64_t kPresent = 1ull << 63, kExclusive = 1ull << 56, kSoftDirty = 1ull << 55;
constexpr uint64_t kPfnMask = (1ull << 55) - 1;
constexpr uint64_t kKpfThp = 1ull << 22;  // /proc/kpageflags: part of a transparent huge page
// The move batch also sets how often Move checks that the PID still names the same process.
constexpr size_t kQueryBatch = 8192, kMoveBatch = 1024, kTouchBatch = 512;
constexpr int kMoveFlag = 1 << 1;  // MPOL_MF_MOVE: pages that only this process maps

long PageSize() {
  static const long size = ::sysconf(_SC_PAGESIZE);
  return size;
}

// With nodes null the kernel moves nothing and only reports: each status becomes the page's node
// or a negative errno.
long MovePagesCall(uint32_t pid, size_t n, void** pages, const int* nodes, int* status, int flags) {
  return ::syscall(SYS_move_pages, static_cast<pid_t>(pid), n, pages, nodes, status, flags);
}

// Mappings whose pages can be resident and moved: not the kernel's special areas.
Result<std::vector<Range>> Ranges(uint32_t pid) {
  auto maps = fs::ReadFile(fmt::format("/proc/{}/maps", pid));
  if (!maps) return Fail(maps.error());
  std::vector<Range> out;
  std::istringstream in(*maps);
  std::string line;
  while (std::getline(in, line)) {
    uint64_t a = 0, b = 0;
    const char* p = line.data();
    const char* e = p + line.size();
    auto r1 = std::from_chars(p, e, a, 16);
    if (r1.ec != std::errc() || r1.ptr == e || *r1.ptr != '-') continue;
    auto r2 = std::from_chars(r1.ptr + 1, e, b, 16);
    // Dropping empty and reversed ranges keeps end - start from wrapping in the page counts made
    // later.
    if (r2.ec != std::errc() || b <= a) continue;
    if (line.find("[vsyscall]") != std::string::npos || line.find("[vvar]") != std::string::npos) continue;
    out.push_back({a, b});
  }
  return out;
}

// A kernel node list such as "0-1,3".
std::vector<int> NodeList(const std::string& text) {
  std::vector<int> out;
  std::istringstream in(text);
  std::string part;
  while (std::getline(in, part, ',')) {
    int a = -1, b = -1;
    const char* p = part.data();
    const char* e = p + part.size();
    while (e > p && (e[-1] == '\n' || e[-1] == ' ')) e--;
    auto r = std::from_chars(p, e, a);
    // A part without a number, such as the only one in an empty list, is skipped and the others
    // still count.
    if (r.ec != std::errc() || a < 0) continue;
    b = a;
    if (r.ptr != e && *r.ptr == '-' && std::from_chars(r.ptr + 1, e, b).ec != std::errc()) continue;
    // "0-1,3" gives 0, 1, 3. A reversed range gives nothing, and a long one stops at node 4095.
    for (int n = a; n <= b && n < 4096; n++) out.push_back(n);
  }
  return out;
}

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
    // A mapping's header line is told from its fields by the dash after the first hex number.
    // "AnonHugePages:" also begins with a hex digit, but an "n" follows it, so it is no header.
    if (r1.ec == std::errc() && r1.ptr != e && *r1.ptr == '-' &&
        std::from_chars(r1.ptr + 1, e, b, 16).ec == std::errc()) {
      current = Range{a, b};
      continue;
    }
    if (current && line.rfind("Rss:", 0) == 0) {
      uint64_t kb = 0;
      std::istringstream(line.substr(4)) >> kb;
      // Only a range found unchanged in the earlier list is kept, which leaves out the special
      // areas and mappings that were resized between the two reads.
      if (kb > 0 && std::find(ranges.begin(), ranges.end(), *current) != ranges.end()) out.push_back(*current);
      current.reset();
    }
  }
  return out;
}

bool Zombie(const proc::ProcStat& s) { return s.state == "Z" || s.state == "X" || s.state == "x"; }

}  // namespace

std::optional<Looked> Look(uint32_t pid) {
  auto text = fs::ReadFile(fmt::format("/proc/{}/stat", pid));
  if (!text) return std::nullopt;
  auto stat = proc::ParseProcStat(*text);
  if (!stat || Zombie(*stat)) return std::nullopt;
  // Minor and major faults are added up, so that a change in either shows.
  return Looked{stat->starttime, stat->minflt + stat->majflt};
}

std::optional<uint64_t> StartTime(uint32_t pid) {
  auto l = Look(pid);
  if (!l) return std::nullopt;
  return l->start;
}

bool Same(const Target& t) {
  auto s = StartTime(t.pid);
  return s && *s == t.start;
}

FrameNodes FrameNodes::Read(const std::string& sys) {
  FrameNodes f;
  auto size = fs::ReadFile(sys + "/devices/system/memory/block_size_bytes");
  uint64_t bytes = 0;
  if (!size) return f;
  std::string hex = *size;
  while (!hex.empty() && (hex.back() == '\n' || hex.back() == ' ')) hex.pop_back();
  // The size is hexadecimal without a prefix: "8000000" is 128 MiB, or 32768 pages of 4 KiB. On
  // failure blockPages_ stays 0, and NodeOf then answers -1 for every frame.
  if (std::from_chars(hex.data(), hex.data() + hex.size(), bytes, 16).ec != std::errc() || bytes < uint64_t(PageSize())) {
    return f;
  }
  f.blockPages_ = bytes / PageSize();
  namespace fsys = std::filesystem;
  std::error_code ec;
  for (const auto& node : fsys::directory_iterator(sys + "/devices/system/node", ec)) {
    const std::string name = node.path().filename().string();
    int n = -1;
    if (name.rfind("node", 0) != 0 || std::from_chars(name.data() + 4, name.data() + name.size(), n).ec != std::errc()) continue;
    std::error_code ec2;
    for (const auto& block : fsys::directory_iterator(node.path(), ec2)) {
      const std::string b = block.path().filename().string();
      uint64_t index = 0;
      if (b.rfind("memory", 0) != 0) continue;
      auto r = std::from_chars(b.data() + 6, b.data() + b.size(), index);
      // The rest of the name must be digits to its end, so other entries that start with "memory"
      // are passed over. The bound on the index limits how large the table can grow.
      if (r.ec != std::errc() || r.ptr != b.data() + b.size() || index >= (1u << 24)) continue;
      // Blocks come in no particular order; the gaps are filled with -1 until a node claims them.
      if (index >= f.nodeOfBlock_.size()) f.nodeOfBlock_.resize(index + 1, -1);
      f.nodeOfBlock_[index] = static_cast<int16_t>(n);
    }
  }
  return f;
}

const FrameNodes& RecentFrameNodes::At(uint64_t nowMs) {
  constexpr uint64_t kFramesMs = 30000;
  // An empty result is not kept for the 30 seconds but read again at the next call. The reference
  // handed out is to the member, so a later call can change what it shows.
  if (frames_.empty() || nowMs - readMs_ >= kFramesMs) {
    frames_ = FrameNodes::Read();
    readMs_ = nowMs;
  }
  return frames_;
}

int FrameNodes::NodeOf(uint64_t pfn) const {
  if (blockPages_ == 0) return -1;
  // With 32768 pages a block, frame 100000 falls in block 3.
  const uint64_t block = pfn / blockPages_;
  return block < nodeOfBlock_.size() ? nodeOfBlock_[block] : -1;
}

Result<Sampled> Sample(const Target& t, const FrameNodes& frames, bool clear, const std::vector<Range>& before) {
  if (!Same(t)) return Fail(Error::Errno(ESRCH).Wrap(fmt::format("Failed to read the pages of process {}", t.pid)));
  auto ranges = Ranges(t.pid);
  if (!ranges) return Fail(ranges.error());
  // Taken when the virtual size is over four times the resident size plus 1 GiB: with 1 GiB
  // resident, above 5 GiB. If smaps cannot be read, the full list of mappings is used.
  if (auto sizes = Sizes(t.pid); sizes && sizes->second > 4 * sizes->first + (1ull << 30)) {
    if (auto populated = Populated(t.pid, *ranges)) ranges = std::move(*populated);
  }
  const std::string path = fmt::format("/proc/{}/pagemap", t.pid);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::Errno(errno).Wrap("Failed to open " + path));
  const uint64_t page = PageSize();
  // The entries of all mappings first, so that the clear follows the read at once.
  std::vector<uint64_t> entries;
  std::vector<std::pair<size_t, size_t>> spans;  // per range: first entry and count
  uint64_t virtualPages = 0;
  // Adding up the sizes first lets one reservation serve all the reads, so that no regrowth delays
  // the clear.
  for (const auto& r : *ranges) virtualPages += (r.end - r.start) / page;
  entries.reserve(virtualPages);
  for (const auto& r : *ranges) {
    const size_t first = entries.size();
    for (uint64_t at = r.start; at < r.end;) {
      const uint64_t n = std::min<uint64_t>((r.end - at) / page, 65536);
      const size_t had = entries.size();
      entries.resize(had + n);
      const ssize_t got = ::pread(fd, entries.data() + had, n * 8, static_cast<off_t>(at / page * 8));
      // Only whole entries that arrived are kept, and a failed read counts as none. The span
      // recorded below may therefore be shorter than its range.
      entries.resize(had + static_cast<size_t>(std::max<ssize_t>(got, 0)) / 8);
      if (got <= 0 || static_cast<uint64_t>(got) < n * 8) break;  // the mapping went away under the read
      at += n * page;
    }
    spans.emplace_back(first, entries.size() - first);
  }
  ::close(fd);
  // This has to follow the read, since it wipes the bits just collected. Writes that fall between
  // the two go unseen, so the parsing waits until afterwards.
  if (clear) {
    if (auto r = ClearWritten(t); !r) return Fail(r.error());
  }

  // Huge pages are told by their frames (2 MiB aligned and contiguous) and confirmed from
  // kpageflags where it can be read.
  static const int kpageflags = ::open("/proc/kpageflags", O_RDONLY | O_CLOEXEC);
  // 512 with 4 KiB pages.
  const uint64_t huge = (2u << 20) / page;
  Sampled s;
  size_t present = 0;
  for (uint64_t e : entries) present += (e & kPresent) != 0;
  s.pages.reserve(present);
  bool frameless = false;
  for (size_t ri = 0; ri < ranges->size(); ri++) {
    const Range& r = (*ranges)[ri];
    // A range is known only if both its ends match one from before, so a heap that has grown
    // counts as unknown as a whole.
    const bool unknown = std::find(before.begin(), before.end(), r) == before.end();
    const auto [first, count] = spans[ri];
    for (size_t i = 0; i < count;) {
      const uint64_t e = entries[first + i];
      const uint64_t addr = r.start + i * page;
      // Pages shared with other processes are left out, as the flag used for moving takes only
      // pages that this process alone maps.
      if (!(e & kPresent) || !(e & kExclusive)) {
        i++;
        continue;
      }
      const uint64_t pfn = e & kPfnMask;
      // One hidden frame number is enough to have the nodes of all pages asked from move_pages
      // below.
      if (pfn == 0) frameless = true;
      uint32_t n = 1;
      // Address and frame must both be 2 MiB aligned, and all 512 entries must have been read, as
      // the loop below looks at each of them.
      if (pfn != 0 && addr % (huge * page) == 0 && pfn % huge == 0 && i + huge <= count) {
        size_t j = 1;
        while (j < huge) {
          const uint64_t f = entries[first + i + j];
          // The written bits must agree too, because the result has one written flag for the whole
          // huge page. If any entry differs, only this base page is recorded and the next is
          // examined by itself.
          if (!(f & kPresent) || (f & kPfnMask) != pfn + j || (f & kSoftDirty) != (e & kSoftDirty)) break;
          j++;
        }
        // Starts as if confirmed, so that the frame numbers alone decide when kpageflags could not
        // be opened. A failed read of an open file sets it to 0, and the page counts as a base
        // page.
        uint64_t flags = kKpfThp;
        if (j == huge && kpageflags >= 0 && ::pread(kpageflags, &flags, 8, static_cast<off_t>(pfn * 8)) != 8) flags = 0;
        if (j == huge && (flags & kKpfThp)) n = static_cast<uint32_t>(huge);
      }
      s.pages.push_back({.addr = addr, .node = static_cast<int16_t>(frames.NodeOf(pfn)), .pages = static_cast<uint16_t>(n),
                         .written = (e & kSoftDirty) != 0, .unknown = unknown});
      i += n;
    }
  }
  // Moved out only now, as the loop above held references into it.
  s.ranges = std::move(*ranges);

  // An empty frame table leads here as well, since NodeOf then answered -1 for every page.
  if (frameless || frames.empty()) {
    // No frame numbers for this reader: ask move_pages, which misses pages under NUMA hinting.
    std::vector<void*> addrs;
    std::vector<int> status;
    for (size_t i = 0; i < s.pages.size(); i += kQueryBatch) {
      const size_t n = std::min(kQueryBatch, s.pages.size() - i);
      addrs.resize(n);
      status.assign(n, -1);
      for (size_t j = 0; j < n; j++) addrs[j] = reinterpret_cast<void*>(s.pages[i + j].addr);
      if (MovePagesCall(t.pid, n, addrs.data(), nullptr, status.data(), 0) != 0) {
        return Fail(Error::Errno(errno).Wrap(fmt::format("Failed to query the pages of process {}", t.pid)));
      }
      // A negative status is an errno, not a node, and is stored as -1.
      for (size_t j = 0; j < n; j++) s.pages[i + j].node = static_cast<int16_t>(status[j] >= 0 ? status[j] : -1);
    }
  }
  return s;
}

Result<std::pair<uint64_t, uint64_t>> Sizes(uint32_t pid) {
  auto statm = fs::ReadFile(fmt::format("/proc/{}/statm", pid));
  if (!statm) return Fail(statm.error());
  std::istringstream in(*statm);
  uint64_t vsz = 0, rss = 0;
  if (!(in >> vsz >> rss)) return Fail(Error::System(fmt::format("unexpected /proc/{}/statm", pid)));
  // statm lists the virtual size first and counts in pages; the pair has the resident size first,
  // in bytes.
  return std::pair{rss * PageSize(), vsz * PageSize()};
}

Result<void> ClearWritten(const Target& t) {
  // Comparing the start time first avoids clearing the bits of a process that has since taken over
  // the PID.
  if (!Same(t)) return Fail(Error::Errno(ESRCH).Wrap(fmt::format("Failed to clear the bits of process {}", t.pid)));
  const std::string path = fmt::format("/proc/{}/clear_refs", t.pid);
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::Errno(errno).Wrap("Failed to open " + path));
  // "4" clears the soft-dirty bits only; the pages' reference bits stay for the kernel's reclaim.
  const bool ok = ::write(fd, "4", 1) == 1;
  // Saved because close may change errno.
  const int err = errno;
  ::close(fd);
  if (!ok) return Fail(Error::Errno(err).Wrap("Failed to write " + path));
  return {};
}

namespace {

// Reads one byte of each page from outside the process. A page whose entry carries the NUMA-hinting
// protection takes the hinting fault, which makes the entry an ordinary one again; the read sets
// no soft-dirty bit.
void Touch(uint32_t pid, const std::vector<void*>& addrs) {
  std::vector<char> sink(kTouchBatch);
  std::vector<iovec> local(1), remote;
  for (size_t i = 0; i < addrs.size();) {
    const size_t n = std::min(kTouchBatch, addrs.size() - i);
    remote.resize(n);
    // Each page gives one byte, and the sink has room for a full batch of them; their values are
    // never used.
    for (size_t j = 0; j < n; j++) remote[j] = {addrs[i + j], 1};
    local[0] = {sink.data(), n};
    // With one byte a page, the result is a count of pages. If 10 of 512 arrive, the eleventh was
    // unreadable and i advances by 11; a call that fails outright skips one page.
    const ssize_t got = ::process_vm_readv(static_cast<pid_t>(pid), local.data(), 1, remote.data(), n, 0);
    // The read stops at the first page it cannot read; go on after it.
    i += got > 0 ? static_cast<size_t>(got) + (static_cast<size_t>(got) < n ? 1 : 0) : 1;
    if (got < 0 && (errno == ESRCH || errno == EPERM)) return;
  }
}

}  // namespace

// Every requested page ends up counted in toNode and total or listed in held, unless the process
// goes away, in which case gone is set and the counts so far are returned.
Moved Move(const Target& t, const std::vector<PageMoveRequest>& moves, int nodes) {
  Moved m;
  m.toNode.assign(static_cast<size_t>(std::max(nodes, 0)), 0);
  std::vector<void*> addrs, again;
  std::vector<int> dest, status, againDest;
  std::vector<uint32_t> weight, againWeight;
  // Returns false when the process is gone.
  auto batch = [&](std::vector<void*>& a, std::vector<int>& d, std::vector<uint32_t>& w, bool retry) {
    const size_t n = a.size();
    // The preset -1 matches neither a destination nor the two errors that earn a retry, so a page
    // the kernel gave no status for ends up in held.
    status.assign(n, -1);
    // Only a negative result is a failed call; a positive one counts pages that stayed where they
    // were, and their statuses tell which.
    if (MovePagesCall(t.pid, n, a.data(), d.data(), status.data(), kMoveFlag) < 0) {
      // EINVAL: the process has no memory any more, as while it exits.
      if (errno == ESRCH || errno == EPERM || errno == EACCES || errno == EINVAL) return false;
      // ENOMEM and the like: the batch's statuses say which pages made it, if any.
      if (m.error.empty()) m.error = fmt::format("Failed to move pages of process {}: {}", t.pid, ErrnoText(errno));
    }
    for (size_t j = 0; j < n; j++) {
      if (status[j] == d[j] && d[j] >= 0) {
        // A page counts as moved when it now sits on the node it was sent to.
        if (static_cast<size_t>(d[j]) >= m.toNode.size()) m.toNode.resize(d[j] + 1, 0);
        // Counts are in base pages: a huge page is one request but adds its weight of 512.
        m.toNode[d[j]] += w[j];
        m.total += w[j];
      } else if (!retry && (status[j] == -ENOENT || status[j] == -EFAULT)) {
        // Pages under NUMA hinting look absent to move_pages. They are set aside for Touch and one
        // more try, after which the same status puts them in held.
        again.push_back(a[j]);
        againDest.push_back(d[j]);
        againWeight.push_back(w[j]);
      } else {
        m.held.push_back(reinterpret_cast<uint64_t>(a[j]));
      }
    }
    return true;
  };
  for (size_t i = 0; i < moves.size(); i += kMoveBatch) {
    // Checked before each batch, because the PID may pass to another process during a long plan.
    if (!Same(t)) {
      m.gone = true;
      return m;
    }
    const size_t n = std::min(kMoveBatch, moves.size() - i);
    addrs.resize(n);
    dest.resize(n);
    weight.resize(n);
    for (size_t j = 0; j < n; j++) {
      addrs[j] = reinterpret_cast<void*>(moves[i + j].addr);
      dest[j] = moves[i + j].node;
      weight[j] = moves[i + j].pages;
    }
    again.clear();
    againDest.clear();
    againWeight.clear();
    if (!batch(addrs, dest, weight, false)) {
      m.gone = true;
      return m;
    }
    if (again.empty()) continue;
    Touch(t.pid, again);
    // Touching the pages takes time, so the process is checked again before the second try.
    if (!Same(t)) {
      m.gone = true;
      return m;
    }
    std::vector<void*> a2 = again;
    std::vector<int> d2 = againDest;
    std::vector<uint32_t> w2 = againWeight;
    if (!batch(a2, d2, w2, true)) {
      m.gone = true;
      return m;
    }
  }
  return m;
}

std::vector<size_t> NodeRoom(const std::string& zoneinfo, bool promoMark) {
  std::ifstream in(zoneinfo);
  // Per zone: its free pages above its mark (the high watermark, or the promotion mark: printed
  // by some kernels, else the high watermark plus the step from low to high, as the kernel sets
  // it) and above what the zone keeps back from allocations that could use a higher zone (the last
  // figure of its protection), as the kernel's own checks count it. A zone below that adds
  // nothing; nodes sum their zones.
  std::vector<size_t> room;
  size_t free = 0, low = 0, high = 0, promo = 0, protect = 0;
  int node = -1;
  // Example: free 50000, low 10000, high 12000, protection 3000. Against the high watermark the
  // room is 50000 - 15000 = 35000; with promoMark and no printed value the mark is 14000, which
  // leaves 33000.
  auto endZone = [&] {
    if (node >= 0) {
      const size_t mark = !promoMark ? high : promo ? promo : high + (high > low ? high - low : 0);
      const size_t keep = mark + protect;
      room[size_t(node)] += free > keep ? free - keep : 0;
    }
    free = low = high = promo = protect = 0;
  };
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string first, second;
    words >> first;
    if (first == "Node") {
      // Each "Node" line opens a new zone and so closes the one before; the call after the loop
      // closes the last.
      endZone();
      words >> node;
      // A node number out of range discards everything read, so the caller gets an empty result
      // and not a partial one.
      if (node < 0 || node > 4096) return {};
      if (size_t(node) >= room.size()) room.resize(size_t(node) + 1, 0);
      continue;
    }
    if (node < 0) continue;
    size_t n = 0;
    // The first word must match exactly: the per-CPU lists further down print "high:" with a
    // colon, which must not replace the zone's watermark.
    if (first == "pages" && (words >> second) && second == "free" && (words >> n)) free = n;
    else if (first == "low" && (words >> n)) low = n;
    else if (first == "high" && (words >> n)) high = n;
    else if (first == "promo" && (words >> n)) promo = n;
    else if (first == "protection:") {
      // "(0, 2917, 2917, 2917, 2917)": the last figure is for the highest zone an allocation may use.
      if (const auto at = line.find_last_of("(,"); at != std::string::npos) protect = std::strtoull(line.c_str() + at + 1, nullptr, 10);
    }
  }
  endZone();
  return room;
}

NodeTiers ReadTiers(const std::string& sys, const std::string& cxlNodes) {
  NodeTiers t;
  const std::string dir = sys + "/devices/system/node/";
  auto mem = fs::ReadFile(dir + "has_memory");
  auto cpu = fs::ReadFile(dir + "has_cpu");
  // Without the list of nodes with memory, both tiers stay empty and count stays 0.
  if (!mem) return t;
  const std::vector<int> withMemory = NodeList(*mem), withCpu = cpu ? NodeList(*cpu) : std::vector<int>{};
  // The agent's finding, where it has written one, decides; else a node without CPUs is CXL.
  std::optional<std::string> told;
  if (!cxlNodes.empty()) {
    // A list that was read but names no node still decides: every node with memory is then DRAM.
    // Only an unreadable file falls back to the CPU rule.
    if (auto f = fs::ReadFile(cxlNodes)) told = std::move(*f);
  }
  const std::vector<int> cxl = told ? NodeList(*told) : std::vector<int>{};
  for (int n : withMemory) {
    // The highest node number plus one, not how many there are: nodes 0 and 2 give 3.
    t.count = std::max(t.count, n + 1);
    const bool slow = told ? std::find(cxl.begin(), cxl.end(), n) != cxl.end()
                           : std::find(withCpu.begin(), withCpu.end(), n) == withCpu.end();
    (slow ? t.cxl : t.dram).push_back(n);
  }
  // Nodes with CPUs but no memory join neither tier, yet they still widen the count.
  for (int n : withCpu) t.count = std::max(t.count, n + 1);
  return t;
}

std::string CxlNodesFile(const std::string& configDir) {
  return configDir + (configDir.empty() || configDir.back() != '/' ? "/" : "") + "cxl_nodes";
}

std::vector<uint32_t> CgroupProcesses(const std::string& name, const std::string& root) {
  namespace fsys = std::filesystem;
  std::vector<std::string> dirs;
  std::string rel = name;
  while (!rel.empty() && rel.front() == '/') rel.erase(0, 1);
  // A name holding ".." anywhere yields no processes, so it cannot lead the path upwards out of
  // root.
  if (rel.find("..") != std::string::npos) return {};
  std::error_code ec;
  // A path that exists below root is taken as it is. Otherwise a name without a slash is searched
  // for at every depth, and all cgroups of that name are used.
  if (!rel.empty() && fsys::is_directory(root + "/" + rel)) {
    dirs.push_back(root + "/" + rel);
  } else if (!rel.empty() && rel.find('/') == std::string::npos) {
    for (auto it = fsys::recursive_directory_iterator(root, fsys::directory_options::skip_permission_denied, ec);
         !ec && it != fsys::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec) && it->path().filename() == rel) dirs.push_back(it->path().string());
    }
  }
  // Each named cgroup and every cgroup below it.
  std::vector<std::string> all;
  for (const auto& d : dirs) {
    all.push_back(d);
    for (auto it = fsys::recursive_directory_iterator(d, fsys::directory_options::skip_permission_denied, ec);
         !ec && it != fsys::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) all.push_back(it->path().string());
    }
  }
  std::sort(all.begin(), all.end());
  // When one match lies inside another, the walk meets the inner one twice.
  all.erase(std::unique(all.begin(), all.end()), all.end());
  std::vector<uint32_t> pids;
  for (const auto& d : all) {
    auto procs = fs::ReadFile(d + "/cgroup.procs");
    // A cgroup may be removed during the walk; the others are still read.
    if (!procs) continue;
    std::istringstream in(*procs);
    for (uint32_t pid; in >> pid;) pids.push_back(pid);
  }
  std::sort(pids.begin(), pids.end());
  pids.erase(std::unique(pids.begin(), pids.end()), pids.end());
  return pids;
}

bool PreferOwnMemoryOn(const std::vector<int>& nodes) {
  static std::vector<int> asked;
  static bool inPlace = false;
  // A refusal is remembered like a success, so the kernel is not asked again until the list
  // differs. An empty list on the very first call returns false without any system call.
  if (nodes == asked) return inPlace;
  asked = nodes;
  std::vector<unsigned long> mask;
  constexpr int kBits = 8 * sizeof(unsigned long);
  int first = -1;
  for (int n : nodes) {
    if (n < 0 || n >= 4096) continue;
    if (size_t(n / kBits) >= mask.size()) mask.resize(size_t(n / kBits) + 1, 0);
    // With 64-bit words, node 65 is bit 1 of word 1.
    mask[size_t(n / kBits)] |= 1ul << (n % kBits);
    if (first < 0 || n < first) first = n;
  }
  // The kernel reads one bit fewer than maxnode says, so one 64-bit word is announced as 65.
  const unsigned long maxnode = mask.size() * kBits + 1;
  // With no usable node the thread goes back to the default policy, which undoes an earlier
  // preference.
  if (first < 0) {
    inPlace = false;
    ::syscall(SYS_set_mempolicy, MPOL_DEFAULT, nullptr, 0);
    return inPlace;
  }
  // Several nodes at once since Linux 5.15; before that, the first of them.
  inPlace = ::syscall(SYS_set_mempolicy, MPOL_PREFERRED_MANY, mask.data(), maxnode) == 0;
  if (!inPlace) {
    // The older mode takes a single node, so the mask is reduced to the lowest one listed.
    std::fill(mask.begin(), mask.end(), 0);
    mask[size_t(first / kBits)] = 1ul << (first % kBits);
    inPlace = ::syscall(SYS_set_mempolicy, MPOL_PREFERRED, mask.data(), maxnode) == 0;
  }
  return inPlace;
}

}  // namespace cord::engine
