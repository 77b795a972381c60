// The agent with the stand-in engine beside it, inside a private mount namespace where a
// temporary directory stands for /etc/quanfeld and a plain file for the kernel's NUMA
// balancing switch.
#pragma once

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/support.h"

namespace cord::test {

// Runs the agent and two engine programs against shared files for one test, then stops them. The
// constructor writes the engine's configuration into a temporary directory, starts the engines on
// it, and starts the agent in a mount namespace where the same directory appears under /etc.
// Requests go in through Call, while Doc and NumaBalancing read the files from outside the
// namespace, so a test sees what the agent really wrote. Check started() before relying on any
// answer.
class EngineHost {
 public:
  EngineHost() : port_(FreePort()) {
    namespace fs = std::filesystem;
    for (auto d : {"etc", "tel", "wss", "moves", "log", "up", "work"}) fs::create_directories(dir_.path + "/" + d);
    const std::string& d = dir_.path;
    nlohmann::json doc = {
        {"global", {{"tiering_mode", "bandwidth"}}},
        {"bandwidth", {{"target_dram", 0.5}, {"data_mover", {{"telemetry", {{"directory", d + "/moves"}}}}}}},
        {"data_mover", {{"telemetry", {{"directory", d + "/moves"}}}}},
        {"memory_profiler",
         {{"targets", nlohmann::json::array()},
          {"auto_targets", {{"enabled", false}, {"tiered_threshold_mb", 100}, {"included_cgroups", nlohmann::json::array()}}},
          {"telemetry", {{"directory", d + "/tel"}}},
          {"soft_dirty", {{"wss", {{"targets", nlohmann::json::array()}, {"directory", d + "/wss"}, {"version", "1.0"}}}}}}}};
    // The temporary stream closes at the end of the statement, so the configuration is complete on
    // disk before the engines start.
    std::ofstream(d + "/etc/cordtier_cfg.json") << doc.dump(2);
    std::ofstream(d + "/numa_balancing") << "1\n";
    for (auto p : {"memory_profiler", "decision_engine_bw"}) {
      engines_.push_back(std::make_unique<Process>(std::vector<std::string>{
          BinDir() + "/" + p, "--config-dir", d + "/etc", "--interval-ms", "200"}));
    }
    // The overlay sends the new /etc/quanfeld to the up directory instead of the machine's /etc,
    // and must come before the bind mount that needs that directory. The final exec replaces the
    // shell, so the agent keeps the process ID that Signal uses.
    const std::string cmd = "mount -t overlay overlay -o lowerdir=/etc,upperdir=" + d + "/up,workdir=" + d +
                            "/work /etc && mkdir -p /etc/quanfeld && mount --bind " + d +
                            "/etc /etc/quanfeld && mount --bind " + d +
                            "/numa_balancing /proc/sys/kernel/numa_balancing && exec " + BinDir() + "/cordhost -p " +
                            std::to_string(port_) + " -l " + d + "/log -c " + d + "/none.yml";
    agent_ = std::make_unique<Process>(std::vector<std::string>{"/usr/bin/unshare", "-m", "/bin/sh", "-c", cmd});
    started_ = agent_->WaitPort(port_);
  }
  ~EngineHost() {
    agent_->Signal(SIGTERM);
    agent_->Wait();
    for (auto& e : engines_) {
      e->Signal(SIGTERM);
      e->Wait();
    }
  }
  bool started() const { return started_; }
  int port() const { return port_; }
  std::string Err() const { return agent_->Out() + agent_->Err(); }
  const std::string& dir() const { return dir_.path; }
  nlohmann::json Doc() const { return nlohmann::json::parse(ReadFile(dir_.path + "/etc/cordtier_cfg.json")); }
  std::string NumaBalancing() const { return ReadFile(dir_.path + "/numa_balancing"); }
  HttpResponse Call(const std::string& method, const std::string& path, const std::string& body = "") const {
    std::map<std::string, std::string> h;
    if (!body.empty()) h["Content-Type"] = "application/json";
    return Http(port_, method, path, body, h);
  }

 private:
  // Declared first so that it is destroyed last, after the processes that use the directory.
  TempDir dir_;
  int port_;
  std::vector<std::unique_ptr<Process>> engines_;
  std::unique_ptr<Process> agent_;
  bool started_ = false;
};

}  // namespace cord::test
