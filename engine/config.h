// The engine's side of the configuration document: read under the shared lock the control
// library takes for reads, noticed when it changes, and survived when it is briefly missing or
// damaged (the last good document stays in force and the problem is logged once).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace cord::engine {

// What the engine acts on, taken from one document. Values of the wrong type count as absent.
struct Settings {
  std::string mode;                 // .global.tiering_mode
  std::optional<double> targetDram;  // .bandwidth.target_dram, within [0, 1]
  std::vector<uint32_t> targets;     // .memory_profiler.targets
  bool autoEnabled = false;          // .memory_profiler.auto_targets.enabled
  uint64_t autoThresholdMb = 0;      // .memory_profiler.auto_targets.tiered_threshold_mb
  std::vector<std::string> cgroups;  // .memory_profiler.auto_targets.included_cgroups
  struct WssTarget {
    uint32_t pid = 0;
    std::string status;
    uint64_t startMs = 0, durationMs = 0;  // duration 0: until removed
  };
  std::vector<WssTarget> wss;  // .memory_profiler.soft_dirty.wss.targets
  // Directories from the document, each ending in "/"; empty when absent or not absolute.
  std::string telemetryDir, wssDir, moverDir, bandwidthMoverDir;

  bool LatencyMode() const { return mode.rfind("latency", 0) == 0; }
  // The policy the agent offers to switch tiering off with.
  bool Disabled() const { return mode == "disabled"; }
  // The directory the active data mover writes its page counters to.
  const std::string& MoverDir() const { return LatencyMode() ? moverDir : bandwidthMoverDir; }
};

Settings Interpret(const nlohmann::json& doc);

class ConfigWatcher {
 public:
  explicit ConfigWatcher(std::string dir);
  // Reads the document again when its file changed. True when a new good document was taken.
  bool Poll();
  bool has() const { return doc_.has_value(); }
  const nlohmann::json& doc() const { return *doc_; }
  const std::string& dir() const { return dir_; }

 private:
  void Problem(const std::string& what);

  std::string dir_;
  std::optional<nlohmann::json> doc_;
  struct Signature {
    ino_t ino = 0;
    off_t size = -1;
    int64_t mtimeNs = 0;
    bool operator==(const Signature&) const = default;
  };
  std::optional<Signature> seen_;
  std::string problem_;  // the last problem logged, so that each is logged once
};

}  // namespace cord::engine
