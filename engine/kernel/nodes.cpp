/*
 * Tells which node a page frame lies on, which nodes are slower and how many pages each can still
 * take, and steers where the engine's own memory goes. The readers parse sysfs, the zoneinfo text
 * and the list in the configuration directory, and NodeList serves wherever a node list appears. A
 * source that cannot be opened gives an empty or partial result instead of an error. State lives
 * between calls in two places: RecentFrameNodes keeps its frame map, and PreferOwnMemoryOn keeps
 * the last request and its outcome.
 */
#include "engine/kernel/nodes.h"

#include <linux/mempolicy.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "lib/fs/fs.h"

namespace cord::engine {

namespace {

long PageSize() {
  static const long size = ::sysconf(_SC_PAGESIZE);
  return size;
}

}  // namespace

// Expands "0,2-3" to 0, 2, 3, in the order of the text. A part that does not begin with a number
// is dropped and the rest still count, so a lone newline gives an empty list.
std::vector<int> NodeList(const std::string& text) {
  std::vector<int> out;
  std::istringstream in(text);
  std::string part;
  while (std::getline(in, part, ',')) {
    int a = -1, b = -1;
    const char* p = part.data();
    const char* e = p + part.size();
    while (e > p && (e[-1] == '\n' || e[-1] == ' ')) e--;
    auto r = std::from_chars(p, e, a);
    if (r.ec != std::errc() || a < 0) continue;
    b = a;
    if (r.ptr != e && *r.ptr == '-' && std::from_chars(r.ptr + 1, e, b).ec != std::errc()) continue;
    // The cap bounds the list whatever the end of the range says; a reversed range such as 5-2
    // adds nothing.
    for (int n = a; n <= b && n < 4096; n++) out.push_back(n);
  }
  return out;
}

FrameNodes FrameNodes::Read(const std::string& sys) {
  FrameNodes f;
  auto size = fs::ReadFile(sys + "/devices/system/memory/block_size_bytes");
  uint64_t bytes = 0;
  if (!size) return f;
  std::string hex = *size;
  while (!hex.empty() && (hex.back() == '\n' || hex.back() == ' ')) hex.pop_back();
  // The size is hexadecimal without a prefix: 8000000 is 128 MiB, or 32768 frames of 4 KiB.
  // Refusing less than a page keeps blockPages_ at 1 or more here, which NodeOf divides by.
  if (std::from_chars(hex.data(), hex.data() + hex.size(), bytes, 16).ec != std::errc() || bytes < uint64_t(PageSize())) {
    return f;
  }
  f.blockPages_ = bytes / PageSize();
  namespace fsys = std::filesystem;
  std::error_code ec;
  for (const auto& node : fsys::directory_iterator(sys + "/devices/system/node", ec)) {
    const std::string name = node.path().filename().string();
    int n = -1;
    if (name.rfind("node", 0) != 0 || std::from_chars(name.data() + 4, name.data() + name.size(), n).ec != std::errc()) continue;
    std::error_code ec2;
    for (const auto& block : fsys::directory_iterator(node.path(), ec2)) {
      const std::string b = block.path().filename().string();
      uint64_t index = 0;
      if (b.rfind("memory", 0) != 0) continue;
      auto r = std::from_chars(b.data() + 6, b.data() + b.size(), index);
      if (r.ec != std::errc() || r.ptr != b.data() + b.size() || index >= (1u << 24)) continue;
      // Holes stay -1: with blocks 0, 1 and 5 present, 2 to 4 belong to no node.
      if (index >= f.nodeOfBlock_.size()) f.nodeOfBlock_.resize(index + 1, -1);
      f.nodeOfBlock_[index] = static_cast<int16_t>(n);
    }
  }
  return f;
}

const FrameNodes& RecentFrameNodes::At(uint64_t nowMs) {
  constexpr uint64_t kFramesMs = 30000;
  // Reading walks each node's directory, so a map serves for 30 seconds; an empty one is read
  // again on every call. If nowMs is behind readMs_, the unsigned difference wraps to a huge value
  // and forces a read. The returned reference shows the new map after a later refresh.
  if (frames_.empty() || nowMs - readMs_ >= kFramesMs) {
    frames_ = FrameNodes::Read();
    readMs_ = nowMs;
  }
  return frames_;
}

int FrameNodes::NodeOf(uint64_t pfn) const {
  if (blockPages_ == 0) return -1;
  // With 32768 frames to a block, frame 65535 is in block 1 and frame 65536 in block 2.
  const uint64_t block = pfn / blockPages_;
  return block < nodeOfBlock_.size() ? nodeOfBlock_[block] : -1;
}

std::vector<int> SlowerTierNodes(const std::string& sys) {
  namespace fsys = std::filesystem;
  // Tier directories are named by their abstract distance over a chunk size: a higher number
  // is a slower tier.
  std::map<int, std::vector<int>> tiers;
  std::error_code ec;
  for (const auto& t : fsys::directory_iterator(sys + "/devices/virtual/memory_tiering", ec)) {
    const std::string name = t.path().filename().string();
    int n = -1;
    if (name.rfind("memory_tier", 0) != 0 ||
        std::from_chars(name.data() + 11, name.data() + name.size(), n).ec != std::errc()) {
      continue;
    }
    if (auto list = fs::ReadFile(t.path().string() + "/nodelist")) tiers[n] = NodeList(*list);
  }
  auto cpu = fs::ReadFile(sys + "/devices/system/node/has_cpu");
  const std::vector<int> withCpu = cpu ? NodeList(*cpu) : std::vector<int>{};
  int top = -1;  // the slowest tier that holds a node with CPUs
  for (const auto& [tier, nodes] : tiers) {
    for (int n : nodes) {
      if (std::find(withCpu.begin(), withCpu.end(), n) != withCpu.end()) top = std::max(top, tier);
    }
  }
  std::vector<int> slower;
  // Without a tier that holds a CPU there is nothing to be slower than. With nodes 0 and 3 (CPUs)
  // in tier 4 and node 2 in tier 22, top is 4 and the result is node 2.
  if (top < 0) return slower;
  for (const auto& [tier, nodes] : tiers) {
    if (tier > top) slower.insert(slower.end(), nodes.begin(), nodes.end());
  }
  std::sort(slower.begin(), slower.end());
  return slower;
}

std::vector<size_t> NodeRoom(const std::string& zoneinfo, bool promoMark) {
  std::ifstream in(zoneinfo);
  // Per zone: its free pages above its mark (the high watermark, or the promotion mark: printed
  // by some kernels, else the high watermark plus the step from low to high, as the kernel sets
  // it) and above what the zone keeps back from allocations that could use a higher zone (the last
  // figure of its protection), as the kernel's own checks count it. A zone below that adds
  // nothing; nodes sum their zones.
  std::vector<size_t> room;
  size_t free = 0, low = 0, high = 0, promo = 0, protect = 0;
  int node = -1;
  // Books the finished zone to its node and clears the figures. The clearing matters because not
  // every zone prints promo or protection, and it would otherwise inherit those of the zone
  // before.
  auto endZone = [&] {
    if (node >= 0) {
      // With low 1000, high 1200 and no promo line, the promotion mark is 1400, so 50000 free
      // pages leave room for 48600.
      const size_t mark = !promoMark ? high : promo ? promo : high + (high > low ? high - low : 0);
      const size_t keep = mark + protect;
      // Compared before subtracting because the values are unsigned: 100 free under a mark of 200
      // must add 0, not wrap.
      room[size_t(node)] += free > keep ? free - keep : 0;
    }
    free = low = high = promo = protect = 0;
  };
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string first, second;
    words >> first;
    if (first == "Node") {
      // Must come before node is overwritten, as the figures gathered so far belong to the
      // previous zone. The last zone has no such line after it and is closed after the loop.
      endZone();
      words >> node;
      if (node < 0 || node > 4096) return {};
      if (size_t(node) >= room.size()) room.resize(size_t(node) + 1, 0);
      continue;
    }
    if (node < 0) continue;
    size_t n = 0;
    // Words are compared whole, so a per-CPU line beginning "high:" does not replace the zone's
    // high mark.
    if (first == "pages" && (words >> second) && second == "free" && (words >> n)) free = n;
    else if (first == "low" && (words >> n)) low = n;
    else if (first == "high" && (words >> n)) high = n;
    else if (first == "promo" && (words >> n)) promo = n;
    else if (first == "protection:") {
      // "(0, 2917, 2917, 2917, 2917)": the last figure is for the highest zone an allocation may use.
      if (const auto at = line.find_last_of("(,"); at != std::string::npos) protect = std::strtoull(line.c_str() + at + 1, nullptr, 10);
    }
  }
  endZone();
  return room;
}

NodeTiers ReadTiers(const std::string& sys, const std::string& cxlNodes) {
  NodeTiers t;
  const std::string dir = sys + "/devices/system/node/";
  auto mem = fs::ReadFile(dir + "has_memory");
  auto cpu = fs::ReadFile(dir + "has_cpu");
  if (!mem) return t;
  const std::vector<int> withMemory = NodeList(*mem), withCpu = cpu ? NodeList(*cpu) : std::vector<int>{};
  // The agent's finding, where it has written one, decides; else a node without CPUs is CXL.
  std::optional<std::string> told;
  if (!cxlNodes.empty()) {
    if (auto f = fs::ReadFile(cxlNodes)) told = std::move(*f);
  }
  // An empty list still counts as told and makes every node DRAM, unlike a missing file, which
  // falls back to the CPU rule. Listed nodes without memory drop out, since the loop below runs
  // over withMemory.
  const std::vector<int> cxl = told ? NodeList(*told) : std::vector<int>{};
  for (int n : withMemory) {
    t.count = std::max(t.count, n + 1);
    const bool slow = told ? std::find(cxl.begin(), cxl.end(), n) != cxl.end()
                           : std::find(withCpu.begin(), withCpu.end(), n) == withCpu.end();
    (slow ? t.cxl : t.dram).push_back(n);
  }
  // count is the highest node number plus one, not how many nodes there are: memory on 0, 2 and 3
  // gives 4. A node with CPUs alone raises it without joining either tier.
  for (int n : withCpu) t.count = std::max(t.count, n + 1);
  return t;
}

std::string CxlNodesFile(const std::string& configDir) {
  return configDir + (configDir.empty() || configDir.back() != '/' ? "/" : "") + "cxl_nodes";
}

bool PreferOwnMemoryOn(const std::vector<int>& nodes) {
  static std::vector<int> asked;
  static bool inPlace = false;
  // A repeated request returns the earlier outcome without a system call, a failure included, so a
  // refused list is not tried again until a different one has been asked for. The order of the
  // nodes counts as a difference.
  if (nodes == asked) return inPlace;
  asked = nodes;
  std::vector<unsigned long> mask;
  constexpr int kBits = 8 * sizeof(unsigned long);
  int first = -1;
  for (int n : nodes) {
    if (n < 0 || n >= 4096) continue;
    if (size_t(n / kBits) >= mask.size()) mask.resize(size_t(n / kBits) + 1, 0);
    mask[size_t(n / kBits)] |= 1ul << (n % kBits);
    if (first < 0 || n < first) first = n;
  }
  // The kernel reads one bit fewer than maxnode says, so the extra 1 keeps the top bit of the last
  // word: one 64-bit word is passed as 65.
  const unsigned long maxnode = mask.size() * kBits + 1;
  // No usable node, from an empty list or one wholly out of range, puts the default policy back
  // and reports false.
  if (first < 0) {
    inPlace = false;
    ::syscall(SYS_set_mempolicy, MPOL_DEFAULT, nullptr, 0);
    return inPlace;
  }
  // Several nodes at once since Linux 5.15; before that, the first of them.
  inPlace = ::syscall(SYS_set_mempolicy, MPOL_PREFERRED_MANY, mask.data(), maxnode) == 0;
  if (!inPlace) {
    // MPOL_PREFERRED takes a single node, so the mask is cut to the lowest number asked for: {3,
    // 1} falls back to node 1.
    std::fill(mask.begin(), mask.end(), 0);
    mask[size_t(first / kBits)] = 1ul << (first % kBits);
    inPlace = ::syscall(SYS_set_mempolicy, MPOL_PREFERRED, mask.data(), maxnode) == 0;
  }
  return inPlace;
}

}  // namespace cord::engine
