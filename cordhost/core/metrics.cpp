/*
 * Turns the kernel's CPU and memory counters, together with the tiering telemetry, into gauge
 * families that a registry collects on a scrape. The file readers return either a complete result
 * or an error; Collect logs the error and stops, or skips a single NUMA node, so families handed
 * over earlier still appear. The order of steps inside Collect therefore decides what survives a
 * failure. The gauges are members of the collectors and keep their children between scrapes.
 * SystemRegistry builds one shared registry on first use and hands out the same one afterwards.
 */
#include "cordhost/core/metrics.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <map>
#include <set>
#include <mutex>
#include <sstream>

#include <fmt/format.h>

#include "lib/fs/fs.h"
#include "lib/log/log.h"
#include "cordhost/tiering/bridge.h"
#include "cordhost/topology/text.h"
#include "cordhost/topology/topology.h"

namespace cord::core {

namespace fs = std::filesystem;
using ::cord::fs::ReadFile;
using metrics::GaugeVec;

namespace {

using topology::kClockTicksPerSecond;
// The time columns of a /proc/stat cpu line, in order.
constexpr std::array<const char*, 10> kModes = {"user", "nice",    "system", "idle",  "iowait",
                                                "irq",  "softirq", "steal",  "guest", "guest_nice"};

// A bad root is logged and nothing more: construction goes on, and the reads in Collect report
// their own errors later.
void CheckRoot(const std::string& root) {
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) {
    log::Line(Error::Errno(errno).Wrap("Failed to open " + root).Long());
  } else if (!S_ISDIR(st.st_mode)) {
    log::Line(Error::New(root + " is not a directory").Wrap("Failed to open " + root).Long());
  }
}

// Splits on runs of spaces and tabs. The views point into the caller's line, so they must not
// outlive it. "Node 1 MemUsed:   500 kB" gives five fields, with "500" at index 3.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) i++;
    size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t') j++;
    // With trailing blanks j stays equal to i at the end of the line, and no empty field is added.
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

// The agent's one decimal reader, at the width of T.
template <class T>
Result<T> ParseUint(std::string_view s) {
  // The bit width follows from T, 32 for uint32_t and 64 for uint64_t.
  auto v = topology::ParseUint(s, static_cast<int>(8 * sizeof(T)));
  if (!v) return Fail(v.error());
  return static_cast<T>(*v);
}

// Slot i of ticks belongs to kModes[i]; the values are still clock ticks, not seconds.
struct CPUStat {
  std::string cpu;  // "" for the aggregate line
  std::array<double, 10> ticks{};
};

// One bad CPU line fails the whole text, so Collect never publishes part of a reading.
Result<std::vector<CPUStat>> ParseStat(const std::string& text) {
  std::vector<CPUStat> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    auto f = Fields(line);
    if (f.empty() || !f[0].starts_with("cpu")) continue;
    CPUStat s;
    // "cpu10" leaves "10", while the aggregate line "cpu" leaves an empty string, which Collect
    // uses to tell the two apart.
    s.cpu = std::string(f[0].substr(3));
    if (!s.cpu.empty() && !ParseUint<uint32_t>(s.cpu)) return Fail(fmt::format("invalid CPU line {:?}", line));
    // Field 0 is the CPU name, so column c fills slot c - 1. Columns past the tenth are ignored,
    // and those a shorter line lacks stay 0.
    for (size_t c = 1; c < f.size() && c <= 10; c++) {
      auto v = ParseUint<uint64_t>(f[c]);
      if (!v) return Wrapf(v.error(), fmt::format("Failed to parse /proc/stat line {:?}", line));
      s.ticks[c - 1] = static_cast<double>(*v);
    }
    out.push_back(std::move(s));
  }
  return out;
}

// Errors that mean a frequency file is not offered to this agent. cpuinfo_cur_freq, for one, is
// commonly readable by root alone.
bool MissingOrDenied(int err) { return err == ENOENT || err == EACCES || err == EPERM; }

// The six frequency files of the table, in hand-over order.
constexpr std::array<const char*, 6> kFreqFiles = {"cpuinfo_cur_freq", "cpuinfo_min_freq", "cpuinfo_max_freq",
                                                   "scaling_cur_freq", "scaling_min_freq", "scaling_max_freq"};
constexpr std::array<const char*, 5> kFreqTextFiles = {"scaling_available_governors", "scaling_driver",
                                                       "scaling_governor", "related_cpus", "scaling_setspeed"};

// Slot i of khz holds the value of kFreqFiles[i] and is empty when that file is missing or denied.
struct CPUFreq {
  std::string cpu;
  std::array<std::optional<uint64_t>, 6> khz;
};

// Returns one entry for each CPU that has a cpufreq directory. A machine with CPUs but no such
// directories gives an empty list, not an error; a listing without a single CPU is an error.
Result<std::vector<CPUFreq>> ReadFrequencies(const std::string& sys) {
  const std::string base = sys + "/devices/system/cpu";
  std::vector<std::pair<uint32_t, std::string>> cpus;
  std::error_code ec;
  // The error_code overloads keep a failed open or step from throwing; either one ends the loop
  // and is reported after it.
  for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename();
    if (name.size() < 4 || !name.starts_with("cpu")) continue;
    // Siblings such as "cpufreq" and "cpuidle" also start with "cpu" and drop out here because
    // their rest is not a number.
    if (auto n = ParseUint<uint32_t>(std::string_view(name).substr(3))) cpus.emplace_back(*n, name.substr(3));
  }
  if (ec) return Fail(Error::System(ec.message()).Wrap("Failed to list " + base));
  if (cpus.empty()) return Fail("Failed to find any CPU in " + base);
  // The pairs sort by number first, so cpu2 comes before cpu10. The text is kept beside it for the
  // path and the label.
  std::ranges::sort(cpus);
  std::vector<CPUFreq> out;
  for (const auto& [n, text] : cpus) {
    const std::string dir = base + "/cpu" + text + "/cpufreq";
    if (!fs::is_directory(dir, ec)) continue;
    CPUFreq f{text, {}};
    for (size_t i = 0; i < kFreqFiles.size(); i++) {
      const std::string p = dir + "/" + kFreqFiles[i];
      auto s = ReadFile(p);
      if (!s) {
        if (MissingOrDenied(s.error().Errnum())) continue;
        return Fail(s.error());
      }
      // Sysfs values end in a newline, which has to go before the number is parsed.
      std::string_view v = *s;
      while (!v.empty() && (v.back() == '\n' || v.back() == ' ')) v.remove_suffix(1);
      auto khz = ParseUint<uint64_t>(v);
      if (!khz) return Wrapf(khz.error(), "Failed to parse " + p);
      f.khz[i] = *khz;
    }
    // The contents are dropped and just the outcome of each read counts. Unlike the six frequency
    // files, a missing one here fails the whole call.
    for (const char* t : kFreqTextFiles) {
      if (auto s = ReadFile(dir + "/" + t); !s) return Fail(s.error());
    }
    out.push_back(std::move(f));
  }
  return out;
}

}  // namespace

// The label names given here fix the order of the values passed to Set: CPUTime takes the CPU
// first, then the mode.
CPUCollector::CPUCollector(std::string proc_root, std::string sys_root)
    : CPUTimeAvg("cpu_time_avg_seconds", "CPU time (averaged over all CPUs) in seconds.", {"mode"}),
      CPUTime("cpu_time_seconds", "CPU time in seconds.", {"cpu", "mode"}),
      CpuinfoCurFreq("cpuinfo_frequency_current_hertz", "Current cpuinfo frequency in hertz.", {"cpu"}),
      CpuinfoMinFreq("cpuinfo_frequency_min_hertz", "Minimum cpuinfo frequency in hertz.", {"cpu"}),
      CpuinfoMaxFreq("cpuinfo_frequency_max_hertz", "Maximum cpuinfo frequency in hertz.", {"cpu"}),
      ScalingCurFreq("scaling_frequency_current_hertz", "Current scaling frequency in hertz.", {"cpu"}),
      ScalingMinFreq("scaling_frequency_min_hertz", "Minimum scaling frequency in hertz.", {"cpu"}),
      ScalingMaxFreq("scaling_frequency_max_hertz", "Maximum scaling frequency in hertz.", {"cpu"}),
      proc_(std::move(proc_root)),
      sys_(std::move(sys_root)) {
  CheckRoot(proc_);
  CheckRoot(sys_);
}

// The pointers lead to members, so they are valid only as long as the collector.
std::vector<const GaugeVec*> CPUCollector::Describe() const {
  return {&CPUTimeAvg,     &CPUTime,        &CpuinfoCurFreq, &CpuinfoMinFreq,
          &CpuinfoMaxFreq, &ScalingCurFreq, &ScalingMinFreq, &ScalingMaxFreq};
}

// Hands over the time families before the frequencies are read. If /proc/stat fails, the method
// returns at once and the frequencies are left out as well.
void CPUCollector::Collect(const metrics::Handover& out) {
  auto text = ReadFile(proc_ + "/stat");
  auto stats = text ? ParseStat(*text) : Result<std::vector<CPUStat>>(std::unexpected(text.error()));
  if (!stats) {
    log::Line(stats.error().Long());
    return;
  }
  // Points into *stats, which must not change while total is in use.
  const CPUStat* total = nullptr;
  size_t n = 0;
  for (const auto& s : *stats) {
    if (s.cpu.empty()) total = &s;
    else n++;
  }
  // Without per-CPU lines n is 0 and the division has no meaning, so the averages are left as they
  // were.
  if (total != nullptr && n > 0) {
    for (size_t m = 0; m < kModes.size(); m++) {
      // The aggregate line sums the CPUs, hence the division by n: 400 user ticks at 100 ticks a
      // second over 2 CPUs give 2 seconds.
      CPUTimeAvg.Set({kModes[m]}, total->ticks[m] / kClockTicksPerSecond / static_cast<double>(n));
    }
  }
  out(CPUTimeAvg);
  for (const auto& s : *stats) {
    if (s.cpu.empty()) continue;
    for (size_t m = 0; m < kModes.size(); m++) {
      CPUTime.Set({s.cpu, kModes[m]}, s.ticks[m] / kClockTicksPerSecond);
    }
  }
  out(CPUTime);

  auto freqs = ReadFrequencies(sys_);
  if (!freqs) {
    log::Line(freqs.error().Long());
    return;
  }
  // Must keep the order of kFreqFiles, since index i picks both the value and its family.
  const std::array<GaugeVec*, 6> fams = {&CpuinfoCurFreq, &CpuinfoMinFreq, &CpuinfoMaxFreq,
                                         &ScalingCurFreq, &ScalingMinFreq, &ScalingMaxFreq};
  for (const auto& f : *freqs) {
    for (size_t i = 0; i < fams.size(); i++) {
      // The kernel reports kilohertz: 2400000 becomes 2.4e9 hertz.
      if (f.khz[i]) fams[i]->Set({f.cpu}, static_cast<double>(*f.khz[i]) * 1000);
    }
  }
  for (GaugeVec* g : fams) out(*g);
}

// CXLWriteSystemTP has no labels because it holds a single value for the whole system.
MemoryCollector::MemoryCollector(tiering::CollectorOptions o)
    : MemoryUsage("memory_usage_bytes", "Memory usage of each NUMA node in bytes.", {"numa_node"}),
      MemoryUsageTotal("memory_usage_total_bytes", "Total memory usage in bytes.", {"memory_type"}),
      DRAMReadTP("dram_read_bytes_per_second", "DRAM read throughput in bytes per second.", {"numa_node"}),
      DRAMWriteTP("dram_write_bytes_per_second", "DRAM write throughput in bytes per second.", {"numa_node"}),
      CXLReadTP("cxl_read_bytes_per_second", "CXL read throughput in bytes per second.", {"numa_node"}),
      CXLWriteSystemTP("cxl_write_system_bytes_per_second", "CXL write system-wide throughput in bytes per second."),
      DRAMTP("dram_throughput_bytes_per_second", "DRAM throughput in bytes per second.", {"numa_node"}),
      CXLTP("cxl_throughput_bytes_per_second", "CXL throughput in bytes per second.", {"numa_node"}),
      CacheTP("cache_throughput_bytes_per_second", "Cache throughput in bytes per second.", {"numa_node"}),
      o_(std::move(o)) {}

std::vector<const GaugeVec*> MemoryCollector::Describe() const {
  return {&MemoryUsage, &MemoryUsageTotal, &DRAMReadTP, &DRAMWriteTP, &CXLReadTP,
          &CXLWriteSystemTP, &DRAMTP, &CXLTP, &CacheTP};
}

// Works in three stages: usage by node, totals that need the topology, then telemetry. A failed
// stage returns and takes the later ones with it, but not what was already handed over.
void MemoryCollector::Collect(const metrics::Handover& out) {
  const std::string base = o_.topo.sys_root + "/devices/system/node";
  std::vector<std::string> nodes;
  std::error_code ec;
  for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename();
    // The digit test keeps out entries that merely begin with "node".
    if (name.size() > 4 && name.starts_with("node") && name[4] >= '0' && name[4] <= '9') nodes.push_back(name);
  }
  // A host without the node directory counts as having no nodes, and collection goes on with zero
  // totals.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    log::Line(Error::System(ec.message()).Wrap("Failed to list NUMA nodes in " + base).Long());
    return;
  }
  std::ranges::sort(nodes);

  std::map<uint32_t, uint64_t> kbByNode;
  uint64_t totalKB = 0;
  for (const auto& name : nodes) {
    const std::string dir = base + "/" + name;
    auto text = ReadFile(dir + "/meminfo");
    if (!text) {
      log::Line(text.error().Long());
      continue;
    }
    std::istringstream in(*text);
    std::string line;
    while (std::getline(in, line)) {
      auto f = Fields(line);
      // In "Node 0 MemUsed: 1000 kB" field 1 is the node, field 2 the key and field 3 the amount.
      // The node ID is taken from this line, not from the directory name.
      if (f.size() < 4 || !f[2].ends_with("MemUsed:")) continue;
      auto kb = ParseUint<uint64_t>(f[3]);
      if (!kb) {
        log::Printf("Failed to parse MemUsed in {}: {}", dir, kb.error().Short());
        break;
      }
      auto node = ParseUint<uint32_t>(f[1]);
      if (!node) {
        log::Printf("Failed to parse NUMA node ID in {}: {}", dir, node.error().Short());
        break;
      }
      // Recorded only once both numbers have parsed, so the map, the gauge and the total agree.
      kbByNode[*node] = *kb;
      MemoryUsage.Set({std::string(f[1])}, static_cast<double>(*kb) * 1024);
      totalKB += *kb;
      break;
    }
  }
  out(MemoryUsage);

  // Several CXL devices may share one node; its memory counts once.
  auto cxlNodes = topology::GetCXLNumaSet(o_.topo);
  if (!cxlNodes) {
    log::Line(cxlNodes.error().Long());
    return;
  }
  uint64_t cxlKB = 0;
  for (uint32_t node : *cxlNodes) {
    // A CXL node whose meminfo gave no reading adds nothing.
    if (auto it = kbByNode.find(node); it != kbByNode.end()) cxlKB += it->second;
  }
  MemoryUsageTotal.Set({"all"}, static_cast<double>(totalKB) * 1024);
  MemoryUsageTotal.Set({"cxl"}, static_cast<double>(cxlKB) * 1024);
  // The min keeps the unsigned subtraction from wrapping. With 1500 kB in total and 500 kB on CXL
  // nodes, DRAM is 1000 kB, or 1024000 bytes.
  MemoryUsageTotal.Set({"dram"}, static_cast<double>(totalKB - std::min(cxlKB, totalKB)) * 1024);
  out(MemoryUsageTotal);

  // Starts fresh on each call, so a field the report leaves unset is not carried over from an
  // earlier scrape.
  tiering::Telemetry t;
  if (auto r = o_.reports.telemetry(t); !r) {
    log::Line(r.error().Long());
    return;
  }
  // The index in the vector becomes the numa_node label. Children are not removed: after three
  // values and then two, index 2 still shows its old number. The family is handed over even
  // without new values.
  auto list = [&](GaugeVec& g, const std::optional<std::vector<double>>& values) {
    if (values) {
      for (size_t i = 0; i < values->size(); i++) g.Set({std::to_string(i)}, (*values)[i]);
    }
    out(g);
  };
  list(DRAMReadTP, t.DRAMReadTP);
  list(DRAMWriteTP, t.DRAMWriteTP);
  list(CXLReadTP, t.CXLReadTP);
  // Handed over only with a fresh value, unlike the lists, so an earlier reading is not shown
  // again.
  if (t.CXLWriteSystemTP) {
    CXLWriteSystemTP.Set(*t.CXLWriteSystemTP);
    out(CXLWriteSystemTP);
  }
  list(DRAMTP, t.DRAMTP);
  list(CXLTP, t.CXLTP);
  list(CacheTP, t.CacheTP);
}

// If either registration fails, the half-filled registry is destroyed and the caller gets just the
// error.
Result<std::unique_ptr<metrics::Registry>> NewRegistry(const tiering::CollectorOptions& o) {
  auto r = std::make_unique<metrics::Registry>();
  if (auto e = r->Register(std::make_unique<CPUCollector>(o.topo.proc_root, o.topo.sys_root)); !e) {
    return Wrapf(e.error(), "Failed to register the CPU collector");
  }
  if (auto e = r->Register(std::make_unique<MemoryCollector>(o)); !e) {
    return Wrapf(e.error(), "Failed to register the memory collector");
  }
  return r;
}

namespace {
std::once_flag systemOnce;
// Holds an error until InitSystemRegistry has run, then the registry or the reason it could not be
// built.
Result<std::unique_ptr<metrics::Registry>> systemRegistry = Fail("The system registry was not built");
}  // namespace

Result<void> InitSystemRegistry() {
  // Concurrent first callers wait here for the one that builds. A returned error is stored like a
  // success, so it is not tried again.
  std::call_once(systemOnce, [] { systemRegistry = NewRegistry(); });
  if (!systemRegistry) return Fail(systemRegistry.error());
  return {};
}

// The pointer is borrowed: the static above keeps ownership and callers must not delete it.
Result<const metrics::Registry*> SystemRegistry() {
  if (auto r = InitSystemRegistry(); !r) return Fail(r.error());
  return systemRegistry->get();
}

}  // namespace cord::core
