// Reader of the engine's CSV telemetry files.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "cordtier/src/common.hpp"

namespace cordtier {

struct TelemetryState {
  std::vector<std::string> files;
  std::vector<json> items;
  int max_numa_node = 0;

  int UpdateItemsFromVector(const std::vector<std::string_view>& header,
                            const std::vector<std::string_view>& row);
  void ConsolidateNumaTelemetry(json& item) const;
  int Summate(bool latest_stamps);
  int Normalize(uint64_t start_ms, uint64_t end_ms);
};

struct Instance {
  std::mutex lock;    // one directory scan or one file read
  std::mutex report;  // one whole report, so reports of one kind never overlap
  std::unique_ptr<TelemetryState> state;
  std::string dir_key;
  bool newest_only = false;
  bool latest_stamps = true;
  bool default_expected = false;
  uint64_t window_start_ms = 0;
  uint64_t window_end_ms = 0;
  int single_row = 0;
};

extern Instance telemetry_instance;
extern Instance wss_instance;
extern Instance data_mover_instance;

int Initialize(Instance& in, bool rescan);
int ReadTelemetryFromCsv(Instance& in, const std::string& path);
int Dump(Instance& in, char* buf, uint32_t size);
// Node number of a per-node column and its base name, or -1.
int NumaNode(std::string_view name, std::string& base);

namespace ProcessState {
int ReadProc(std::atomic<int>& pid, std::string_view name, bool by_cmdline);
int GetLiveness(bool& alive, std::string_view name, bool by_cmdline);
}  // namespace ProcessState

}  // namespace cordtier
