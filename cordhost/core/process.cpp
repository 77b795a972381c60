#include "core/process.h"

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
#include <thread>

#include <fmt/format.h>

#include "log/log.h"
#include "topology/text.h"
#include "topology/topology.h"

namespace cord::core {

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kTicksPerSecond = 100;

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

// A file of a process that has ended is missing, not an error worth a log line.
bool Vanished(const Error& e) { return e.Errnum() == ENOENT || e.Errnum() == ESRCH; }

Result<Stat> ParseStat(std::string_view text) {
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
  Stat s;
  s.state = std::string(f[0]);
  auto ppid = topology::ParseUint(f[1], 32);
  auto utime = topology::ParseUint(f[11]);
  auto stime = topology::ParseUint(f[12]);
  auto start = topology::ParseUint(f[19]);
  for (auto* r : {&ppid, &utime, &stime, &start}) {
    if (!*r) return Fail(r->error());
  }
  s.ppid = static_cast<uint32_t>(*ppid);
  s.cpuTicks = *utime + *stime;
  s.startTicks = *start;
  return s;
}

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
  Result<std::string> Name(uint32_t uid) {
    if (auto it = names_.find(uid); it != names_.end()) return it->second;
    long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 1024);
    passwd pw{};
    passwd* found = nullptr;
    int rc;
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

// Runs the numastat splits on a bounded set of workers so that a host with thousands of
// processes does not start thousands of children at once.
class SplitPool {
 public:
  SplitPool(const std::set<uint32_t>& cxl, const tiering::MemUsageOptions& o, unsigned workers)
      : cxl_(cxl), opts_(o) {
    for (unsigned i = 0; i < workers; i++) threads_.emplace_back([this] { Work(); });
  }
  ~SplitPool() { Finish(); }

  void Submit(uint32_t pid) {
    {
      std::lock_guard l(mu_);
      if (!submitted_.insert(pid).second) return;
      queue_.push_back(pid);
    }
    cv_.notify_one();
  }
  bool Submitted(uint32_t pid) {
    std::lock_guard l(mu_);
    return submitted_.contains(pid);
  }
  // Waits for every submitted split.
  std::map<uint32_t, Result<tiering::MemUsage>>& Finish() {
    {
      std::lock_guard l(mu_);
      closed_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
    return results_;
  }

 private:
  void Work() {
    for (;;) {
      uint32_t pid;
      {
        std::unique_lock l(mu_);
        cv_.wait(l, [this] { return closed_ || !queue_.empty(); });
        if (queue_.empty()) return;
        pid = queue_.front();
        queue_.pop_front();
      }
      auto r = tiering::GetProcessMemUsage(pid, cxl_, opts_);
      std::lock_guard l(mu_);
      results_.emplace(pid, std::move(r));
    }
  }

  const std::set<uint32_t>& cxl_;
  const tiering::MemUsageOptions& opts_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<uint32_t> queue_;
  std::set<uint32_t> submitted_;
  bool closed_ = false;
  std::map<uint32_t, Result<tiering::MemUsage>> results_;
  std::vector<std::thread> threads_;
};

Result<std::vector<uint32_t>> ListPIDs(const std::string& root) {
  DIR* d = ::opendir(root.c_str());
  if (d == nullptr) return Fail(Error::Errno(errno, "open " + root));
  std::vector<uint32_t> pids;
  while (dirent* e = ::readdir(d)) {
    if (auto pid = topology::ParseUint(e->d_name, 32)) pids.push_back(static_cast<uint32_t>(*pid));
  }
  ::closedir(d);
  return pids;
}

// Reads a file of a process: nullopt when the process has gone or the failure was logged.
std::optional<std::string> ReadProcFile(const std::string& path) {
  auto text = topology::ReadFile(path);
  if (text) return std::move(*text);
  if (!Vanished(text.error())) log::Printf("Failed to read {}: {}", path, text.error().Short());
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
  auto cxl = topology::GetCXLNumaSet(o.topology);
  if (!cxl) return Fail(cxl.error());

  std::map<uint32_t, ProcessCPUStat> samples;
  uint32_t kthreadd = 0;
  for (uint32_t pid : *pids) {
    std::string dir = fmt::format("{}/{}", o.proc_root, pid);
    auto st = ReadStat(dir);
    if (!st || st->state == "Z") continue;
    samples[pid] = {Clock::now(), st->cpuTicks, st->startTicks, st->ppid};
    auto comm = topology::ReadFile(dir + "/comm");
    if (!comm) {
      if (!Vanished(comm.error())) log::Printf("Failed to read {}/comm: {}", dir, comm.error().Short());
      continue;
    }
    std::string_view name = *comm;
    name = name.substr(0, name.find_last_not_of(" \t\r\n\v\f") + 1);
    if (name == "kthreadd") kthreadd = pid;
  }

  // Splits run during the window; kernel threads are never listed and need none.
  unsigned workers = o.max_numastat != 0 ? o.max_numastat : std::max(2u, 2 * std::thread::hardware_concurrency());
  SplitPool pool(*cxl, o.memusage, workers);
  for (const auto& [pid, s] : samples) {
    if (pid != kthreadd && s.ppid != kthreadd) pool.Submit(pid);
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
    if (sample == samples.end() || sample->second.startTicks != st->startTicks) continue;

    auto cmdline = ReadProcFile(dir + "/cmdline");
    if (!cmdline) continue;
    std::string& args = *cmdline;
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
    double start = std::trunc(now - (uptime - static_cast<double>(st->startTicks) / kTicksPerSecond));
    double elapsed = std::chrono::duration<double>(Clock::now() - sample->second.Timestamp).count();
    double used = static_cast<double>(st->cpuTicks) - static_cast<double>(sample->second.TotalCPUTime);

    api::Process p;
    p.PID = pid;
    p.PPID = st->ppid;
    p.name = status->name;
    p.cmdline = std::move(args);
    p.startTime = RFC3339(static_cast<int64_t>(start));
    p.user = std::move(*user);
    p.CPUUsagePercentage = used / kTicksPerSecond / elapsed * 100;
    out.push_back(std::move(p));
    pool.Submit(pid);  // a no-op for those already running
  }

  auto& splits = pool.Finish();
  for (auto& p : out) {
    auto it = splits.find(p.PID);
    if (it == splits.end()) continue;
    if (!it->second) {
      log::Printf("Failed to get memory usage of process {}: {}", p.PID, it->second.error().Short());
      continue;
    }
    p.DRAMUsage = it->second->dram;
    p.CXLUsage = it->second->cxl;
  }
  return out;
}

}  // namespace cord::core
