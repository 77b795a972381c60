/*
 * Works out which pages carry NUMA hinting marks under the kernel's balancing mode, and can turn
 * the mode's lowest bit off for a while. The free functions map a mode and the slower nodes to a
 * MarkedPages, and that to texts. NumaBalancing keeps state between calls: Round clears the bit,
 * and Restore undoes that unless the setting has changed in between.
 */
#include "engine/kernel/balancing.h"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "cordtier/include/cordtier_cfg.h"
#include "lib/fs/fs.h"
#include "engine/kernel/nodes.h"
#include "lib/log/log.h"

namespace cord::engine {

bool MarkedPages::On(int node) const { return all || std::find(nodes.begin(), nodes.end(), node) != nodes.end(); }

MarkedPages MarksOf(int mode, const std::vector<int>& slowerTier) {
  MarkedPages m;
  // Bit 1 covers every node, so it wins over bit 2: mode 3 gives the same result as mode 1.
  if (mode & 1) m.all = true;
  else if (mode & 2) m.nodes = slowerTier;
  return m;
}

std::string AccessSignal(const MarkedPages& marks) {
  if (marks.all) return "reads and writes (NUMA hinting marks on every page)";
  if (marks.Any()) return "reads and writes on the slower tier (NUMA hinting marks there), writes alone elsewhere";
  return "writes alone (no NUMA hinting marks: kernel.numa_balancing is 0, or no node is a slower tier)";
}

std::string AccessSignalLabel(const MarkedPages& marks) {
  if (marks.all) return "reads_and_writes";
  return marks.Any() ? "reads_and_writes_on_slower_tier" : "writes";
}

MarkedPages MarksUnder(int mode, const std::string& sys) {
  // The slower nodes are looked up only for a mode such as 2, where they decide the result.
  return MarksOf(mode, (mode & 2) && !(mode & 1) ? SlowerTierNodes(sys) : std::vector<int>{});
}

MarkedPages HostMarks(const std::string& proc, const std::string& sys) {
  return MarksUnder(ReadMode(proc + "/sys/kernel/numa_balancing").value_or(0), sys);
}

std::optional<int> ReadMode(const std::string& path) {
  auto text = fs::ReadFile(path);
  if (!text) return std::nullopt;
  int mode = -1;
  if (std::sscanf(text->c_str(), "%d", &mode) != 1 || mode < 0) return std::nullopt;
  return mode;
}

NumaBalancing::NumaBalancing(bool keep, std::string path, Writer write)
    : keep_(keep), path_(std::move(path)), write_(std::move(write)) {}

std::optional<int> NumaBalancing::Read() const { return ReadMode(path_); }

void NumaBalancing::Round(bool targets) {
  if (!targets) return;
  mode_ = Read();
  const auto mode = mode_;
  if (keep_ || yielded_ || !mode || !(*mode & 1) || !write_) return;
  if (set_) {
    // Someone turned it on again after it was turned off here: theirs to decide.
    yielded_ = true;
    // With set_ empty, Restore leaves the other party's value alone, and yielded_ keeps later
    // rounds from turning it off again.
    set_.reset();
    log::Printf("Kernel NUMA balancing was turned on again ({}): it is left so", *mode);
    return;
  }
  // Only the lowest bit is cleared: 1 becomes 0, and 3 becomes 2.
  const int next = *mode & ~1;
  // An empty string means success. After a failure set_ stays empty, so the next round with
  // targets tries again, and the same message is not logged twice in a row.
  if (const std::string why = write_(next); !why.empty()) {
    const std::string what = fmt::format("Failed to turn kernel NUMA balancing from {} to {}: {}", *mode, next, why);
    if (what != said_) log::Line(what);
    said_ = what;
    return;
  }
  before_ = *mode;
  set_ = next;
  mode_ = next;
  log::Printf("Kernel NUMA balancing was {}: set to {} while there are tiering targets (--numa-balancing off); {} "
              "is put back when this program stops",
              *mode, next, *mode);
}

void NumaBalancing::Restore() {
  if (!set_ || !before_ || !write_) return;
  // The old value goes back only if the file still holds what was set here; an unreadable file
  // gives no value and so does not match.
  if (Read() == set_ && write_(*before_).empty()) log::Printf("Kernel NUMA balancing put back to {}", *before_);
  set_.reset();
}

NumaBalancing::Writer LibraryWriter(std::string dir) {
  return [dir = std::move(dir)](int mode) -> std::string {
    cordtier_set_config_dir(dir.c_str());
    const std::string value = std::to_string(mode);
    if (cordtier_set("numa_balancing", value.c_str()) == 0) return "";
    return cordtier_errormsg();
  };
}

}  // namespace cord::engine
