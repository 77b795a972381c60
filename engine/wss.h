// The working set of a WSS target as the profile defines it: the pages written during a round,
// from soft-dirty bits read in full and cleared right after, by node, a written huge page counting
// with its 512 pages. Mappings that are new or changed since the last read are left out for that
// round (the kernel reports all their pages as written).
#pragma once

#include <cstdint>
#include <vector>

#include "lib/error/error.h"
#include "engine/kernel/nodes.h"
#include "engine/kernel/process.h"

namespace cord::engine {

struct Written {
  std::vector<uint64_t> pagesOnNode;  // base pages written, by node
  uint64_t pages = 0;                 // all of them, on nodes known or not
  std::vector<Range> mappings;        // to hand to the next read
};

// clear: starts the next written-since period once the bits are read.
Result<Written> ReadWritten(const Target& t, const FrameNodes& frames, bool clear, const std::vector<Range>& before,
                            int nodes);

}  // namespace cord::engine
