// Costs of the control library's hot paths: a telemetry read on a small and a
// 1 GiB CSV file, a key read from a 4 KiB document, and the history scan.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "cordtier/include/cordtier_cfg.h"
#include "cordtier/src/telemetry.hpp"

namespace {

namespace fs = std::filesystem;
using cordtier::json;

// The static is filled by its initialiser on the first call only, so every later caller gets the
// same directory. The process id in the name keeps two runs at once apart, and main removes the
// whole tree at the end.
const std::string& BenchDir() {
  static const std::string dir = [] {
    std::string d = "/tmp/cordtier-bench-" + std::to_string(getpid());
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

// A CSV file of about `bytes` bytes: header, then rows of 8 columns.
std::string MakeCsv(const std::string& name, size_t bytes) {
  const std::string path = BenchDir() + "/" + name;
  std::ofstream out(path, std::ios::binary);
  const std::string header = "timestamp_ms,pid,a_n0,a_n1,b_n0,b_n1,c,d\n";
  out << header;
  std::string block;
  // Stamps rise by one per row. A 13-digit stamp makes each row 61 bytes after the 41-byte header,
  // and rows are never cut, so a file overshoots its goal by less than a row: for 10240 bytes, 168
  // rows give 10289.
  uint64_t ts = 1700000000000;
  size_t written = header.size();
  while (written < bytes) {
    block.clear();
    for (int i = 0; i < 4096 && written + block.size() < bytes; ++i, ++ts)
      block += std::to_string(ts) + ",4711,123456,654321,111111,222222,333333,444444\n";
    out << block;
    written += block.size();
  }
  return path;
}

void TelemetryRead(benchmark::State& state, size_t bytes, const char* name) {
  // The library may call this function several times while it settles on an iteration count, and
  // each call writes the file anew. Only the loop over state is timed, so that cost stays out of
  // the result.
  const std::string path = MakeCsv(name, bytes);
  cordtier::Instance in;
  in.state = std::make_unique<cordtier::TelemetryState>();
  in.state->files = {path};
  in.latest_stamps = true;
  in.default_expected = true;
  in.single_row = 1;
  char buf[4096];
  for (auto _ : state) {
    // Empties the list before each read, so that an iteration starts without the items of the one
    // before.
    in.state->items.clear();
    if (cordtier::ReadTelemetryFromCsv(in, path) != 0) state.SkipWithError(cordtier_errormsg());
    benchmark::DoNotOptimize(cordtier::Dump(in, buf, sizeof buf));
  }
  // The size has to be read before the file is removed. Removing it here keeps the 1 GiB file off
  // the disk while the later benchmarks run.
  state.counters["file_bytes"] = static_cast<double>(fs::file_size(path));
  fs::remove(path);
}

void BM_TelemetryReport_10KiB(benchmark::State& s) { TelemetryRead(s, 10 << 10, "small.csv"); }
void BM_TelemetryReport_1GiB(benchmark::State& s) { TelemetryRead(s, 1ull << 30, "big.csv"); }
BENCHMARK(BM_TelemetryReport_10KiB)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TelemetryReport_1GiB)->Unit(benchmark::kMicrosecond);

// pad is a lower bound on the indented document's size: members are added until the dump reaches
// it, and a pad of 0 adds none. The wss directory is dir itself, which is where History puts its
// history.json.
void WriteConfig(const std::string& dir, size_t pad) {
  json doc = {{"global", {{"tiering_mode", "bandwidth"}}},
              {"memory_profiler", {{"targets", json::array()},
                                   {"soft_dirty", {{"wss", {{"directory", dir}}}}}}}};
  for (int i = 0; doc.dump(2).size() < pad; ++i)
    doc["extra"]["k" + std::to_string(i)] = {{"name", "member-" + std::to_string(i)}, {"value", i}};
  // The temporary stream closes at the end of this statement, so the file is complete before a
  // caller points the library at dir.
  std::ofstream(dir + "/cordtier_cfg.json") << doc.dump(2) << "\n";
}

void BM_GetKey_4KiBDocument(benchmark::State& state) {
  const std::string dir = BenchDir() + "/cfg";
  fs::create_directories(dir);
  WriteConfig(dir, 4096);
  cordtier_set_config_dir(dir.c_str());
  char buf[256];
  for (auto _ : state)
    if (cordtier_get(".global.tiering_mode", buf, sizeof buf) < 0) state.SkipWithError(cordtier_errormsg());
  state.counters["doc_bytes"] = static_cast<double>(fs::file_size(dir + "/cordtier_cfg.json"));
}
BENCHMARK(BM_GetKey_4KiBDocument)->Unit(benchmark::kMicrosecond);

void History(benchmark::State& state, bool select_all) {
  const std::string dir = BenchDir() + "/wss";
  fs::create_directories(dir);
  WriteConfig(dir, 0);
  cordtier_set_config_dir(dir.c_str());
  const std::string path = dir + "/history.json";
  // Both history benchmarks, and repeated calls of each, share this file, so the 100000 records
  // are built once per process.
  if (!fs::exists(path)) {
    json list = json::array();
    for (int i = 0; i < 100000; ++i)
      list.push_back({{"duration_ms", 60000}, {"end_time_ms", 1700000060000 + i},
                      {"name", "proc"}, {"pid", 1000 + i}, {"start_time_ms", 1700000000000 + i},
                      {"status", "user_terminated"}});
    std::ofstream(path) << list.dump(0);
  }
  const size_t bytes = fs::file_size(path);
  // Room for the whole file plus two bytes for each of the 100000 records. The file is around 15
  // MB, so the size still fits the uint32_t passed below.
  std::vector<char> buf(select_all ? bytes + 200000 : 4096);
  // Nothing selected: the scan and sort alone. Everything selected: plus the copy out.
  const uint64_t end = select_all ? UINT64_MAX : 1;
  for (auto _ : state) {
    int32_t rc = cordtier_get_wss_history(end, 0, buf.data(), static_cast<uint32_t>(buf.size()));
    if (rc < 0) state.SkipWithError(cordtier_errormsg());
  }
  // Counts the file's bytes for each iteration even when nothing is selected, so the rates of the
  // two variants can be compared.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["file_bytes"] = static_cast<double>(bytes);
}
void BM_WssHistoryScan_100k(benchmark::State& s) { History(s, false); }
void BM_WssHistoryAll_100k(benchmark::State& s) { History(s, true); }
BENCHMARK(BM_WssHistoryScan_100k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WssHistoryAll_100k)->Unit(benchmark::kMillisecond);

}  // namespace

// Written out in place of the library's BENCHMARK_MAIN so that the directory can be removed after
// the last benchmark.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fs::remove_all(BenchDir());
  return 0;
}
