// The cell's Grafana: main.ini (owner-only, it holds the administrator password), a Prometheus
// data source and a dashboard provider over the front end's dashboards, written once at start.
// In a secured cell Grafana listens on loopback alone and lets nobody in without a login; the
// entry point's login then signs users in through a header only the entry point sets.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "cordhub/monitor/subprocess.h"
#include "lib/error/error.h"

namespace cord::grafana {

inline constexpr const char* kDefaultAdminPassword = "quanfeld-hoist";
// The header in which the entry point names the user its login let in ([auth.proxy]).
inline constexpr const char* kProxyUserHeader = "X-WEBAUTH-USER";

// How Grafana is reached; the defaults are those of a cell without TLS or logins: anonymous
// viewing, on every address.
struct Access {
  // Listen on 127.0.0.1 alone, anonymous viewing off.
  bool secured = false;
  // Sign in the user named in kProxyUserHeader: the entry point asks for a login and sets it.
  bool proxy_login = false;
};

// The administrator password of a secured cell that sets none: the one kept in path, or a new
// random one written there (mode 0600) when there is none yet; made tells which. The file is
// owner-only afterwards whatever its mode was.
struct KeptPassword {
  std::string password;
  bool made = false;
};
Result<KeptPassword> KeptAdminPassword(const std::string& path);

class Instance {
 public:
  static Result<std::unique_ptr<Instance>> New(const std::string& install_dir, const std::string& data_dir,
                                               const std::string& log_dir, uint32_t port, uint32_t prom_port,
                                               uint32_t caddy_port, const std::string& admin_password,
                                               monitor::Options opts = {}, Access access = {});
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
