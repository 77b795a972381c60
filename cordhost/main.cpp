// cordhost: the compute host agent.
#include <array>
#include <span>

#include "cordhost/api/server.h"
#include "lib/agentapi/settings.h"
#include "lib/caps/caps.h"
#include "lib/config/command.h"
#include "lib/http/http.h"
#include "cordhost/core/metrics.h"
#include "lib/log/log.h"
#include "cordhost/server_impl.h"
#include "lib/version/version.h"

// Sets up process-wide data, then describes the program in a cli::Server and lets RunServer drive
// it. The callbacks capture the locals here by reference, which holds because RunServer is called
// within their scope.
int main(int argc, char** argv) {
  using namespace cord;
  // Decoded once, before anything else, for the life of the process.
  (void)api::SwaggerBytes();
  // Done before flags are handled, so a failure is reported before any serving starts.
  if (auto r = core::InitSystemRegistry(); !r) log::Fatal(r.error().Long());

  agent::GlobalConfig cfg;
  agent::StrictServerImpl impl;
  cli::Server s;
  s.name = "cordhost";
  s.description = "Cordane compute host agent";
  s.version = std::string(version::Text());
  s.default_config = agent::kDefaultConfigFile;
  s.log_file = agent::kLogFileName;
  // A pointer, so a directory stored in cfg later is still seen.
  s.log_dir = &cfg.LogDir;
  http::Limits limits;
  http::Security security;
  // Binds flags to the same cfg, limits and security that serve reads afterwards.
  s.flags = [&](cli::FlagSet& f) {
    agent::PortFlag(f, cfg);
    http::LimitFlags(f, limits);
    http::SecurityFlags(f, security);
  };
  s.serve = [&](const std::string&) {
    // cordhost.service gives exactly these; started by hand as root the agent has them all.
    static constexpr std::array<caps::Right, 3> kRights{{
        {CAP_SYS_PTRACE, "numastat cannot read the memory maps of other processes: they are listed without "
                         "their DRAM and CXL figures, and tiering and WSS targets have none"},
        {CAP_SYS_ADMIN, "the kernel's NUMA balancing cannot be switched"},
        {caps::kRootUser, "the kernel's NUMA balancing cannot be switched: only user ID 0 may write "
                          "kernel.numa_balancing"},
    }};
    // Missing rights are only logged; the server starts regardless, with the listed functions
    // reduced.
    caps::LogMissing(kRights);
    http::Api api{&api::SwaggerBytes(), api::Operations(impl), "/v1"};
    return http::StartServer(cfg.Port, api, limits, security);
  };
  return cli::RunServer(s, std::span(argv, static_cast<size_t>(argc)));
}
