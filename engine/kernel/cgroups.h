// The processes of a cgroup, for the engine's automatic targets.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace cord::engine {

// Processes in the cgroup (a path below the cgroup2 root, or the last part of one) and in the
// cgroups below it: in cgroup v2 a parent with children holds no processes itself.
std::vector<uint32_t> CgroupProcesses(const std::string& name, const std::string& root = "/sys/fs/cgroup");

}  // namespace cord::engine
