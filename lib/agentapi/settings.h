// The agent's settings file, which cordctl reads too: it finds the agent at its port and logs
// into its log directory, taken the way the agent takes them.
#pragma once

#include <cstdint>
#include <string>

#include "lib/config/flags.h"

namespace cord::agent {

struct GlobalConfig {
  std::string LogDir = "/var/log/quanfeld";
  uint32_t Port = 8090;
};

inline constexpr const char* kDefaultConfigFile = "/etc/quanfeld/cordhost.yml";
inline constexpr const char* kLogFileName = "cordhost.log";

// The agent's own setting beside those every server has (--config, --log-dir).
inline void PortFlag(cli::FlagSet& f, GlobalConfig& cfg) { f.Uint32(&cfg.Port, "port", 'p', 8090, "listening port"); }

}  // namespace cord::agent
