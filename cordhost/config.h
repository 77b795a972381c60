// The agent's settings, filled once at start and read-only afterwards.
#pragma once

#include <cstdint>
#include <string>

#include "http/http.h"

namespace cord::agent {

struct GlobalConfig {
  std::string LogDir = "/var/log/quanfeld";
  uint32_t Port = 8090;
  uint32_t MaxConnsPerClient = http::kDefaultMaxConnsPerClient;  // 0: no cap per client address
};

inline constexpr const char* kDefaultConfigFile = "/etc/quanfeld/cordhost.yml";
inline constexpr const char* kLogFileName = "cordhost.log";

}  // namespace cord::agent
