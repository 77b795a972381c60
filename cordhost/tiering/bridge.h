// The agent's only way into the engine control library: typed reads and writes of engine keys,
// the library's JSON reports, and process-tree expansion.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "lib/agentapi/records.h"
#include "lib/error/error.h"
#include "lib/json/json.h"

namespace cord::tiering {

inline constexpr std::chrono::milliseconds kDeadline{5000};

struct Telemetry {
  std::optional<std::vector<double>> DRAMReadTP;   // "dram_read_bytes/s"
  std::optional<std::vector<double>> DRAMWriteTP;  // "dram_write_bytes/s"
  std::optional<std::vector<double>> CXLReadTP;    // "cxl_read_bytes/s"
  std::optional<double> CXLWriteSystemTP;          // "cxl_write_system_wide_bytes/s"
  std::optional<std::vector<double>> DRAMTP;       // "dram_throughput_bytes/s"
  std::optional<std::vector<double>> CXLTP;        // "cxl_throughput_bytes/s"
  std::optional<std::vector<double>> CacheTP;      // "cache_throughput_bytes/s"
};

struct WSSMetrics {
  uint32_t PID = 0;
  uint64_t RSS = 0;
  uint64_t VSZ = 0;
  std::optional<std::vector<uint64_t>> WSS;
  uint64_t WSSTotal = 0;
};

struct PageMovement {
  uint32_t PID = 0;
  std::optional<std::vector<double>> PagesMovedTo;
  double Total = 0;
  uint64_t Timestamp = 0;
};

using PIDList = std::optional<std::vector<uint32_t>>;
using WSSEntries = std::optional<std::vector<api::WSSEntry>>;

// One library call that fills buf (size bytes) and returns the library's result.
using Attempt = std::function<int32_t(char* buf, uint32_t size)>;

// Runs attempts on a worker of its own, growing the buffer from 4096 bytes to what the library
// asks for, until the text fits, the library fails (its message is read on the same worker) or
// the deadline has passed before an attempt. Returns the text without its NUL.
Result<std::string> ReadText(const Attempt& attempt, std::chrono::milliseconds deadline = kDeadline);

// Reads an engine key and decodes its JSON into the destination. JSON null leaves the destination
// as it was (an optional stays absent).
Result<void> CordtierGet(std::string_view key, bool& dst);
Result<void> CordtierGet(std::string_view key, uint32_t& dst);
Result<void> CordtierGet(std::string_view key, std::string& dst);
Result<void> CordtierGet(std::string_view key, std::optional<std::string>& dst);
Result<void> CordtierGet(std::string_view key, std::optional<uint64_t>& dst);
Result<void> CordtierGet(std::string_view key, std::optional<float>& dst);
Result<void> CordtierGet(std::string_view key, PIDList& dst);
Result<void> CordtierGet(std::string_view key, WSSEntries& dst);

// Encodes value (the wire's JSON rules) and writes it under key; one attempt within the deadline.
Result<void> CordtierSet(std::string_view key, const json::Value& value);

// Hands the agent's CXL NUMA node set to the engine (which otherwise takes every node with
// memory and no CPUs for CXL); a failure is logged once per cause.
void ShareCXLNodes(const std::set<uint32_t>& nodes);

// The library's reports, chosen by destination.
Result<void> GetMetrics(Telemetry& dst);
Result<void> GetMetrics(std::vector<WSSMetrics>& dst);
Result<void> GetMetrics(std::vector<PageMovement>& dst);

// Where the collectors get the library's reports; tests hand in their own.
struct ReportSources {
  std::function<Result<void>(Telemetry&)> telemetry = [](Telemetry& t) { return GetMetrics(t); };
  std::function<Result<void>(std::vector<WSSMetrics>&)> wss = [](std::vector<WSSMetrics>& w) { return GetMetrics(w); };
  std::function<Result<void>(std::vector<PageMovement>&)> moves = [](std::vector<PageMovement>& m) {
    return GetMetrics(m);
  };
};

// Entries whose start time lies between the timestamps, newest first.
Result<WSSEntries> GetWSSHistory(uint64_t start_ms, uint64_t end_ms);

// Decoders of the library's texts, exposed for tests.
Result<Telemetry> DecodeTelemetry(std::string_view text);
Result<std::vector<WSSMetrics>> DecodeWSSMetrics(std::string_view text);
Result<std::vector<PageMovement>> DecodePageMovement(std::string_view text);

// The PIDs of the tree rooted at pid, depth first, root first; empty when pid has no task
// directory. Unreadable parts are logged (unless they just vanished) and left out.
std::vector<uint32_t> findProcessDescendants(uint32_t pid, const std::string& proc_root = "/proc");

// A PID list as written to the engine: an array, or null when empty.
json::Value PIDListJson(const std::vector<uint32_t>& pids);

// Expands the tree and writes its PIDs under action ("add_targets", "rm_targets", ...).
Result<PIDList> SetProcessTree(std::string_view action, uint32_t pid);

Result<api::TieringConfig> GetTieringConfig();
Result<void> SetTieringConfig(const api::TieringConfig& c);

}  // namespace cord::tiering
