// The agent's settings, filled once at start and read-only afterwards.
#pragma once

#include <cstdint>
#include <string>

namespace cord::agent {

struct GlobalConfig {
  std::string LogDir = "/var/log/quanfeld";
  uint32_t Port = 8090;
};

inline constexpr const char* kDefaultConfigFile = "/etc/quanfeld/cordhost.yml";
inline constexpr const char* kLogFileName = "cordhost.log";

}  // namespace cord::agent
