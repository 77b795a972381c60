// A process as the engine knows it: by PID and start time (a PID can come to name another
// process), its page faults, its sizes, its mappings, and the start of a new written-since period
// for its pages. Every reader takes the /proc root, so that tests can hand in a tree of their own.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/error/error.h"

namespace cord::engine {

struct Target {
  uint32_t pid = 0;
  uint64_t start = 0;  // start time in clock ticks after boot (/proc/PID/stat field 22)
};

struct Looked {
  uint64_t start = 0;
  // Page faults of all its threads so far. After a clear every write to a resident page faults
  // once (clear_refs write-protects the page), and every touch of a page the kernel's NUMA
  // scanner has marked faults too, so a count that has not moved since the pages were last
  // looked at means the process has touched nothing new since.
  uint64_t faults = 0;
};
// Start time and faults from one read of /proc/PID/stat; none when the process is gone or has
// ended as a zombie.
std::optional<Looked> Look(uint32_t pid, const std::string& proc = "/proc");
std::optional<uint64_t> StartTime(uint32_t pid, const std::string& proc = "/proc");
// Still the same, running process?
bool Same(const Target& t, const std::string& proc = "/proc");

// Resident size and virtual size in bytes.
Result<std::pair<uint64_t, uint64_t>> Sizes(uint32_t pid, const std::string& proc = "/proc");

// A mapping as /proc/PID/maps lists it.
struct Range {
  uint64_t start = 0, end = 0;
  bool operator==(const Range&) const = default;
};
// The range at the start of a /proc/PID/maps or smaps line ("START-END ..."), if it is one.
std::optional<Range> RangeOf(std::string_view line);
// The mappings whose pages can be resident and moved: not the kernel's special areas.
Result<std::vector<Range>> Mappings(uint32_t pid, const std::string& proc = "/proc");

// Starts a new written-since period for every page of the process (its soft-dirty bits).
Result<void> ClearWritten(const Target& t, const std::string& proc = "/proc");

}  // namespace cord::engine
