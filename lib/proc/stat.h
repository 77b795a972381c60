// The fields of a /proc/<pid>/stat line that the programs read; times in clock ticks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/error/error.h"

namespace cord::proc {

struct ProcStat {
  std::string state;
  uint32_t ppid = 0;
  uint64_t utime = 0, stime = 0, starttime = 0;
  uint64_t minflt = 0, majflt = 0;  // page faults of all its threads, ended ones too
};
Result<ProcStat> ParseProcStat(std::string_view text);

// Whether an error about a process's /proc entries says only that the process has ended: a file of
// a process that has ended is missing, not an error worth a log line.
bool Vanished(const Error& e);

}  // namespace cord::proc
