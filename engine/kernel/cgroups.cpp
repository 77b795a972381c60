/*
 * Resolves a cgroup name to directories below the root, widens those to every cgroup beneath them
 * and gathers the PIDs from their cgroup.procs files. A name that is a path below the root is
 * taken as it stands; only a name without a slash that is no such path is searched for through the
 * whole tree. Both lists are sorted and stripped of duplicates, so the result is in PID order and
 * not in tree order.
 */
#include "engine/kernel/cgroups.h"

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "lib/fs/fs.h"

namespace cord::engine {

std::vector<uint32_t> CgroupProcesses(const std::string& name, const std::string& root) {
  namespace fsys = std::filesystem;
  std::vector<std::string> dirs;
  std::string rel = name;
  while (!rel.empty() && rel.front() == '/') rel.erase(0, 1);
  if (rel.find("..") != std::string::npos) return {};
  std::error_code ec;
  if (!rel.empty() && fsys::is_directory(root + "/" + rel)) {
    dirs.push_back(root + "/" + rel);
  } else if (!rel.empty() && rel.find('/') == std::string::npos) {
    // A last part can match in several slices, and every match counts: db.service under
    // system.slice and under user.slice gives the processes of both.
    for (auto it = fsys::recursive_directory_iterator(root, fsys::directory_options::skip_permission_denied, ec);
         !ec && it != fsys::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec) && it->path().filename() == rel) dirs.push_back(it->path().string());
    }
  }
  // Each named cgroup and every cgroup below it.
  std::vector<std::string> all;
  for (const auto& d : dirs) {
    all.push_back(d);
    for (auto it = fsys::recursive_directory_iterator(d, fsys::directory_options::skip_permission_denied, ec);
         !ec && it != fsys::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) all.push_back(it->path().string());
    }
  }
  std::sort(all.begin(), all.end());
  // A match inside another match is collected twice, once by itself and once from the walk below
  // the outer one.
  all.erase(std::unique(all.begin(), all.end()), all.end());
  std::vector<uint32_t> pids;
  for (const auto& d : all) {
    auto procs = fs::ReadFile(d + "/cgroup.procs");
    // A cgroup can vanish between the walk and this read; the others still count.
    if (!procs) continue;
    std::istringstream in(*procs);
    for (uint32_t pid; in >> pid;) pids.push_back(pid);
  }
  std::sort(pids.begin(), pids.end());
  pids.erase(std::unique(pids.begin(), pids.end()), pids.end());
  return pids;
}

}  // namespace cord::engine
