// The manager's settings, filled once at start and read-only afterwards.
#pragma once

#include <cstdint>
#include <string>

#include "cordhub/api/records.h"

namespace cord::hub {

struct PrometheusConfig {
  std::string InstallDir;
  uint32_t Port = 8091;
  uint64_t ScrapeInterval = 30;  // seconds
  // Where Prometheus forwards its samples (off when empty), with optional basic auth.
  std::string RemoteWriteURL;
  std::string RemoteWriteUsername;
  std::string RemoteWritePassword;  // no flag: environment or file only, never logged
};
struct GrafanaConfig {
  std::string InstallDir;
  uint32_t Port = 8092;
  // No flag: environment or file only. Empty when not set: quanfeld-hoist then, or in a secured
  // cell a generated one kept in the data directory.
  std::string AdminPassword;
};
struct CaddyConfig {
  std::string InstallDir;
  uint32_t Port = 8080;
  // A login at the entry point: user name and bcrypt hash (off when empty).
  std::string LoginUser;
  std::string LoginHash;
  // The entry point's certificate and key: it then speaks TLS (off when empty).
  std::string CertFile;
  std::string KeyFile;
};

struct GlobalConfig {
  std::string DataDir = "/var/lib/quanfeld";
  std::string LogDir = "/var/log/quanfeld";
  uint32_t Port = 8081;
  PrometheusConfig Prometheus;
  GrafanaConfig Grafana;
  CaddyConfig Caddy;
  // How the cell reaches agents that use TLS or logins; the password from the environment or file.
  AgentAccess Agent;
  // The manager's own port speaks TLS, or asks for logins (its web configuration says so).
  bool ManagerTls = false;
  bool ManagerLogins = false;

  // TLS or logins anywhere: the cell's own helpers then listen on loopback only.
  bool Secured() const {
    return Agent.Tls() || !Agent.Username.empty() || !Caddy.LoginUser.empty() || !Caddy.CertFile.empty() ||
           ManagerTls || ManagerLogins;
  }
  // The entry point asks for a login and the manager's own port would not: the API is then kept
  // to loopback, where the entry point reaches it (localhost), so nobody walks round the login.
  bool ApiLoopbackOnly() const { return !Caddy.LoginUser.empty() && !ManagerLogins; }
};

inline constexpr const char* kDefaultConfigFile = "/etc/quanfeld/cordhub.yml";
inline constexpr const char* kLogFileName = "cordhub.log";
inline constexpr const char* kDatabasePath = "/var/lib/quanfeld/cell.db";
inline constexpr const char* kPkgInfoPath = "/etc/quanfeld/package_info.json";
inline constexpr const char* kHostsBucket = "ComputeHosts";

}  // namespace cord::hub
