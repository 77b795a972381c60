// cordhost: the compute host agent.
#include <unistd.h>

#include <cstdio>

#include "api/server.h"
#include "config.h"
#include "config/command.h"
#include "config/config.h"
#include "http/http.h"
#include "core/metrics.h"
#include "log/log.h"
#include "server_impl.h"

#ifndef CORD_VERSION_TEXT
#define CORD_VERSION_TEXT "unknown"
#endif

int main(int argc, char** argv) {
  using namespace cord;
  // Decoded once, before anything else, for the life of the process.
  (void)api::SwaggerBytes();
  core::InitSystemRegistry();

  agent::GlobalConfig cfg;
  std::string config_path;
  bool help = false, version = false;
  cli::Command cmd{"cordhost", "Cordane compute host agent", CORD_VERSION_TEXT, {}};
  cmd.flags.String(&config_path, "config", 'c', agent::kDefaultConfigFile, "path to config file");
  cmd.flags.String(&cfg.LogDir, "log-dir", 'l', "/var/log/quanfeld", "path to log directory");
  cmd.flags.Uint32(&cfg.Port, "port", 'p', 8090, "listening port");
  cmd.flags.Uint32(&cfg.MaxConnsPerClient, "max-conns-per-client", 0, http::kDefaultMaxConnsPerClient,
                   "most connections one client address may hold open (0: no limit)");
  // A setting for the file or the environment; the help keeps to the documented flags.
  cmd.flags.Hide("max-conns-per-client");
  cmd.flags.Bool(&help, "help", 'h', "help for cordhost");
  cmd.flags.Bool(&version, "version", 'v', "version for cordhost");

  std::vector<std::string> args(argv + 1, argv + argc);
  auto parsed = cmd.flags.Parse(args);
  if (!parsed) cmd.FailStart(parsed.error());
  if (help) {
    std::fputs(cmd.Help().c_str(), stdout);
    return 0;
  }
  if (version) {
    std::printf("cordhost version %s\n", cmd.version.c_str());
    return 0;
  }
  config::ConfigFault fault;
  if (auto r = config::LoadConfig(config_path, cmd.flags, &fault); !r) {
    if (fault == config::ConfigFault::kValue) log::Fatal(r.error().Short());
    cmd.FailStart(r.error());
  }
  auto logfile = config::SetupLogging(cfg.LogDir, agent::kLogFileName);
  if (!logfile) cmd.FailStart(logfile.error());

  std::string line = "[";
  for (int i = 0; i < argc; i++) {
    if (i) line += ' ';
    line += argv[i];
  }
  log::Line(line + "]");

  agent::StrictServerImpl impl;
  http::Api api{&api::SwaggerBytes(), api::Operations(impl), "/v1"};
  http::Limits limits;
  limits.max_conns_per_client = cfg.MaxConnsPerClient;
  auto served = http::StartServer(cfg.Port, api, limits);
  if (!served) {
    log::Line(served.error().Long());
    log::ToStdout();
    ::close(*logfile);
    cmd.FailStart(served.error());
  }
  log::ToStdout();
  ::close(*logfile);
  return 0;
}
