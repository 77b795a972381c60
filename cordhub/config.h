// The manager's settings, filled once at start and read-only afterwards.
#pragma once

#include <cstdint>
#include <string>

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
  std::string AdminPassword;  // no flag: environment or file only
};
struct CaddyConfig {
  std::string InstallDir;
  uint32_t Port = 8080;
};

struct GlobalConfig {
  std::string DataDir = "/var/lib/quanfeld";
  std::string LogDir = "/var/log/quanfeld";
  uint32_t Port = 8081;
  PrometheusConfig Prometheus;
  GrafanaConfig Grafana;
  CaddyConfig Caddy;
};

inline constexpr const char* kDefaultConfigFile = "/etc/quanfeld/cordhub.yml";
inline constexpr const char* kLogFileName = "cordhub.log";
inline constexpr const char* kDatabasePath = "/var/lib/quanfeld/cell.db";
inline constexpr const char* kPkgInfoPath = "/etc/quanfeld/package_info.json";
inline constexpr const char* kHostsBucket = "ComputeHosts";

}  // namespace cord::hub
