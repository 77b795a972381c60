// The fields of a /proc/<pid>/stat line that the programs read; times in clock ticks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "error/error.h"

namespace cord::proc {

struct ProcStat {
  std::string state;
  uint32_t ppid = 0;
  uint64_t utime = 0, stime = 0, starttime = 0;
  uint64_t minflt = 0, majflt = 0;  // page faults of all its threads, ended ones too
};
Result<ProcStat> ParseProcStat(std::string_view text);

}  // namespace cord::proc
