/*
 * Answers questions about a process from the text files under its /proc directory, reading them
 * afresh on each call and keeping nothing. Look parses the stat file, StartTime takes the start
 * time from it, and Same compares that with a Target, so that a PID reused by another process is
 * told apart. ClearWritten relies on Same before it writes, while Sizes and Mappings go by the PID
 * alone.
 */
#include "engine/kernel/process.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <sstream>

#include <fmt/format.h>

#include "lib/fs/fs.h"
#include "lib/proc/stat.h"

namespace cord::engine {

namespace {

// An ended process keeps its stat file until its parent collects it, so the state has to be
// checked as well.
bool Zombie(const proc::ProcStat& s) { return s.state == "Z" || s.state == "X" || s.state == "x"; }

}  // namespace

std::optional<Looked> Look(uint32_t pid, const std::string& proc) {
  auto text = fs::ReadFile(fmt::format("{}/{}/stat", proc, pid));
  if (!text) return std::nullopt;
  auto stat = proc::ParseProcStat(*text);
  if (!stat || Zombie(*stat)) return std::nullopt;
  return Looked{stat->starttime, stat->minflt + stat->majflt};
}

std::optional<uint64_t> StartTime(uint32_t pid, const std::string& proc) {
  auto l = Look(pid, proc);
  if (!l) return std::nullopt;
  return l->start;
}

bool Same(const Target& t, const std::string& proc) {
  auto s = StartTime(t.pid, proc);
  return s && *s == t.start;
}

// The file gives the virtual size first and in pages; the pair returned has the resident size
// first and in bytes.
Result<std::pair<uint64_t, uint64_t>> Sizes(uint32_t pid, const std::string& proc) {
  auto statm = fs::ReadFile(fmt::format("{}/{}/statm", proc, pid));
  if (!statm) return Fail(statm.error());
  std::istringstream in(*statm);
  uint64_t vsz = 0, rss = 0;
  if (!(in >> vsz >> rss)) return Fail(Error::System(fmt::format("unexpected {}/{}/statm", proc, pid)));
  const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  return std::pair{rss * page, vsz * page};
}

std::optional<Range> RangeOf(std::string_view line) {
  uint64_t a = 0, b = 0;
  const char* p = line.data();
  const char* e = p + line.size();
  auto r1 = std::from_chars(p, e, a, 16);
  // In "1000-3000 r-xp" the first number must stop right at the dash, which rejects the field
  // lines of smaps.
  if (r1.ec != std::errc() || r1.ptr == e || *r1.ptr != '-') return std::nullopt;
  if (std::from_chars(r1.ptr + 1, e, b, 16).ec != std::errc()) return std::nullopt;
  return Range{a, b};
}

Result<std::vector<Range>> Mappings(uint32_t pid, const std::string& proc) {
  auto maps = fs::ReadFile(fmt::format("{}/{}/maps", proc, pid));
  if (!maps) return Fail(maps.error());
  std::vector<Range> out;
  std::istringstream in(*maps);
  std::string line;
  while (std::getline(in, line)) {
    auto r = RangeOf(line);
    if (!r || r->end <= r->start) continue;
    if (line.find("[vsyscall]") != std::string::npos || line.find("[vvar]") != std::string::npos) continue;
    out.push_back(*r);
  }
  return out;
}

Result<void> ClearWritten(const Target& t, const std::string& proc) {
  if (!Same(t, proc)) return Fail(Error::Errno(ESRCH).Wrap(fmt::format("Failed to clear the bits of process {}", t.pid)));
  const std::string path = fmt::format("{}/{}/clear_refs", proc, t.pid);
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::Errno(errno).Wrap("Failed to open " + path));
  // "4" clears the soft-dirty bits only; the pages' reference bits stay for the kernel's reclaim.
  const bool ok = ::write(fd, "4", 1) == 1;
  // Kept before the close, which may overwrite errno.
  const int err = errno;
  ::close(fd);
  if (!ok) return Fail(Error::Errno(err).Wrap("Failed to write " + path));
  return {};
}

}  // namespace cord::engine
