// The two halves of bench/engine/versus-kernel:
//   engine_versus_kernel work SIZE_MIB HOT_MIB FIRST_MIB SECOND_MIB SWITCH_S SLOW_FROM_MIB SLOW_NODE [read]
//     maps SIZE MiB of base pages, writes every page (those from SLOW_FROM on, on SLOW_NODE; the
//     rest where the kernel puts them), prints "ready ADDRESS" and waits for
//     SIGUSR1; then writes one byte per page of the hot set [FIRST, FIRST + HOT) without pause
//     for SWITCH_S seconds, then of [SECOND, SECOND + HOT) until it is stopped. A second thread
//     sleeps, as in most busy processes (the kernel's NUMA scanner treats a lone thread on its
//     own node differently). Each second it prints "passes SECOND COUNT": hot-set passes made.
//     With "read" it reads the hot set instead of writing it.
//   engine_versus_kernel sample PID ADDRESS SIZE_MIB HOT_MIB FIRST_MIB SECOND_MIB SWITCH_S SECONDS [ENGINE_PID...]
//     prints a CSV row each second for SECONDS: where the hot set and the whole mapping are, from
//     the page tables (frame numbers and the nodes' memory blocks), how many pages changed tier
//     since the last row, the kernel's migration counters, the CPU spent by the engine, by the
//     kernel's reclaim and compaction threads and by the workload in the kernel, and the DRAM
//     nodes' free memory.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "lib/fs/fs.h"
#include "engine/kernel/nodes.h"
#include "engine/kernel/process.h"
#include "lib/proc/stat.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kPage = 4096;

int Work(size_t mib, size_t hot, size_t first, size_t second, double switchS, size_t slowFrom, int slowNode, bool read) {
  if (first + hot > mib || second + hot > mib || slowFrom > mib || slowNode < 0 || slowNode >= 64) {
    std::fprintf(stderr, "engine_versus_kernel: the hot sets must lie inside the mapping\n");
    return 2;
  }
  sigset_t go;
  sigemptyset(&go);
  sigaddset(&go, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &go, nullptr);
  const size_t size = mib << 20;
  auto* p = static_cast<volatile char*>(mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  if (p == MAP_FAILED) {
    std::perror("engine_versus_kernel: mmap");
    return 1;
  }
  madvise(const_cast<char*>(p), size, MADV_NOHUGEPAGE);
  // The same start for every run: the slow part is placed by a policy that is dropped again once
  // its pages exist, so that neither the engine nor the kernel is held back by it.
  char* slow = const_cast<char*>(p) + (slowFrom << 20);
  const size_t slowSize = size - (slowFrom << 20);
  unsigned long mask = 1ul << slowNode;
  if (slowSize > 0 && syscall(SYS_mbind, slow, slowSize, 2 /* MPOL_BIND */, &mask, 64, 0) != 0) {
    std::perror("engine_versus_kernel: mbind");
    return 1;
  }
  for (size_t i = 0; i < size; i += kPage) p[i] = 1;
  if (slowSize > 0) syscall(SYS_mbind, slow, slowSize, 0 /* MPOL_DEFAULT */, nullptr, 0, 0);
  std::thread([] { pause(); }).detach();
  std::printf("ready %p\n", const_cast<char*>(p));
  std::fflush(stdout);
  int sig = 0;
  sigwait(&go, &sig);
  const auto start = Clock::now();
  auto next = start + std::chrono::seconds(1);
  uint64_t passes = 0;
  unsigned sum = 0;
  for (char n = 2;; n++) {
    const double t = std::chrono::duration<double>(Clock::now() - start).count();
    volatile char* set = p + ((t < switchS ? first : second) << 20);
    if (read) {
      for (size_t i = 0; i < (hot << 20); i += kPage) sum += static_cast<unsigned char>(set[i]);
    } else {
      for (size_t i = 0; i < (hot << 20); i += kPage) set[i] = n;
    }
    passes++;
    if (Clock::now() >= next) {
      std::printf("passes %.0f %llu%s\n", std::chrono::duration<double>(next - start).count(),
                  static_cast<unsigned long long>(passes), sum == 1 ? " " : "");  // keeps the reads
      std::fflush(stdout);
      next += std::chrono::seconds(1);
    }
  }
}

std::map<std::string, uint64_t> Vmstat() {
  std::map<std::string, uint64_t> v;
  std::ifstream in("/proc/vmstat");
  std::string k;
  uint64_t n = 0;
  while (in >> k >> n) v[k] = n;
  return v;
}

// utime and stime in seconds.
std::pair<double, double> Cpu(uint32_t pid) {
  auto text = cord::fs::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return {0, 0};
  auto stat = cord::proc::ParseProcStat(*text);
  if (!stat) return {0, 0};
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  return {double(stat->utime) / tick, double(stat->stime) / tick};
}

// The kernel threads that reclaim (and so demote) and compact memory.
std::vector<uint32_t> KernelThreads() {
  std::vector<uint32_t> pids;
  DIR* d = opendir("/proc");
  while (dirent* e = d ? readdir(d) : nullptr) {
    char* end = nullptr;
    unsigned long pid = std::strtoul(e->d_name, &end, 10);
    if (*end != '\0' || pid == 0) continue;
    std::ifstream in(std::string("/proc/") + e->d_name + "/comm");
    std::string comm;
    std::getline(in, comm);
    if (comm.rfind("kswapd", 0) == 0 || comm.rfind("kcompactd", 0) == 0) pids.push_back(static_cast<uint32_t>(pid));
  }
  if (d) closedir(d);
  return pids;
}

// Free memory of the nodes, from their meminfo.
double FreeMib(const std::vector<int>& nodes) {
  double kb = 0;
  for (int n : nodes) {
    std::ifstream in("/sys/devices/system/node/node" + std::to_string(n) + "/meminfo");
    std::string line;
    while (std::getline(in, line)) {
      auto at = line.find("MemFree:");
      if (at != std::string::npos) kb += std::strtod(line.c_str() + at + 8, nullptr);
    }
  }
  return kb / 1024;
}

int Sample(uint32_t pid, uint64_t addr, size_t mib, size_t hot, size_t first, size_t second, double switchS,
           int seconds, const std::vector<uint32_t>& engine) {
  using namespace cord::engine;
  const FrameNodes frames = FrameNodes::Read();
  const NodeTiers tiers = ReadTiers();
  std::vector<bool> dram(static_cast<size_t>(std::max(tiers.count, 1)) + 1, false);
  for (int n : tiers.dram) dram[static_cast<size_t>(n)] = true;
  const size_t pages = (mib << 20) / kPage, hotPages = (hot << 20) / kPage;
  const size_t firstAt = (first << 20) / kPage, secondAt = (second << 20) / kPage;
  int fd = open(("/proc/" + std::to_string(pid) + "/pagemap").c_str(), O_RDONLY);
  if (fd < 0) {
    std::perror("engine_versus_kernel: pagemap");
    return 1;
  }
  const std::vector<uint32_t> kthreads = KernelThreads();
  auto cpuOf = [](const std::vector<uint32_t>& pids) {
    double s = 0;
    for (uint32_t p : pids) {
      auto [u, k] = Cpu(p);
      s += u + k;
    }
    return s;
  };
  const auto v0 = Vmstat();
  const double engine0 = cpuOf(engine), kthreads0 = cpuOf(kthreads);
  const auto [workUser0, workSys0] = Cpu(pid);
  std::vector<uint64_t> entries(pages);
  std::vector<int8_t> tier(pages, -1), before(pages, -1);  // 1 DRAM, 0 slower tier, -1 not resident
  std::printf(
      "t,hot_dram,first_dram,second_dram,dram_mib,slow_mib,to_dram,to_slow,migrated,promoted,demoted,hint_faults,"
      "engine_cpu_s,kernel_threads_cpu_s,workload_sys_s,workload_user_s,dram_free_mib,engine_rss_mib\n");
  const auto start = Clock::now();
  for (int t = 0; t <= seconds; t++) {
    std::this_thread::sleep_until(start + std::chrono::seconds(t));
    const size_t want = pages * sizeof(uint64_t);
    ssize_t got = pread(fd, entries.data(), want, static_cast<off_t>(addr / kPage * sizeof(uint64_t)));
    if (got != static_cast<ssize_t>(want)) break;  // the workload ended
    size_t onDram = 0, onSlow = 0, toDram = 0, toSlow = 0, firstDram = 0, secondDram = 0;
    for (size_t i = 0; i < pages; i++) {
      int8_t k = -1;
      if (entries[i] >> 63) {
        int node = frames.NodeOf(entries[i] & ((1ull << 55) - 1));
        k = node >= 0 && static_cast<size_t>(node) < dram.size() && dram[static_cast<size_t>(node)] ? 1 : 0;
      }
      tier[i] = k;
      onDram += k == 1;
      onSlow += k == 0;
      if (t > 0 && before[i] >= 0 && k >= 0 && k != before[i]) (k == 1 ? toDram : toSlow)++;
      if (k == 1 && i >= firstAt && i < firstAt + hotPages) firstDram++;
      if (k == 1 && i >= secondAt && i < secondAt + hotPages) secondDram++;
    }
    tier.swap(before);
    const auto v = Vmstat();
    auto delta = [&](const char* key) {
      auto a = v.find(key), b = v0.find(key);
      return (a == v.end() ? 0 : a->second) - (b == v0.end() ? 0 : b->second);
    };
    const auto [workUser, workSys] = Cpu(pid);
    double engineRss = 0;
    for (uint32_t p : engine) {
      if (auto sizes = cord::engine::Sizes(p)) engineRss += double(sizes->first) / 1048576.0;
    }
    const double firstShare = double(firstDram) / double(hotPages), secondShare = double(secondDram) / double(hotPages);
    std::printf("%d,%.4f,%.4f,%.4f,%.1f,%.1f,%zu,%zu,%llu,%llu,%llu,%llu,%.2f,%.2f,%.2f,%.2f,%.1f,%.1f\n", t,
                t < switchS ? firstShare : secondShare, firstShare, secondShare, double(onDram) * kPage / 1048576.0,
                double(onSlow) * kPage / 1048576.0, toDram, toSlow,
                static_cast<unsigned long long>(delta("pgmigrate_success")),
                static_cast<unsigned long long>(delta("pgpromote_success")),
                static_cast<unsigned long long>(delta("pgdemote_kswapd") + delta("pgdemote_direct")),
                static_cast<unsigned long long>(delta("numa_hint_faults")), cpuOf(engine) - engine0,
                cpuOf(kthreads) - kthreads0, workSys - workSys0, workUser - workUser0, FreeMib(tiers.dram), engineRss);
    std::fflush(stdout);
  }
  close(fd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  auto num = [&](int i) { return std::strtoull(argv[i], nullptr, 0); };
  if ((argc == 9 || argc == 10) && std::strcmp(argv[1], "work") == 0) {
    return Work(num(2), num(3), num(4), num(5), std::strtod(argv[6], nullptr), num(7), std::atoi(argv[8]),
                argc == 10 && std::strcmp(argv[9], "read") == 0);
  }
  if (argc >= 10 && std::strcmp(argv[1], "sample") == 0) {
    std::vector<uint32_t> engine;
    for (int i = 10; i < argc; i++) engine.push_back(static_cast<uint32_t>(num(i)));
    return Sample(static_cast<uint32_t>(num(2)), num(3), num(4), num(5), num(6), num(7), std::strtod(argv[8], nullptr),
                  std::atoi(argv[9]), engine);
  }
  std::fprintf(stderr,
               "usage: engine_versus_kernel work SIZE_MIB HOT_MIB FIRST_MIB SECOND_MIB SWITCH_S SLOW_FROM_MIB SLOW_NODE [read]\n"
               "       engine_versus_kernel sample PID ADDRESS SIZE_MIB HOT_MIB FIRST_MIB SECOND_MIB SWITCH_S SECONDS "
               "[ENGINE_PID...]\n");
  return 2;
}
