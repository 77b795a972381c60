// The tool's start: the agent's configuration file, the log file, the root command with its
// hidden --server flag, and the agent client that the subcommands use.
#pragma once

#include <memory>
#include <string>

#include "cordhost-client/responses.h"

namespace cord::ctl {

inline constexpr const char* kAgentConfigFile = "/etc/quanfeld/cordhost.yml";
inline constexpr const char* kLogFileName = "/cordctl.log";

struct rootConfig {
  std::unique_ptr<client::ClientWithResponses> cordhostClient;
};

// Runs the tool and gives its exit status.
int Main(int argc, char** argv, const std::string& version);

}  // namespace cord::ctl
