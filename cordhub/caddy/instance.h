// The cell's Caddy: the Caddyfile written whole from the instance (fixed routes to the
// manager, Prometheus and Grafana, one route per registered host), reloaded on every change.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cordhub/api/records.h"
#include "cordhub/monitor/subprocess.h"
#include "lib/error/error.h"

namespace cord::caddy {

// The entry point in a cell that uses TLS or logins; all off by default.
struct Security {
  hub::AgentAccess agents;   // how routes reach the agents
  bool manager_tls = false;  // the manager's port speaks TLS (trusted through agents.CAFile)
  // A login asked at the entry point for everything behind it (user and bcrypt hash).
  std::string login_user;
  std::string login_hash;
  // The entry point's own certificate and key: it then speaks TLS (off when empty).
  std::string cert_file;
  std::string key_file;
};
Result<void> CheckSecurity(const Security& s);

class Instance {
 public:
  static Result<std::unique_ptr<Instance>> New(const std::string& install_dir, const std::string& data_dir,
                                               const std::string& log_dir, uint32_t cordhub_port, uint32_t port,
                                               uint32_t prom_port, uint32_t graf_port,
                                               std::vector<hub::ComputeHost> hosts, monitor::Options opts = {},
                                               Security security = {});
  // The Caddyfile text of the instance as it stands.
  std::string Caddyfile() const;
  Result<void> SaveConfig();
  // Refuses (file untouched) an address that is not an IP address or a DNS host name.
  Result<void> AddTargetProxy(const hub::ComputeHost& host);
  Result<void> DeleteTargetProxy(const hub::ComputeHost& host);
  uint32_t GetPort() const { return port_; }
  Result<void> Close();
  Result<void> Signal(int sig);

  const std::string& ConfigPath() const { return cfgPath_; }

 private:
  Result<void> Reload();

  std::string path_;
  std::string cfgPath_;
  std::string logPath_;
  uint32_t port_ = 0;
  uint32_t cordhubPort_ = 0;
  uint32_t promPort_ = 0;
  uint32_t grafPort_ = 0;
  std::vector<hub::ComputeHost> computeHosts_;
  Security sec_;
  std::string agentLoginPath_;  // 0600 file with the agents' Authorization header
  std::unique_ptr<monitor::MonitoredProcess> proc_;
};

}  // namespace cord::caddy
