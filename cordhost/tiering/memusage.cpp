#include "cordhost/tiering/memusage.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "lib/log/log.h"
#include "lib/proc/proc.h"

namespace cord::tiering {

namespace {

std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) i++;
    size_t j = i;
    while (j < line.size() && !std::isspace(static_cast<unsigned char>(line[j]))) j++;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

// Takes the next line off text; false at its end.
bool NextLine(std::string_view& text, std::string_view& line) {
  if (text.empty()) return false;
  size_t nl = text.find('\n');
  line = text.substr(0, nl);
  text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  return true;
}

// Duration text: 5s, 1.5s, 300ms.
std::string DurationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  if (d.count() < 1000) return fmt::format("{}ms", d.count());
  return fmt::format("{}s", static_cast<double>(d.count()) / 1000);
}

// The node numbers of a header line: every "Node N" in it, left to right.
std::vector<uint32_t> NodeNumbers(std::string_view line) {
  std::vector<uint32_t> nodes;
  for (size_t p = line.find("Node "); p != std::string_view::npos; p = line.find("Node ", p + 1)) {
    size_t d = p + 5, e = d;
    while (e < line.size() && line[e] >= '0' && line[e] <= '9') e++;
    if (e == d) continue;
    uint32_t n = 0;
    auto [end, ec] = std::from_chars(line.data() + d, line.data() + e, n);
    if (ec != std::errc()) {
      log::Printf("Failed to parse NUMA node number {} of numastat header", line.substr(d, e - d));
      continue;
    }
    nodes.push_back(n);
  }
  return nodes;
}

// Megabytes per node in numastat's text, summed into DRAM and CXL.
struct Sums {
  double dram = 0, cxl = 0;
  Result<void> Add(std::string_view s, uint32_t node, const std::set<uint32_t>& cxlNodes) {
    double v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v) || v < 0) {
      return Fail(fmt::format("Failed to parse numastat value {} of node {}", s, node));
    }
    (cxlNodes.contains(node) ? cxl : dram) += v;
    return {};
  }
  Result<MemUsage> Bytes() const {
    MemUsage u;
    for (auto [mb, dst] : {std::pair{dram, &u.dram}, std::pair{cxl, &u.cxl}}) {
      double bytes = mb * 1024 * 1024;
      if (bytes >= 18446744073709551616.0) return Fail(fmt::format("numastat reports {} MB, beyond 64 bits", mb));
      *dst = static_cast<uint64_t>(bytes);
    }
    return u;
  }
};

// Runs numastat with args after "-p"; its standard output and error.
Result<proc::Output> RunNumastat(const std::vector<uint32_t>& pids, const MemUsageOptions& o) {
  std::string dir = o.tools_dir;
  if (dir.empty()) {
    auto self = proc::SelfDir();
    if (!self) return Fail(self.error());
    dir = *self;
  }
  proc::Options po;
  po.timeout = o.timeout;
  po.max_output = 16 << 20;
  // A wide screen keeps every node in one row; the default width splits the table into blocks.
  // The C locale keeps its numbers and messages in the forms read here.
  po.extra_env = {"NUMASTAT_WIDTH=1000000", "LC_ALL=C"};
  std::vector<std::string> argv = {dir + "/numastat", "-p"};
  std::string list;
  for (uint32_t pid : pids) {
    argv.push_back(std::to_string(pid));
    list += (list.empty() ? "" : " ") + argv.back();
  }
  auto out = proc::Run(argv, po);
  if (out && out->timed_out) {
    return Fail(fmt::format("'numastat -p {}' timed out within {}", list, DurationText(o.timeout)));
  }
  if (!out) return Wrapf(out.error(), "Error executing numastat command");
  if (!out->Success()) {
    std::string_view err = out->err;
    err = err.substr(0, err.find('\n'));
    std::string cause = out->term_signal != 0 ? fmt::format("signal {}", out->term_signal)
                                              : fmt::format("exit status {}", out->exit_code);
    if (!err.empty()) cause += fmt::format(": {}", err);
    return Fail(Error::System(cause).Wrap("Error executing numastat command"));
  }
  return std::move(*out);
}

// The PIDs whose memory maps numastat could not read, each with why: it says so on standard
// error ("Can't read /proc/PID/numa_maps: REASON"), leaves the PID out and still ends with
// status 0, so its table alone would read as a process without memory.
std::map<uint32_t, Error> Unreadable(std::string_view err) {
  constexpr std::string_view kHead = "Can't read /proc/", kTail = "/numa_maps: ";
  std::map<uint32_t, Error> out;
  for (std::string_view line; NextLine(err, line);) {
    if (!line.starts_with(kHead)) continue;
    std::string_view rest = line.substr(kHead.size());
    uint32_t pid = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
    if (ec != std::errc() || !std::string_view(end, rest.data() + rest.size()).starts_with(kTail)) continue;
    std::string reason(std::string_view(end, rest.data() + rest.size()).substr(kTail.size()));
    const std::string what = fmt::format("numastat: /proc/{}/numa_maps", pid);
    // The system's texts, which ErrnoText gives in lower case.
    if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
    int errnum = 0;
    for (int e : {EACCES, EPERM, ENOENT, ESRCH}) {
      if (reason == ErrnoText(e)) errnum = e;
    }
    Error e = errnum != 0 ? Error::Errno(errnum, what) : Error::System(fmt::format("{}: {}", what, reason));
    if (errnum == EACCES || errnum == EPERM) {
      e = std::move(e).Wrap(fmt::format("Failed to read the memory maps of process {}, which takes CAP_SYS_PTRACE", pid));
    }
    out.insert_or_assign(pid, std::move(e));
  }
  return out;
}

// numastat splits a table wider than its screen into blocks, each with its own header and
// Total row; only the last block ends with the row-total column.
struct Block {
  std::vector<uint32_t> nodes;
  std::vector<std::string_view> total;
  bool hasTotal = false;
};

}  // namespace

Result<MemUsage> ParseNumastat(std::string_view out, const std::set<uint32_t>& cxlNodes) {
  std::vector<Block> blocks;
  for (std::string_view line; NextLine(out, line);) {
    auto f = Fields(line);
    if (f.empty()) continue;
    if (f[0] == "Node") {
      blocks.emplace_back().nodes = NodeNumbers(line);
    } else if (f[0] == "Total" && f.size() == 1) {
      blocks.emplace_back();  // the header of a block that holds only the row totals
    } else if (f[0] == "Total" && !blocks.empty()) {
      blocks.back().total.assign(f.begin() + 1, f.end());
      blocks.back().hasTotal = true;
    }
  }
  Sums sums;
  for (size_t i = 0; i < blocks.size(); i++) {
    Block& b = blocks[i];
    if (b.nodes.empty()) continue;
    if (!b.hasTotal) return Fail("numastat output has no Total row for its nodes");
    if (i + 1 == blocks.size() && !b.total.empty()) b.total.pop_back();  // the row total
    if (b.total.size() < b.nodes.size()) {
      return Fail(fmt::format("numastat Total row has {} values for {} nodes", b.total.size(), b.nodes.size()));
    }
    for (size_t j = 0; j < b.nodes.size(); j++) {
      if (auto added = sums.Add(b.total[j], b.nodes[j], cxlNodes); !added) return Fail(added.error());
    }
  }
  return sums.Bytes();
}

Result<std::map<uint32_t, MemUsage>> ParseNumastatProcesses(std::string_view out, const std::set<uint32_t>& cxlNodes) {
  std::map<uint32_t, MemUsage> rows;
  std::optional<std::vector<uint32_t>> nodes;
  for (std::string_view line; NextLine(out, line);) {
    auto f = Fields(line);
    if (f.empty()) continue;
    if (f[0] == "PID") {
      // The wide screen keeps one block, whose last column is the row total.
      if (nodes) return Fail("numastat split its process table into blocks");
      if (f.back() != "Total") return Fail("numastat process table has no row-total column");
      nodes = NodeNumbers(line);
      continue;
    }
    uint32_t pid = 0;
    auto [end, ec] = std::from_chars(f[0].data(), f[0].data() + f[0].size(), pid);
    if (!nodes || ec != std::errc() || end != f[0].data() + f[0].size()) continue;
    // "PID (name)" and then a value per node and the row total; the name may hold blanks, so
    // the values are counted from the end.
    if (f.size() < nodes->size() + 2) {
      return Fail(fmt::format("numastat row of PID {} has {} values for {} nodes", pid, f.size() - 1, nodes->size()));
    }
    size_t first = f.size() - 1 - nodes->size();
    Sums sums;
    for (size_t j = 0; j < nodes->size(); j++) {
      if (auto added = sums.Add(f[first + j], (*nodes)[j], cxlNodes); !added) return Fail(added.error());
    }
    auto bytes = sums.Bytes();
    if (!bytes) return Fail(bytes.error());
    rows[pid] = *bytes;
  }
  return rows;
}

Result<MemUsage> GetProcessMemUsage(uint32_t pid, const std::set<uint32_t>& cxlNodes, const MemUsageOptions& o) {
  auto out = RunNumastat({pid}, o);
  if (!out) return Fail(out.error());
  auto unreadable = Unreadable(out->err);
  if (auto it = unreadable.find(pid); it != unreadable.end()) return Fail(std::move(it->second));
  return ParseNumastat(out->out, cxlNodes);
}

std::map<uint32_t, Result<MemUsage>> GetProcessesMemUsage(const std::vector<uint32_t>& pids,
                                                          const std::set<uint32_t>& cxlNodes,
                                                          const MemUsageOptions& o) {
  std::vector<uint32_t> unique;
  std::set<uint32_t> seen;
  for (uint32_t pid : pids) {
    if (seen.insert(pid).second) unique.push_back(pid);
  }
  const size_t per = std::max(2u, o.pids_per_run);
  std::vector<std::vector<uint32_t>> runs;
  for (size_t i = 0; i < unique.size(); i += per) {
    runs.emplace_back(unique.begin() + static_cast<std::ptrdiff_t>(i),
                      unique.begin() + static_cast<std::ptrdiff_t>(std::min(unique.size(), i + per)));
  }
  std::mutex mu;
  std::map<uint32_t, Result<MemUsage>> results;
  std::vector<uint32_t> alone;
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next++) < runs.size();) {
      const auto& run = runs[i];
      // One PID would get numastat's one-process table: that is the run of its own below.
      Result<std::map<uint32_t, MemUsage>> rows = Fail("one PID");
      std::map<uint32_t, Error> unreadable;
      if (run.size() > 1) {
        auto out = RunNumastat(run, o);
        rows = out ? ParseNumastatProcesses(out->out, cxlNodes) : Fail(out.error());
        if (out) unreadable = Unreadable(out->err);
      }
      std::lock_guard l(mu);
      for (uint32_t pid : run) {
        auto row = rows ? rows->find(pid) : std::map<uint32_t, MemUsage>::iterator();
        // Among readable ones numastat lists a process it could not read with zeros.
        if (auto u = unreadable.find(pid); u != unreadable.end()) {
          results.emplace(pid, Fail(std::move(u->second)));
        } else if (rows && row != rows->end()) {
          results.emplace(pid, row->second);
        } else {
          alone.push_back(pid);
        }
      }
    }
  };
  unsigned workers = o.max_numastat != 0 ? o.max_numastat : std::max(2u, 2 * std::thread::hardware_concurrency());
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < workers && i < runs.size(); i++) {
    try {
      threads.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // fewer workers
    }
  }
  for (auto& t : threads) t.join();
  work();  // whatever no worker took


  SplitPool pool(cxlNodes, o);
  for (uint32_t pid : alone) pool.Submit(pid);
  for (auto& [pid, r] : pool.Finish()) results.emplace(pid, std::move(r));
  return results;
}

SplitPool::SplitPool(const std::set<uint32_t>& cxlNodes, const MemUsageOptions& o) : cxl_(cxlNodes), opts_(o) {
  unsigned workers = o.max_numastat != 0 ? o.max_numastat : std::max(2u, 2 * std::thread::hardware_concurrency());
  for (unsigned i = 0; i < workers; i++) {
    try {
      threads_.emplace_back([this] { Work(); });
    } catch (const std::system_error&) {
      break;  // fewer workers; with none, Finish does the work
    }
  }
}

SplitPool::~SplitPool() { Finish(); }

void SplitPool::Submit(uint32_t pid) {
  {
    std::lock_guard l(mu_);
    if (!submitted_.insert(pid).second) return;
    queue_.push_back(pid);
  }
  cv_.notify_one();
}

bool SplitPool::Submitted(uint32_t pid) {
  std::lock_guard l(mu_);
  return submitted_.contains(pid);
}

std::map<uint32_t, Result<MemUsage>>& SplitPool::Finish() {
  {
    std::lock_guard l(mu_);
    closed_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  Work();  // whatever no worker took
  return results_;
}

void SplitPool::Work() {
  for (;;) {
    uint32_t pid;
    {
      std::unique_lock l(mu_);
      cv_.wait(l, [this] { return closed_ || !queue_.empty(); });
      if (queue_.empty()) return;
      pid = queue_.front();
      queue_.pop_front();
    }
    auto r = GetProcessMemUsage(pid, cxl_, opts_);
    std::lock_guard l(mu_);
    results_.emplace(pid, std::move(r));
  }
}

}  // namespace cord::tiering
