/*
 * Splits a /proc stat line into blank-separated fields after the command name, converts the
 * numeric ones kept in ProcStat, and tells errors of an ended process from others.
 */
#include "lib/proc/stat.h"

#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "lib/config/flags.h"

namespace cord::proc {

Result<ProcStat> ParseProcStat(std::string_view text) {
  // The name in parentheses may hold blanks and parentheses; the fields follow the last ")".
  size_t close = text.rfind(')');
  if (close == std::string_view::npos) return Fail("no command name in stat");
  std::vector<std::string_view> f;
  std::string_view rest = text.substr(close + 1);
  while (!rest.empty()) {
    size_t b = rest.find_first_not_of(" \n");
    if (b == std::string_view::npos) break;
    rest = rest.substr(b);
    size_t e = rest.find_first_of(" \n");
    f.push_back(rest.substr(0, e));
    rest = e == std::string_view::npos ? std::string_view() : rest.substr(e);
  }
  // f[0] is field 3 (state); field n is f[n - 3].
  if (f.size() < 20) return Fail(fmt::format("stat has {} fields after the name", f.size()));
  ProcStat s;
  s.state = std::string(f[0]);
  // The highest field used is 22, the start time, at f[19]; hence the minimum of 20 fields.
  // Further fields are ignored.
  auto ppid = cli::ParseUintDecimal(f[1], 32);
  auto minflt = cli::ParseUintDecimal(f[7], 64);
  auto majflt = cli::ParseUintDecimal(f[9], 64);
  auto utime = cli::ParseUintDecimal(f[11], 64);
  auto stime = cli::ParseUintDecimal(f[12], 64);
  auto start = cli::ParseUintDecimal(f[19], 64);
  // All conversions are checked before any is read; the first failure in this order is the one
  // returned.
  for (auto* r : {&ppid, &minflt, &majflt, &utime, &stime, &start}) {
    if (!*r) return Fail(r->error());
  }
  s.ppid = static_cast<uint32_t>(*ppid);
  s.minflt = *minflt;
  s.majflt = *majflt;
  s.utime = *utime;
  s.stime = *stime;
  s.starttime = *start;
  return s;
}

// Opening an entry of an ended process gives ENOENT, while reading one opened earlier can give
// ESRCH.
bool Vanished(const Error& e) { return e.Errnum() == ENOENT || e.Errnum() == ESRCH; }

}  // namespace cord::proc
