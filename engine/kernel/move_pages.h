// move_pages(2) on another process: where its pages are, and moving them. The kernel does not
// report or move a page that carries a NUMA-hinting mark (its scanner marks the pages of running
// tasks, and the mark stays until the page is touched), which is what makes a mark a sign that
// the page has not been touched since.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lib/error/error.h"
#include "engine/kernel/process.h"

namespace cord::engine {

// Statuses of Query beside node numbers.
inline constexpr int kHidden = -1;  // present, behind a NUMA-hinting mark
inline constexpr int kAbsent = -2;  // not resident (or not a page that can move)

// Where each page at addrs is: its node, kHidden or kAbsent, into status.
Result<void> Query(uint32_t pid, const std::vector<uint64_t>& addrs, std::vector<int>& status);

struct PageMoveRequest {
  uint64_t addr = 0;
  int node = -1;
  uint32_t pages = 1;
};
struct Moved {
  std::vector<uint64_t> toNode;  // base pages that arrived on each node
  uint64_t total = 0;            // base pages moved
  std::vector<uint64_t> held;    // addresses the kernel would not move, in request order
  bool gone = false;             // the process ended or changed under the move
  std::string error;             // the first failure of a batch, if any
};
// Moves the pages in batches, checking before each batch that the process is still the same one;
// stops without error when it is not. A page the kernel does not find because it carries a
// NUMA-hinting mark is read once from outside (which takes the hinting fault and restores its
// page table entry) and tried again.
Moved Move(const Target& t, const std::vector<PageMoveRequest>& moves, int nodes);

}  // namespace cord::engine
