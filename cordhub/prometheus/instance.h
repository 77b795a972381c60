// The cell's Prometheus: conf.yml written whole from the in-memory record, three scrape jobs
// over the agents' metrics endpoints, targets added and deleted with a SIGHUP reload.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cordhub/api/records.h"
#include "cordhub/monitor/subprocess.h"
#include "lib/error/error.h"

namespace cord::prometheus {

struct StaticConfig {
  std::vector<std::string> Targets;
};
struct ScrapeConfig {
  std::string JobName;
  std::vector<StaticConfig> StaticConfigs;
  std::string MetricsPath;
  int64_t ScrapeInterval = 0;  // seconds; left out when zero
  int64_t ScrapeTimeout = 0;   // seconds; left out when zero or less
  // For agents that speak TLS or ask for a login; each left out when empty.
  std::string Scheme;
  std::string CAFile, CertFile, KeyFile;  // tls_config
  std::string Username, PasswordFile;     // basic_auth
};
// One remote_write entry: where Prometheus forwards every sample it scrapes.
struct RemoteWriteConfig {
  std::string URL;
  std::string Username;      // basic auth when not empty
  std::string PasswordFile;  // the password's own file, so conf.yml never holds it
};
struct Config {
  std::vector<ScrapeConfig> ScrapeConfigs;
  std::vector<RemoteWriteConfig> RemoteWrites;  // key remote_write, left out when empty
};

// The remote store setting as the manager takes it; off while URL is empty.
struct RemoteWrite {
  std::string URL;  // http or https, without credentials in it
  std::string Username;
  std::string Password;  // a secret: written to a file of mode 0600 and nowhere else
};
// Why the setting cannot be used (the password is never part of the text).
Result<void> CheckRemoteWrite(const RemoteWrite& rw);

// "30s", "1m30s", "1h0m0s", "-5s".
std::string FormatDuration(int64_t seconds);
// The YAML text of cfg.
Result<std::string> Marshal(const Config& cfg);

class Instance {
 public:
  // targets are "host:port" texts as Prometheus takes them ("[::1]:8090" for IPv6).
  static Result<std::unique_ptr<Instance>> New(const std::string& install_dir, const std::string& data_dir,
                                               const std::string& log_path, uint32_t port, int64_t scrape_interval,
                                               int64_t tiering_interval, int64_t scrape_timeout,
                                               const std::vector<std::string>& targets,
                                               monitor::Options opts = {}, const RemoteWrite& remote_write = {},
                                               const hub::AgentAccess& agents = {}, bool loopback_only = false);
  Result<void> SaveConfig();
  Result<void> SaveAndReloadConfig();
  Result<void> AddScrapeTarget(const std::string& target);
  // "No target %s in Prometheus config", of kind not found, when no job had it; any other
  // failure is of another kind.
  Result<void> DeleteScrapeTarget(const std::string& target);
  Result<void> Close();
  Result<void> Signal(int sig);

  const std::string& ConfigPath() const { return cfgPath_; }
  const Config& Cfg() const { return cfg_; }
  monitor::MonitoredProcess& Process() { return *proc_; }

 private:
  std::string cfgPath_;
  Config cfg_;
  std::unique_ptr<monitor::MonitoredProcess> proc_;
};

}  // namespace cord::prometheus
