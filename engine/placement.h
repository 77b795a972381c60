// The final placement: each planned part of a region is read (only that region, and only as far
// as it takes to find the pages) and its pages on the other tier are moved with move_pages. The
// region is then counted again, so that its counts are what the page tables say.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/kernel/move_pages.h"
#include "engine/kernel/nodes.h"
#include "engine/policy.h"
#include "engine/tracker.h"

namespace cord::engine {

struct Placed {
  std::vector<uint64_t> toNode;  // base pages that arrived on each node
  uint64_t total = 0;            // base pages moved
  uint64_t planned = 0;          // base pages the plan asked for
  bool gone = false;             // the process ended or changed under the move
  std::string error;             // the first failure, if any
};

// heldRounds: how long a region the kernel would not move from is left alone.
Placed Place(Tracker& tracker, const std::vector<PlannedMove>& plan, const NodeTiers& tiers, const FrameNodes& frames,
             uint64_t round, uint64_t heldRounds);

}  // namespace cord::engine
