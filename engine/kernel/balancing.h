// The kernel's automatic NUMA balancing (kernel.numa_balancing) as the engine works with it. Its
// marks are the engine's sign of reads: in mode 1 the kernel's scanner marks every page of a
// running task and the mark stays until the page is touched; with mode 2 (memory tiering) only
// pages on a slower memory tier are marked; in mode 0 nothing is. The kernel also moves a marked
// page that is touched towards the CPU that touched it (mode 1) or up from the slower tier (mode
// 2), which is what the engine would do with a hot page anyway: the engine leaves the mode as the
// host has it and works beside those moves.
//
// Asked to (--numa-balancing off), it turns mode 1 off while there are tiering targets (3 becomes
// 2) and puts the earlier value back at the end if nobody changed it meanwhile; once someone turns
// it on again, it is left alone. The control library is the one writer of the setting: this class
// hands it the value.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace cord::engine {

// What the kernel's marks tell the engine under a mode: whether every page carries one, or which
// nodes' pages do.
struct MarkedPages {
  bool all = false;
  std::vector<int> nodes;  // when not all: the slower tier's nodes
  bool On(int node) const;
  bool Any() const { return all || !nodes.empty(); }
};
MarkedPages MarksOf(int mode, const std::vector<int>& slowerTier);
// How the engine sees accesses under the marks, for its log, and as a metric's label:
// "reads_and_writes", "reads_and_writes_on_slower_tier" or "writes".
std::string AccessSignal(const MarkedPages& marks);
std::string AccessSignalLabel(const MarkedPages& marks);
// The marks under a mode, with the slower tier read under sys only where the mode needs it.
MarkedPages MarksUnder(int mode, const std::string& sys = "/sys");
// The same for the host as it is now: kernel.numa_balancing under proc, the tiers under sys.
MarkedPages HostMarks(const std::string& proc = "/proc", const std::string& sys = "/sys");
// The mode in a kernel.numa_balancing file; none when it cannot be read.
std::optional<int> ReadMode(const std::string& path);

class NumaBalancing {
 public:
  // Writes a mode; what went wrong, or nothing.
  using Writer = std::function<std::string(int mode)>;
  NumaBalancing(bool keep, std::string path = "/proc/sys/kernel/numa_balancing", Writer write = {});
  // Called every round with whether there are tiering targets.
  void Round(bool targets);
  // Puts the earlier value back, if the value is still the one set here.
  void Restore();
  // The mode as the last round with targets found or left it.
  std::optional<int> Mode() const { return mode_; }

 private:
  std::optional<int> Read() const;

  bool keep_;
  std::string path_;
  Writer write_;
  std::optional<int> before_, set_, mode_;
  bool yielded_ = false;
  std::string said_;
};

// The writer the programs use: the control library's numa_balancing key, in the configuration
// directory dir.
NumaBalancing::Writer LibraryWriter(std::string dir);

}  // namespace cord::engine
