// Helpers for the tests that run inside the tiered-memory guest (guest.sh): the agent on its
// fixed places, processes with a known memory shape, and readings of the kernel's own figures.
#pragma once

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/metrics/parse.h"
#include "tests/support/support.h"

namespace cord::test::guest {

inline constexpr int kAgentPort = 8090;
inline constexpr double kMiB = 1024.0 * 1024.0;

// True inside a guest booted by guest.sh (its second stage leaves the results share mounted).
inline bool InGuest() { return std::filesystem::exists("/run/guest-out/job"); }

// Polls until pred holds or the limit passes; the emulated guest is slow, so limits are generous.
inline bool Eventually(const std::function<bool()>& pred, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  do {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  } while (std::chrono::steady_clock::now() < end);
  return pred();
}

// The engine's configuration document as scripts/run.sh installs it, under /var/lib/quanfeld.
inline nlohmann::json EngineDocument() {
  const std::string d = "/var/lib/quanfeld/engine";
  for (auto s : {"/telemetry", "/wss", "/moves"}) std::filesystem::create_directories(d + s);
  return {{"bandwidth", {{"data_mover", {{"telemetry", {{"directory", d + "/moves"}}}}}, {"target_dram", 0.5}}},
          {"data_mover", {{"telemetry", {{"directory", d + "/moves"}}}}},
          {"global", {{"tiering_mode", "bandwidth"}}},
          {"memory_profiler",
           {{"auto_targets", {{"enabled", false}, {"included_cgroups", nlohmann::json::array()}, {"tiered_threshold_mb", 1024}}},
            {"soft_dirty", {{"wss", {{"directory", d + "/wss"}, {"targets", nlohmann::json::array()}, {"version", "1.0"}}}}},
            {"targets", nlohmann::json::array()},
            {"telemetry", {{"directory", d + "/telemetry"}}}}}};
}

// The agent as an installed host runs it: settings in /etc/quanfeld (which cordctl reads too),
// the engine document beside them, logs in /var/log/quanfeld.
class Agent {
 public:
  Agent() {
    std::ofstream("/etc/quanfeld/cordhost.yml") << "port: " << kAgentPort << "\nlog-dir: /var/log/quanfeld\n";
    std::ofstream("/etc/quanfeld/cordtier_cfg.json") << EngineDocument().dump(2);
    proc_ = std::make_unique<Process>(std::vector<std::string>{BinDir() + "/cordhost"});
    started_ = proc_->WaitPort(kAgentPort, std::chrono::seconds(60));
  }
  ~Agent() {
    proc_->Signal(SIGTERM);
    proc_->Wait();
  }
  bool started() const { return started_; }
  std::string Log() const { return proc_->Out() + proc_->Err(); }
  HttpResponse Call(const std::string& method, const std::string& path, const std::string& body = "") const {
    std::map<std::string, std::string> h;
    if (!body.empty()) h["Content-Type"] = "application/json";
    return Http(kAgentPort, method, path, body, h);
  }
  nlohmann::json Json(const std::string& path) const {
    auto r = Call("GET", path);
    if (r.status != 200) return nullptr;
    return nlohmann::json::parse(r.body, nullptr, false);
  }

 private:
  std::unique_ptr<Process> proc_;
  bool started_ = false;
};

// cord_memhog SIZE [HOT [MODE...]] started under numactl with the given options (for example
// "--membind=1"), or by another launcher (setpriv, to run it as another user); ready() once every
// page has been written.
class Hog {
 public:
  struct Launcher {
    std::vector<std::string> argv;
  };
  Hog(int mib, std::vector<std::string> numactl, int hot = 0, std::vector<std::string> modes = {})
      : Hog(Launcher{Prefixed("/usr/bin/numactl", numactl)}, mib, hot, modes) {}
  Hog(Launcher launcher, int mib, int hot = 0, std::vector<std::string> modes = {}) {
    std::vector<std::string> argv = std::move(launcher.argv);
    argv.push_back(std::string(CORD_BINARY_DIR) + "/tests/cord_memhog");
    argv.push_back(std::to_string(mib));
    if (hot > 0 || !modes.empty()) argv.push_back(std::to_string(hot));
    argv.insert(argv.end(), modes.begin(), modes.end());
    proc_ = std::make_unique<Process>(argv);
    ready_ = Eventually([&] { return proc_->Out().find("ready") != std::string::npos; }, std::chrono::seconds(120));
  }
  ~Hog() {
    proc_->Signal(SIGTERM);
    proc_->Wait();
  }
  bool ready() const { return ready_; }
  pid_t pid() const { return proc_->pid(); }
  // The start of its mapping.
  uint64_t addr() const {
    const std::string out = proc_->Out();
    const size_t at = out.find("ready ");
    return at == std::string::npos ? 0 : std::strtoull(out.c_str() + at + 6, nullptr, 16);
  }
  void Kill() {
    proc_->Signal(SIGKILL);
    proc_->Wait();
  }

 private:
  static std::vector<std::string> Prefixed(std::string first, std::vector<std::string> rest) {
    rest.insert(rest.begin(), std::move(first));
    return rest;
  }

  std::unique_ptr<Process> proc_;
  bool ready_ = false;
};

// The process's memory per NUMA node in bytes, from the "Total" row of `numastat -p`.
inline std::vector<double> NumastatNodes(pid_t pid) {
  Ran r = RunToEnd({"/usr/bin/numastat", "-p", std::to_string(pid)});
  std::istringstream in(r.out);
  std::string line;
  std::vector<double> mb;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string first;
    f >> first;
    if (first != "Total") continue;
    for (double v; f >> v;) mb.push_back(v * kMiB);
    if (!mb.empty()) mb.pop_back();  // the row's own total
  }
  return mb;
}

// Where the pages [addr, addr + mib) of the process are: how many sit on each node (index) and,
// at the end, how many could not be told.
inline std::vector<size_t> NodesOf(pid_t pid, uint64_t addr, size_t mib, int nodes = 2) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE)), n = (mib << 20) / page;
  std::vector<void*> addrs(n);
  std::vector<int> status(n, -1);
  for (size_t i = 0; i < n; i++) addrs[i] = reinterpret_cast<void*>(addr + i * page);
  std::vector<size_t> count(nodes + 1, 0);
  if (::syscall(SYS_move_pages, pid, n, addrs.data(), nullptr, status.data(), 0) != 0) {
    count.back() = n;
    return count;
  }
  for (int s : status) count[s >= 0 && s < nodes ? s : nodes]++;
  return count;
}

// The node of each base page of [addr, addr + mib) of the process as its page tables say: the
// frame number from pagemap and the memory blocks each node lists (-1: not resident). Pages under
// NUMA hinting are counted where they are, which a move_pages query does not do.
inline std::vector<int> PageNodes(pid_t pid, uint64_t addr, size_t mib) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE)), n = (mib << 20) / page;
  std::vector<int> nodes(n, -1);
  std::ifstream bs("/sys/devices/system/memory/block_size_bytes");
  uint64_t blockBytes = 0;
  bs >> std::hex >> blockBytes;
  if (blockBytes == 0) return nodes;
  std::map<uint64_t, int> blockNode;
  for (const auto& node : std::filesystem::directory_iterator("/sys/devices/system/node")) {
    const std::string name = node.path().filename().string();
    if (name.rfind("node", 0) != 0 || name.size() < 5 || !std::isdigit(static_cast<unsigned char>(name[4]))) continue;
    for (const auto& b : std::filesystem::directory_iterator(node.path())) {
      const std::string m = b.path().filename().string();
      if (m.rfind("memory", 0) == 0 && m.size() > 6 && std::isdigit(static_cast<unsigned char>(m[6]))) {
        blockNode[std::stoull(m.substr(6))] = std::stoi(name.substr(4));
      }
    }
  }
  std::vector<uint64_t> entries(n);
  std::ifstream pm("/proc/" + std::to_string(pid) + "/pagemap", std::ios::binary);
  pm.seekg(static_cast<std::streamoff>(addr / page * 8));
  pm.read(reinterpret_cast<char*>(entries.data()), static_cast<std::streamsize>(n * 8));
  for (size_t i = 0; i < n; i++) {
    if (!(entries[i] >> 63)) continue;
    const uint64_t pfn = entries[i] & ((1ull << 55) - 1);
    auto it = blockNode.find(pfn * page / blockBytes);
    nodes[i] = it == blockNode.end() ? -1 : it->second;
  }
  return nodes;
}
// How many of the pages sit on node.
inline size_t Count(const std::vector<int>& nodes, int node, size_t from = 0, size_t to = SIZE_MAX) {
  size_t c = 0;
  for (size_t i = from; i < std::min(to, nodes.size()); i++) c += nodes[i] == node;
  return c;
}

inline std::string ReadSysctl(const std::string& path) {
  std::ifstream in(path);
  std::string v;
  in >> v;
  return v;
}
inline void WriteSysctl(const std::string& path, const std::string& v) { std::ofstream(path) << v << "\n"; }
inline constexpr const char* kNumaBalancing = "/proc/sys/kernel/numa_balancing";

// The value of the sample of family whose label has the given value, read with the project's
// exposition-text parser.
inline std::optional<double> Sample(const std::string& text, std::string_view family, std::string_view label,
                                    std::string_view value) {
  auto families = metrics::ParseText(text);
  if (!families) return std::nullopt;
  const metrics::ParsedFamily* f = metrics::Find(*families, family);
  if (f == nullptr) return std::nullopt;
  for (const auto& sample : f->samples) {
    if (const std::string* v = sample.Label(label); v && *v == value) return sample.value;
  }
  return std::nullopt;
}

}  // namespace cord::test::guest
