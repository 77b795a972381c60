// The cell's Grafana: main.ini (owner-only, it holds the administrator password), a Prometheus
// data source and a dashboard provider over the front end's dashboards, written once at start.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "cordhub/monitor/subprocess.h"
#include "error/error.h"

namespace cord::grafana {

inline constexpr const char* kDefaultAdminPassword = "quanfeld-hoist";

class Instance {
 public:
  static Result<std::unique_ptr<Instance>> New(const std::string& install_dir, const std::string& data_dir,
                                               const std::string& log_dir, uint32_t port, uint32_t prom_port,
                                               uint32_t caddy_port, const std::string& admin_password,
                                               monitor::Options opts = {});
  Result<void> SaveConfig();
  uint32_t GetPort() const { return port_; }
  Result<void> Close();
  Result<void> Signal(int sig);

  const std::string& ConfigPath() const { return cfgPath_; }

  struct Files;  // the three records behind the files

 private:
  std::string cfgPath_;
  uint32_t port_ = 0;
  std::shared_ptr<Files> files_;
  std::unique_ptr<monitor::MonitoredProcess> proc_;
};

}  // namespace cord::grafana
