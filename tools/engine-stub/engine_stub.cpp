// Stand-in tiering engine for demos and end-to-end tests. Built three times:
// memory_profiler (system telemetry and WSS figures of the WSS targets),
// data_mover and decision_engine_bw (page-movement counters of the tiering
// targets). Each tick reads the configuration document under the shared
// lock, then appends one block of rows to its CSV file.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifndef ENGINE_ROLE
#error "ENGINE_ROLE must name the program"
#endif

using json = nlohmann::json;

namespace {

// Set by the handler and polled in main before a tick and between sleep slices, so a tick under
// way still writes its rows before the program ends.
volatile sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

struct Options {
  std::string config_dir = "/etc/quanfeld/";
  int interval_ms = 1000;
  long count = 0;  // 0: run until signalled
};

Options ParseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Advances the loop's own i, so the value is not read again as an option.
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s: %s needs a value\n", ENGINE_ROLE, a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    // atoi and atol give 0 for text without a number, so such an interval is raised to 1 ms and
    // such a count means no limit.
    if (a == "--config-dir")
      o.config_dir = next();
    else if (a == "--interval-ms")
      o.interval_ms = std::max(1, std::atoi(next().c_str()));
    else if (a == "--count")
      o.count = std::atol(next().c_str());
    else {
      std::fprintf(stderr, "usage: %s [--config-dir DIR] [--interval-ms N] [--count N]\n",
                   ENGINE_ROLE);
      std::exit(2);
    }
  }
  // The empty case has to go first, since back() on an empty string is undefined.
  if (o.config_dir.empty()) o.config_dir = ".";
  if (o.config_dir.back() != '/') o.config_dir += '/';
  return o;
}

// Reads the document under the same shared lock the control library takes.
std::optional<json> ReadConfig(const std::string& dir) {
  // O_CREAT lets a tick run before another program has made the lock file.
  int fd = open((dir + "cordtier_cfg.lock").c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0664);
  if (fd < 0) return std::nullopt;
  while (flock(fd, LOCK_SH) != 0 && errno == EINTR) {
  }
  std::optional<json> doc;
  std::ifstream in(dir + "cordtier_cfg.json");
  if (in) doc = json::parse(in, nullptr, false);
  // Closing the descriptor drops the lock, so it must come after the parse. A malformed document
  // is a discarded value here, not an exception, and ends as nullopt.
  close(fd);
  if (doc && doc->is_discarded()) doc.reset();
  return doc;
}

// Accepts only an absolute path and returns it with a trailing slash, so callers can append a file
// name. contains() goes first because the const operator[] cannot add a missing member.
std::optional<std::string> Directory(const json& doc, const json::json_pointer& ptr) {
  if (!doc.contains(ptr) || !doc[ptr].is_string()) return std::nullopt;
  std::string d = doc[ptr].get<std::string>();
  if (d.empty() || d.front() != '/') return std::nullopt;
  if (d.back() != '/') d += '/';
  return d;
}

// Counts upwards to the first gap, so node0 and node2 alone give 1. The minimum of 1 keeps a node
// column in the CSV files where the directory is absent.
int NodeCount() {
  int n = 0;
  while (access(("/sys/devices/system/node/node" + std::to_string(n)).c_str(), F_OK) == 0) ++n;
  return std::max(n, 1);
}

uint64_t NowMs() {
  using namespace std::chrono;
  return static_cast<uint64_t>(
      duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

// Each name brings its own leading comma, so the result goes straight after an earlier column:
// "wss", "_bytes" and 2 nodes give ",wss_n0_bytes,wss_n1_bytes".
std::string NodeColumns(const std::string& base, const std::string& suffix, int nodes) {
  std::string s;
  for (int n = 0; n < nodes; ++n) s += "," + base + "_n" + std::to_string(n) + suffix;
  return s;
}

// Appends rows with one write so a reader never sees half a line; a new or
// empty file gets its header first.
void Append(const std::string& path, const std::string& header, const std::string& rows) {
  // Without rows the file is not even created, so a call never adds a header with no data under
  // it.
  if (rows.empty()) return;
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::fprintf(stderr, "%s: open %s: %s\n", ENGINE_ROLE, path.c_str(), std::strerror(errno));
    return;
  }
  struct stat st {};
  // The size is taken after the open, so a file created just now counts as empty and gets header
  // and rows in the same write.
  std::string text = (fstat(fd, &st) == 0 && st.st_size == 0) ? header + "\n" + rows : rows;
  if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
    std::fprintf(stderr, "%s: write %s: %s\n", ENGINE_ROLE, path.c_str(), std::strerror(errno));
  close(fd);
}

// Resident and virtual size of a process in bytes, 0 when it is gone.
std::pair<uint64_t, uint64_t> MemoryOf(uint64_t pid) {
  // statm lists total size before resident size, both in pages, while the returned pair has
  // resident size first. A failed open leaves both at 0.
  std::ifstream in("/proc/" + std::to_string(pid) + "/statm");
  uint64_t vsz = 0, rss = 0;
  in >> vsz >> rss;
  const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  return {rss * page, vsz * page};
}

// Takes either objects, kept when alive and holding a pid, or bare numbers. Negative, fractional
// and text entries are skipped, and a non-array, such as the callers' null default, gives an empty
// list.
std::vector<uint64_t> Pids(const json& list, bool alive_objects) {
  std::vector<uint64_t> pids;
  if (!list.is_array()) return pids;
  for (const auto& e : list) {
    if (alive_objects) {
      if (e.is_object() && e.value("status", "") == "alive" && e.contains("pid") &&
          e["pid"].is_number_unsigned())
        pids.push_back(e["pid"].get<uint64_t>());
    } else if (e.is_number_unsigned()) {
      pids.push_back(e.get<uint64_t>());
    }
  }
  return pids;
}

void ProfilerTick(const json& doc, int nodes, uint64_t tick) {
  const uint64_t ts = NowMs();
  if (auto dir = Directory(doc, "/memory_profiler/telemetry/directory"_json_pointer)) {
    std::string header = "timestamp_ms" + NodeColumns("dram_read_bytes/s", "", nodes) +
                         NodeColumns("dram_write_bytes/s", "", nodes) +
                         NodeColumns("cxl_read_bytes/s", "", nodes) +
                         ",cxl_write_system_wide_bytes/s" +
                         NodeColumns("dram_throughput_bytes/s", "", nodes) +
                         NodeColumns("cxl_throughput_bytes/s", "", nodes) +
                         NodeColumns("cache_throughput_bytes/s", "", nodes);
    std::string row = std::to_string(ts);
    // Must match the header above: six per-node groups plus the single system-wide column, so 13
    // values for 2 nodes. Column 2 at tick 3 is (1000000 + 15838) * 4 = 4063352.
    const int columns = 6 * nodes + 1;
    for (int c = 0; c < columns; ++c)
      row += "," + std::to_string((1000000 + 7919 * static_cast<uint64_t>(c)) * (1 + tick % 5));
    Append(*dir + "telemetry.csv", header, row + "\n");
  }
  auto dir = Directory(doc, "/memory_profiler/soft_dirty/wss/directory"_json_pointer);
  json targets = doc.value("/memory_profiler/soft_dirty/wss/targets"_json_pointer, json());
  if (!dir) return;
  std::string rows;
  for (uint64_t pid : Pids(targets, true)) {
    auto [rss, vsz] = MemoryOf(pid);
    if (vsz == 0) continue;
    // Half the resident size plus 0, 1 or 2 steps of 4096: 1000000 bytes at tick 4 give 504096.
    // Node 0 gets all of it, so the node columns add up to the total.
    const uint64_t wss = rss / 2 + (tick % 3) * 4096;
    rows += std::to_string(ts) + "," + std::to_string(pid) + "," + std::to_string(rss) + "," +
            std::to_string(vsz);
    for (int n = 0; n < nodes; ++n) rows += "," + std::to_string(n == 0 ? wss : 0);
    rows += "," + std::to_string(wss) + "\n";
  }
  Append(*dir + "wss.csv",
         "timestamp_ms,pid,rss_bytes,vsz_bytes" + NodeColumns("wss", "_bytes", nodes) +
             ",wss_total_bytes",
         rows);
}

// Both tiering roles share one pid list; the bandwidth flag changes only the output directory.
// Pids are not checked for being alive, so each listed one gets a row.
void MoverTick(const json& doc, int nodes, uint64_t tick, bool bandwidth) {
  auto dir = Directory(doc, bandwidth ? "/bandwidth/data_mover/telemetry/directory"_json_pointer
                                      : "/data_mover/telemetry/directory"_json_pointer);
  if (!dir) return;
  const uint64_t ts = NowMs();
  std::string rows;
  for (uint64_t pid : Pids(doc.value("/memory_profiler/targets"_json_pointer, json()), false)) {
    uint64_t total = 0;
    std::string cols;
    for (int n = 0; n < nodes; ++n) {
      // Ranges from 1 to 64 and is a figure for this tick, not a running sum: pid 100, tick 3,
      // node 1 gives 104 % 64 + 1 = 41.
      const uint64_t moved = (pid + tick + static_cast<uint64_t>(n)) % 64 + 1;
      total += moved;
      cols += "," + std::to_string(moved);
    }
    rows += std::to_string(ts) + "," + std::to_string(pid) + cols + "," + std::to_string(total) + "\n";
  }
  Append(*dir + "pages.csv", "timestamp_ms,pid" + NodeColumns("pages_moved_to", "", nodes) + ",total",
         rows);
}

}  // namespace

int main(int argc, char** argv) {
  const Options opt = ParseArgs(argc, argv);
  signal(SIGTERM, OnSignal);
  signal(SIGINT, OnSignal);
  const int nodes = NodeCount();
  const std::string role = ENGINE_ROLE;
  // A tick whose configuration could not be read still counts towards the limit.
  for (uint64_t tick = 0; !g_stop && (opt.count == 0 || tick < static_cast<uint64_t>(opt.count));
       ++tick) {
    auto doc = ReadConfig(opt.config_dir);
    // A member of an unexpected type, such as a numeric status, makes the JSON library throw;
    // catching it here costs one tick instead of the process.
    try {
      if (doc && doc->is_object()) {
        if (role == "memory_profiler")
          ProfilerTick(*doc, nodes, tick);
        else
          MoverTick(*doc, nodes, tick, role == "decision_engine_bw");
      }
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s: %s\n", ENGINE_ROLE, e.what());
    }
    // Slices of at most 10 ms keep the reaction to a signal short; an interval of 25 sleeps 10, 10
    // and 5.
    for (int slept = 0; slept < opt.interval_ms && !g_stop; slept += 10)
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min(10, opt.interval_ms - slept)));
  }
  return 0;
}
