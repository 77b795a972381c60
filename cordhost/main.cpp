// cordhost: the compute host agent.
#include <span>

#include "api/server.h"
#include "config.h"
#include "config/command.h"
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
  if (auto r = core::InitSystemRegistry(); !r) log::Fatal(r.error().Long());

  agent::GlobalConfig cfg;
  agent::StrictServerImpl impl;
  cli::Server s;
  s.name = "cordhost";
  s.description = "Cordane compute host agent";
  s.version = CORD_VERSION_TEXT;
  s.default_config = agent::kDefaultConfigFile;
  s.log_file = agent::kLogFileName;
  s.log_dir = &cfg.LogDir;
  http::Limits limits;
  http::Security security;
  s.flags = [&](cli::FlagSet& f) {
    f.Uint32(&cfg.Port, "port", 'p', 8090, "listening port");
    http::LimitFlags(f, limits);
    http::SecurityFlags(f, security);
  };
  s.serve = [&](const std::string&) {
    http::Api api{&api::SwaggerBytes(), api::Operations(impl), "/v1"};
    return http::StartServer(cfg.Port, api, limits, security);
  };
  return cli::RunServer(s, std::span(argv, static_cast<size_t>(argc)));
}
