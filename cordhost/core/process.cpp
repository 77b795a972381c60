/*
 * Lists the host's processes with their CPU share and their split between DRAM and CXL memory. A
 * CPU share needs two readings, so GetAllProcesses samples the stat files, waits, reads them again
 * and divides the tick difference by the time between. The memory splits normally run on a second
 * thread during that wait and are matched to the rows by PID at the end. A process that ends
 * midway is left out quietly, while failing to list PIDs, read the uptime or find the CXL nodes
 * fails the whole call.
 */
#include "cordhost/core/process.h"

#include <dirent.h>
#include <pwd.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "lib/log/log.h"
#include "lib/proc/stat.h"
#include "cordhost/topology/text.h"
#include "cordhost/topology/topology.h"
#include "lib/fs/fs.h"

namespace cord::core {

namespace {

using Clock = std::chrono::steady_clock;
using topology::kClockTicksPerSecond;

// Both tick counts are in clock ticks; startTicks counts from boot.
struct Stat {
  std::string state;
  uint32_t ppid = 0;
  uint64_t cpuTicks = 0;  // utime + stime
  uint64_t startTicks = 0;
};

// The first-pass sample; the start time tells a reused PID from the process it sampled.
struct ProcessCPUStat {
  Clock::time_point Timestamp;
  uint64_t TotalCPUTime = 0;
  uint64_t startTicks = 0;
  uint32_t ppid = 0;
};

Result<Stat> ParseStat(std::string_view text) {
  auto p = proc::ParseProcStat(text);
  if (!p) return Fail(p.error());
  return Stat{std::move(p->state), p->ppid, p->utime + p->stime, p->starttime};
}

// Formats in UTC, as the trailing Z promises: 0 gives "1970-01-01T00:00:00Z".
std::string RFC3339(int64_t unix) {
  std::time_t t = static_cast<std::time_t>(unix);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// User names by UID, for one request.
class Users {
 public:
  // Looks up each UID once and remembers the name. A UID without an entry is shown as its number,
  // and that is remembered too; a real lookup error is not, so the next process of that user tries
  // again.
  Result<std::string> Name(uint32_t uid) {
    if (auto it = names_.find(uid); it != names_.end()) return it->second;
    long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 1024);
    passwd pw{};
    passwd* found = nullptr;
    int rc;
    // ERANGE means the buffer was too small. It doubles until it reaches 1 MiB, after which ERANGE
    // is returned as an error.
    while ((rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found)) == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
    }
    std::string name;
    if (rc == 0 && found != nullptr) {
      name = found->pw_name;
    } else if (rc == 0 || rc == ENOENT || rc == ESRCH) {
      name = std::to_string(uid);  // no entry for this UID
    } else {
      return Fail(Error::Errno(rc, fmt::format("look up user {}", uid)));
    }
    names_[uid] = name;
    return name;
  }

 private:
  std::map<uint32_t, std::string> names_;
};

Result<std::vector<uint32_t>> ListPIDs(const std::string& root) {
  DIR* d = ::opendir(root.c_str());
  if (d == nullptr) return Fail(Error::Errno(errno, "open " + root));
  std::vector<uint32_t> pids;
  while (dirent* e = ::readdir(d)) {
    // Entries such as "self" or "meminfo" are not numbers and drop out here. The order is that of
    // the directory, and the final list keeps it.
    if (auto pid = topology::ParseUint(e->d_name, 32)) pids.push_back(static_cast<uint32_t>(*pid));
  }
  ::closedir(d);
  return pids;
}

// Reads a file of a process: nullopt when the process has gone or the failure was logged.
std::optional<std::string> ReadProcFile(const std::string& path) {
  auto text = fs::ReadFile(path);
  if (text) return std::move(*text);
  if (!proc::Vanished(text.error())) log::Printf("Failed to read {}: {}", path, text.error().Short());
  return std::nullopt;
}

std::optional<Stat> ReadStat(const std::string& dir) {
  auto text = ReadProcFile(dir + "/stat");
  if (!text) return std::nullopt;
  auto s = ParseStat(*text);
  if (!s) {
    log::Printf("Failed to parse {}/stat: {}", dir, s.error().Short());
    return std::nullopt;
  }
  return *s;
}

struct Status {
  std::string name;
  uint32_t uid = 0;
};

// The first Name and the first Uid line count, and both must be present.
Result<Status> ParseStatus(std::string_view text) {
  std::optional<std::string> name;
  std::optional<uint32_t> uid;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    auto value = [&](std::string_view key) -> std::optional<std::string_view> {
      if (!line.starts_with(key)) return std::nullopt;
      std::string_view v = line.substr(key.size());
      size_t b = v.find_first_not_of(" \t");
      return b == std::string_view::npos ? std::string_view() : v.substr(b);
    };
    if (auto v = value("Name:"); v && !name) {
      name = std::string(*v);
    } else if (auto u = value("Uid:"); u && !uid) {
      // The line holds several IDs; the first is the real UID. "Uid:\t1000\t0" gives 1000.
      auto n = topology::ParseUint(u->substr(0, u->find_first_of(" \t")), 32);
      if (!n) return Wrapf(n.error(), "Failed to parse Uid");
      uid = static_cast<uint32_t>(*n);
    }
  }
  if (!name || !uid) return Fail("status lacks the Name or Uid line");
  return Status{*name, *uid};
}

}  // namespace

Result<std::vector<api::Process>> GetAllProcesses(const ProcessOptions& o) {
  auto pids = ListPIDs(o.proc_root);
  if (!pids) return Fail(pids.error());
  struct sysinfo si{};
  if (::sysinfo(&si) != 0) return Fail(Error::Errno(errno).Wrap("Failed to get sysinfo"));
  const double uptime = static_cast<double>(si.uptime);
  // Done before the wait, so a topology failure returns without spending it.
  auto cxl = topology::GetCXLNumaSet(o.topology);
  if (!cxl) return Fail(cxl.error());

  std::map<uint32_t, ProcessCPUStat> samples;
  uint32_t kthreadd = 0;
  for (uint32_t pid : *pids) {
    std::string dir = fmt::format("{}/{}", o.proc_root, pid);
    auto st = ReadStat(dir);
    if (!st || st->state == "Z") continue;
    // Stored before comm is read, so a failure there does not cost the process its sample.
    samples[pid] = {Clock::now(), st->cpuTicks, st->startTicks, st->ppid};
    auto comm = fs::ReadFile(dir + "/comm");
    if (!comm) {
      if (!proc::Vanished(comm.error())) log::Printf("Failed to read {}/comm: {}", dir, comm.error().Short());
      continue;
    }
    std::string_view name = *comm;
    // For blank text find_last_not_of gives npos, and adding 1 wraps it to 0, which leaves an
    // empty name.
    name = name.substr(0, name.find_last_not_of(" \t\r\n\v\f") + 1);
    if (name == "kthreadd") kthreadd = pid;
  }

  // The splits run during the window, many PIDs per numastat run; kernel threads are never
  // listed and need none.
  std::vector<uint32_t> first;
  // Needs its own loop because the PID of kthreadd is known only after the pass above.
  for (const auto& [pid, s] : samples) {
    if (pid != kthreadd && s.ppid != kthreadd) first.push_back(pid);
  }
  std::map<uint32_t, Result<tiering::MemUsage>> splits;
  // Declared after splits, first and cxl, which its thread uses by reference: should an exception
  // leave the function, the thread is joined before they are destroyed. Until the join below,
  // splits belongs to that thread and must not be touched here.
  std::jthread during;
  try {
    during = std::jthread([&] { splits = tiering::GetProcessesMemUsage(first, *cxl, o.memusage); });
  } catch (const std::system_error&) {
    // No thread: the splits follow the window.
  }

  if (o.pause) o.pause();
  else std::this_thread::sleep_for(std::chrono::seconds(1));

  std::vector<api::Process> out;
  Users users;
  for (uint32_t pid : *pids) {
    std::string dir = fmt::format("{}/{}", o.proc_root, pid);
    auto st = ReadStat(dir);
    if (!st || st->state == "Z" || st->ppid == kthreadd || pid == kthreadd) continue;
    auto sample = samples.find(pid);
    // A PID without a sample has no CPU difference to show. A changed start time means the PID now
    // names another process, whose ticks must not be compared with the old ones.
    if (sample == samples.end() || sample->second.startTicks != st->startTicks) continue;

    auto cmdline = ReadProcFile(dir + "/cmdline");
    if (!cmdline) continue;
    std::string& args = *cmdline;
    // The kernel ends each argument with a NUL: "ls\0-l\0" loses the last one and becomes "ls -l".
    // A command line without arguments becomes an empty string.
    size_t last = args.find_last_not_of('\0');
    args.resize(last == std::string::npos ? 0 : last + 1);
    std::replace(args.begin(), args.end(), '\0', ' ');

    auto statusText = ReadProcFile(dir + "/status");
    if (!statusText) continue;
    auto status = ParseStatus(*statusText);
    if (!status) {
      log::Printf("Failed to parse {}/status: {}", dir, status.error().Short());
      continue;
    }
    auto user = users.Name(status->uid);
    if (!user) {
      log::Printf("Failed to look up the user of process {}: {}", pid, user.error().Short());
      continue;
    }

    double now = static_cast<double>(std::time(nullptr));
    // Boot time plus the start offset. With now at 1000000, an uptime of 500 and 12345 ticks
    // (123.45 s), the age is 376.55 s and the start 999623.
    double start = std::trunc(now - (uptime - static_cast<double>(st->startTicks) / kClockTicksPerSecond));
    double elapsed = std::chrono::duration<double>(Clock::now() - sample->second.Timestamp).count();
    // Converted before subtracting, so a lower second reading gives a negative number and not a
    // huge unsigned one.
    double used = static_cast<double>(st->cpuTicks) - static_cast<double>(sample->second.TotalCPUTime);

    api::Process p;
    p.PID = pid;
    p.PPID = st->ppid;
    p.name = status->name;
    p.cmdline = std::move(args);
    p.startTime = RFC3339(static_cast<int64_t>(start));
    p.user = std::move(*user);
    // 100 stands for one fully used CPU: 150 ticks in one second give 150, so a process with
    // several threads can go above 100.
    p.CPUUsagePercentage = used / kClockTicksPerSecond / elapsed * 100;
    out.push_back(std::move(p));
  }

  // Not joinable means the thread could not be started, and the splits are then computed here.
  if (during.joinable()) {
    during.join();
  } else {
    splits = tiering::GetProcessesMemUsage(first, *cxl, o.memusage);
  }
  // Processes that began during the window.
  std::vector<uint32_t> late;
  for (const auto& p : out) {
    if (!splits.contains(p.PID)) late.push_back(p.PID);
  }
  // merge adds only PIDs that are not yet in the map, so earlier results stay as they are.
  if (!late.empty()) splits.merge(tiering::GetProcessesMemUsage(late, *cxl, o.memusage));
  for (auto& p : out) {
    auto it = splits.find(p.PID);
    if (it == splits.end()) continue;
    // A failed split does not remove the process: it stays in the list with its memory fields
    // unset by this loop.
    if (!it->second) {
      if (!proc::Vanished(it->second.error())) {
        log::Printf("Failed to get memory usage of process {}: {}", p.PID, it->second.error().Short());
      }
      continue;
    }
    p.DRAMUsage = it->second->dram;
    p.CXLUsage = it->second->cxl;
  }
  return out;
}

}  // namespace cord::core
