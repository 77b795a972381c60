// Page-movement report: per-PID rates over the rows added since the last report.
#include <cerrno>
#include <cmath>
#include <cstring>
#include <unordered_map>

#include "cordtier/src/telemetry.hpp"

namespace cordtier {
namespace {

// These members identify a row, so they are neither added up nor divided.
bool Skipped(const std::string& name) { return name == "pid" || name == "timestamp_ms"; }

// Adds v into sum; a missing or null sum takes v, values of other kinds stay.
void AddValue(json& sum, const json& v) {
  if (v.is_array()) {
    if (sum.is_null()) sum = v;
    if (!sum.is_array()) return;
    for (size_t i = 0; i < v.size(); ++i) {
      // Lists may differ in length: [1,2] plus [10,20,30] gives [11,22,30].
      if (i >= sum.size())
        sum.push_back(v[i]);
      else
        AddValue(sum[i], v[i]);
    }
    return;
  }
  if (!v.is_number_integer()) return;
  if (sum.is_null()) {
    sum = v.get<uint64_t>();
  } else if (sum.is_number_integer()) {
    sum = sum.get<uint64_t>() + v.get<uint64_t>();
  }
}

// Per-second value cut toward zero: 2500 over 30 seconds gives 83. secs must not be 0. The limits
// are tested before the cast, because converting a double outside the int64_t range is undefined.
int64_t Rate(const json& v, uint64_t secs) {
  double d = v.is_number_unsigned() ? static_cast<double>(v.get<uint64_t>())
                                    : static_cast<double>(v.get<int64_t>());
  d = std::trunc(d / static_cast<double>(secs));
  if (d >= 9223372036854775807.0) return INT64_MAX;
  if (d <= -9223372036854775808.0) return INT64_MIN;
  return static_cast<int64_t>(d);
}

}  // namespace

// Merges the rows of each PID into the first one seen, which keeps its place and its own
// timestamp_ms. With latest_stamps the rows stay as they are.
int TelemetryState::Summate(bool latest_stamps) {
  if (latest_stamps) return 0;
  std::vector<json> sums;
  std::unordered_map<uint64_t, size_t> byPid;
  for (auto& item : items) {
    auto pid = item.find("pid");
    // Items without a PID cannot be grouped; each stays on its own.
    if (pid == item.end() || !pid->is_number_integer()) {
      sums.push_back(std::move(item));
      continue;
    }
    // Holds an index and not a pointer, since sums may move its elements as it grows. The size
    // taken here is the position the push_back below fills.
    auto [it, inserted] = byPid.try_emplace(pid->get<uint64_t>(), sums.size());
    if (inserted) {
      sums.push_back(std::move(item));
      continue;
    }
    json& sum = sums[it->second];
    for (auto m = item.begin(); m != item.end(); ++m)
      if (!Skipped(m.key())) AddValue(sum[m.key()], m.value());
  }
  items = std::move(sums);
  return 0;
}

// Whole seconds count, so 30999 ms is divided as 30. end_ms must not lie before start_ms, as the
// difference is unsigned.
int TelemetryState::Normalize(uint64_t start_ms, uint64_t end_ms) {
  uint64_t secs = (end_ms - start_ms) / 1000;
  // Two reports within one second: show the sums as they are.
  if (secs == 0) secs = 1;
  for (auto& item : items) {
    for (auto m = item.begin(); m != item.end(); ++m) {
      if (Skipped(m.key())) continue;
      json& v = m.value();
      if (v.is_number_integer()) {
        v = Rate(v, secs);
      } else if (v.is_array()) {
        for (auto& e : v)
          if (e.is_number_integer()) e = Rate(e, secs);
      }
    }
  }
  return 0;
}

}  // namespace cordtier

using namespace cordtier;

extern "C" int32_t cordtier_get_page_movement_metrics(char* buf, uint32_t size) {
  Instance& in = data_mover_instance;
  // Held to the end, because the report settings and the window kept in the instance are changed
  // here and used by the calls below.
  std::lock_guard g(in.report);
  char mode[32];
  int r = cordtier_get(".global.tiering_mode", mode, sizeof mode);
  if (r < 0) return r;
  if (r > 31) return ErrorMessage("tiering mode string is too large: %d", r);
  // The mode comes as JSON text, so mode + 1 skips the opening quote. At least 8 characters are
  // needed for the quote and the seven letters.
  const bool latency = r >= 8 && std::strncmp(mode + 1, "latency", 7) == 0;
  const char* process = latency ? "data_mover" : "decision_engine_bw";

  bool alive = false;
  r = ProcessState::GetLiveness(alive, process, true);
  if (r != 0) return r;
  if (!alive)
    return Failure(CORDTIER_ERR_UNAVAILABLE, 0, "No data mover is live, expected %s, current errno %d\n", process, errno);

  in.dir_key = latency ? ".data_mover.telemetry.directory"
                       : ".bandwidth.data_mover.telemetry.directory";
  in.newest_only = true;
  in.latest_stamps = false;
  in.default_expected = true;
  in.single_row = 0;
  const uint64_t now = NowMs();
  in.window_end_ms = now;
  // The first report has no predecessor and looks back 30 seconds.
  if (in.window_start_ms == 0) in.window_start_ms = now - 30000;

  r = Initialize(in, true);
  if (r != 0) return r;
  if (ReadTelemetryFromCsv(in, in.state->files.front()) != 0) return -1;
  // Adding has to come before dividing: 50 and 40 over 30 seconds give 90 / 30 = 3, while cutting
  // each first would give 1 + 1 = 2.
  in.state->Summate(in.latest_stamps);
  in.state->Normalize(in.window_start_ms, in.window_end_ms);
  r = Dump(in, buf, size);
  // The window moves on only when the whole report fitted. A call that fails or merely learns the
  // needed size keeps the old start, so the next one covers that time again.
  if (r >= 0 && static_cast<uint32_t>(r) < size) in.window_start_ms = in.window_end_ms;
  return r;
}
