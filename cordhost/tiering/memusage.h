// A process's memory split into DRAM and CXL bytes, from numastat's per-node table.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lib/error/error.h"

namespace cord::tiering {

struct MemUsage {
  uint64_t dram = 0;
  uint64_t cxl = 0;
};

struct MemUsageOptions {
  std::string tools_dir;  // where numastat is; empty: the directory of the running executable
  std::chrono::milliseconds timeout{5000};
  unsigned max_numastat = 0;  // numastat children at once; 0: twice the CPU count
  unsigned pids_per_run = 64;  // PIDs one numastat run splits for GetProcessesMemUsage
};

// Bytes on nodes outside cxlNodes (DRAM) and inside it (CXL), from "numastat -p PID"; fails as
// below when numastat could not read the process's memory maps.
Result<MemUsage> GetProcessMemUsage(uint32_t pid, const std::set<uint32_t>& cxlNodes,
                                    const MemUsageOptions& o = {});

// The split from numastat's output text.
Result<MemUsage> ParseNumastat(std::string_view out, const std::set<uint32_t>& cxlNodes);

// The splits of many processes, each equal to what GetProcessMemUsage gives for it alone, from
// one "numastat -p PID PID ..." run per pids_per_run PIDs (its per-process rows are the Total rows
// of the one-process tables). A PID such a run does not report gets a run of its own: numastat
// prints no table at all when one PID of its list has gone, and a failed run reports nothing.
// A PID whose memory maps numastat says it could not read fails with its reason (the error's
// number is ENOENT for a process that has gone, EACCES where CAP_SYS_PTRACE is missing).
std::map<uint32_t, Result<MemUsage>> GetProcessesMemUsage(const std::vector<uint32_t>& pids,
                                                          const std::set<uint32_t>& cxlNodes,
                                                          const MemUsageOptions& o = {});

// The per-process rows of numastat's table for several PIDs, split by node kind.
Result<std::map<uint32_t, MemUsage>> ParseNumastatProcesses(std::string_view out, const std::set<uint32_t>& cxlNodes);

// Every per-process split of the agent runs through one of these: a bounded set of workers, so
// a host with thousands of processes never starts thousands of children at once. Splits start
// as soon as they are submitted; Finish waits for all of them. When no thread can be started
// the splits run one after another in Finish.
class SplitPool {
 public:
  SplitPool(const std::set<uint32_t>& cxlNodes, const MemUsageOptions& o);
  ~SplitPool();
  SplitPool(const SplitPool&) = delete;
  SplitPool& operator=(const SplitPool&) = delete;

  // Queues a split; a PID already submitted is ignored.
  void Submit(uint32_t pid);
  bool Submitted(uint32_t pid);
  // Waits for every submitted split; the results by PID.
  std::map<uint32_t, Result<MemUsage>>& Finish();

 private:
  void Work();

  const std::set<uint32_t>& cxl_;
  const MemUsageOptions& opts_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<uint32_t> queue_;
  std::set<uint32_t> submitted_;
  bool closed_ = false;
  std::map<uint32_t, Result<MemUsage>> results_;
  std::vector<std::thread> threads_;
};

}  // namespace cord::tiering
