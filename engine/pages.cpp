#include "pages.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "fs/fs.h"
#include "proc/stat.h"

namespace cord::engine {

namespace {

constexpr uint64_t kPresent = 1ull << 63, kExclusive = 1ull << 56, kSoftDirty = 1ull << 55;
constexpr size_t kQueryBatch = 8192, kMoveBatch = 1024;
constexpr int kMoveFlag = 1 << 1;  // MPOL_MF_MOVE: pages that only this process maps

long PageSize() {
  static const long size = ::sysconf(_SC_PAGESIZE);
  return size;
}

long MovePagesCall(uint32_t pid, size_t n, void** pages, const int* nodes, int* status, int flags) {
  return ::syscall(SYS_move_pages, static_cast<pid_t>(pid), n, pages, nodes, status, flags);
}

struct Range {
  uint64_t start, end;
};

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
    if (r2.ec != std::errc() || b <= a) continue;
    if (line.find("[vsyscall]") != std::string::npos || line.find("[vvar]") != std::string::npos) continue;
    out.push_back({a, b});
  }
  return out;
}

}  // namespace

std::optional<uint64_t> StartTime(uint32_t pid) {
  auto text = fs::ReadFile(fmt::format("/proc/{}/stat", pid));
  if (!text) return std::nullopt;
  auto stat = proc::ParseProcStat(*text);
  if (!stat) return std::nullopt;
  return stat->starttime;
}

bool Same(const Target& t) {
  auto s = StartTime(t.pid);
  return s && *s == t.start;
}

Result<std::vector<ResidentPage>> Resident(const Target& t) {
  if (!Same(t)) return Fail(Error::Errno(ESRCH).Wrap(fmt::format("Failed to read the pages of process {}", t.pid)));
  auto ranges = Ranges(t.pid);
  if (!ranges) return Fail(ranges.error());
  const std::string path = fmt::format("/proc/{}/pagemap", t.pid);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::Errno(errno).Wrap("Failed to open " + path));
  const uint64_t page = PageSize();
  std::vector<ResidentPage> out;
  std::vector<uint64_t> entries;
  for (const auto& r : *ranges) {
    for (uint64_t at = r.start; at < r.end;) {
      const uint64_t n = std::min<uint64_t>((r.end - at) / page, 65536);
      entries.resize(n);
      const ssize_t got = ::pread(fd, entries.data(), n * 8, static_cast<off_t>(at / page * 8));
      if (got <= 0) break;  // the mapping went away under the read
      for (size_t i = 0; i < static_cast<size_t>(got) / 8; i++) {
        const uint64_t e = entries[i];
        if ((e & kPresent) && (e & kExclusive)) out.push_back({at + i * page, -1, (e & kSoftDirty) != 0});
      }
      at += n * page;
    }
  }
  ::close(fd);

  // Where each page is: move_pages without target nodes only reports.
  std::vector<void*> addrs;
  std::vector<int> status;
  for (size_t i = 0; i < out.size(); i += kQueryBatch) {
    const size_t n = std::min(kQueryBatch, out.size() - i);
    addrs.resize(n);
    status.assign(n, -1);
    for (size_t j = 0; j < n; j++) addrs[j] = reinterpret_cast<void*>(out[i + j].addr);
    if (MovePagesCall(t.pid, n, addrs.data(), nullptr, status.data(), 0) != 0) {
      return Fail(Error::Errno(errno).Wrap(fmt::format("Failed to query the pages of process {}", t.pid)));
    }
    for (size_t j = 0; j < n; j++) out[i + j].node = status[j];
  }
  std::erase_if(out, [](const ResidentPage& p) { return p.node < 0; });
  return out;
}

Result<std::pair<uint64_t, uint64_t>> Sizes(uint32_t pid) {
  auto statm = fs::ReadFile(fmt::format("/proc/{}/statm", pid));
  if (!statm) return Fail(statm.error());
  std::istringstream in(*statm);
  uint64_t vsz = 0, rss = 0;
  if (!(in >> vsz >> rss)) return Fail(Error::System(fmt::format("unexpected /proc/{}/statm", pid)));
  return std::pair{rss * PageSize(), vsz * PageSize()};
}

Result<void> ClearWritten(const Target& t) {
  if (!Same(t)) return Fail(Error::Errno(ESRCH).Wrap(fmt::format("Failed to clear the bits of process {}", t.pid)));
  const std::string path = fmt::format("/proc/{}/clear_refs", t.pid);
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::Errno(errno).Wrap("Failed to open " + path));
  // "4" clears the soft-dirty bits only; the pages' reference bits stay for the kernel's reclaim.
  const bool ok = ::write(fd, "4", 1) == 1;
  const int err = errno;
  ::close(fd);
  if (!ok) return Fail(Error::Errno(err).Wrap("Failed to write " + path));
  return {};
}

Moved Move(const Target& t, const std::vector<std::pair<uint64_t, int>>& moves, int nodes) {
  Moved m;
  m.toNode.assign(static_cast<size_t>(std::max(nodes, 0)), 0);
  std::vector<void*> addrs;
  std::vector<int> dest, status;
  for (size_t i = 0; i < moves.size(); i += kMoveBatch) {
    if (!Same(t)) {
      m.gone = true;
      return m;
    }
    const size_t n = std::min(kMoveBatch, moves.size() - i);
    addrs.resize(n);
    dest.resize(n);
    status.assign(n, -1);
    for (size_t j = 0; j < n; j++) {
      addrs[j] = reinterpret_cast<void*>(moves[i + j].first);
      dest[j] = moves[i + j].second;
    }
    if (MovePagesCall(t.pid, n, addrs.data(), dest.data(), status.data(), kMoveFlag) < 0) {
      if (errno == ESRCH || errno == EPERM || errno == EACCES) {
        m.gone = true;
        return m;
      }
      // ENOMEM and the like: the batch's statuses say which pages made it, if any.
      if (m.error.empty()) m.error = fmt::format("Failed to move pages of process {}: {}", t.pid, ErrnoText(errno));
    }
    // A page counts as moved when it now sits on the node it was sent to.
    for (size_t j = 0; j < n; j++) {
      if (status[j] == dest[j] && dest[j] >= 0) {
        if (static_cast<size_t>(dest[j]) >= m.toNode.size()) m.toNode.resize(dest[j] + 1, 0);
        m.toNode[dest[j]]++;
        m.total++;
      }
    }
  }
  return m;
}

NodeTiers ReadTiers(const std::string& sys) {
  NodeTiers t;
  for (int n = 0;; n++) {
    const std::string dir = fmt::format("{}/devices/system/node/node{}", sys, n);
    if (::access(dir.c_str(), F_OK) != 0) break;
    t.count = n + 1;
    auto cpus = fs::ReadFile(dir + "/cpulist");
    const bool hasCpus = cpus && cpus->find_first_not_of(" \n") != std::string::npos;
    if (hasCpus) {
      t.dram.push_back(n);
      continue;
    }
    auto mem = fs::ReadFile(dir + "/meminfo");
    // "Node 1 MemTotal:       1007992 kB"
    if (mem && mem->find("MemTotal:") != std::string::npos) {
      std::istringstream in(mem->substr(mem->find("MemTotal:") + 9));
      uint64_t kb = 0;
      if (in >> kb && kb > 0) t.cxl.push_back(n);
    }
  }
  return t;
}

std::vector<uint32_t> CgroupProcesses(const std::string& name, const std::string& root) {
  namespace fsys = std::filesystem;
  std::vector<std::string> dirs;
  std::string rel = name;
  while (!rel.empty() && rel.front() == '/') rel.erase(0, 1);
  if (rel.find("..") != std::string::npos) return {};
  if (!rel.empty() && fsys::is_directory(root + "/" + rel)) {
    dirs.push_back(root + "/" + rel);
  } else if (!rel.empty() && rel.find('/') == std::string::npos) {
    std::error_code ec;
    for (auto it = fsys::recursive_directory_iterator(root, fsys::directory_options::skip_permission_denied, ec);
         !ec && it != fsys::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec) && it->path().filename() == rel) dirs.push_back(it->path().string());
    }
  }
  std::vector<uint32_t> pids;
  for (const auto& d : dirs) {
    auto procs = fs::ReadFile(d + "/cgroup.procs");
    if (!procs) continue;
    std::istringstream in(*procs);
    for (uint32_t pid; in >> pid;) pids.push_back(pid);
  }
  return pids;
}

}  // namespace cord::engine
