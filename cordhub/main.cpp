// cordhub: the compute cell manager.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <span>

#include "lib/caps/caps.h"
#include "lib/config/command.h"
#include "lib/config/config.h"
#include "cordhub/api/server.h"
#include "cordhub/config.h"
#include "cordhub/server_impl.h"
#include "lib/http/http.h"
#include "lib/log/log.h"
#include "lib/proc/proc.h"
#include "lib/version/version.h"

namespace {

using namespace cord;

// Passwords have no flag, so they never show in the argument list: environment first, then
// the file.
std::string Secret(const std::string& config_path, const std::string& name, const std::string& def) {
  std::string env_name = config::EnvName(config::EnvPrefix(config_path), name);
  if (const char* v = std::getenv(env_name.c_str()); v && *v) return v;
  if (auto file = config::ReadFile(config_path); file && *file) {
    if (auto it = (*file)->find(name); it != (*file)->end()) return it->second;
  }
  return def;
}

bool StopRequested(const sigset_t& set) {
  sigset_t pending;
  if (sigpending(&pending) != 0) return false;
  for (int sig : {SIGINT, SIGTERM})
    if (sigismember(&set, sig) && sigismember(&pending, sig)) return true;
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  // The manager needs no capability: cordhub.service runs it with none. Started by hand as root
  // it keeps only what root needs for files that cordhub.service left to its user and for ports
  // below 1024; Prometheus, Caddy and Grafana inherit that. Before any thread: capabilities
  // belong to a thread.
  if (auto dropped = caps::DropAllBut({CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER, CAP_NET_BIND_SERVICE});
      !dropped) {
    log::Fatal("Failed to drop capabilities: " + dropped.error().Short());
  }
  // Termination signals are held from the first moment: a child's port conflict may signal us
  // while the monitoring stack starts, and the stop must then be the orderly one. The frame
  // takes them over when it serves; every thread and child inherits the mask until then.
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGINT);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, nullptr);

  (void)hub::SwaggerBytes();
  auto self = proc::SelfDir();
  if (!self) log::Fatal(self.error().Long());

  hub::GlobalConfig cfg;
  std::unique_ptr<hub::StrictServerImpl> impl;
  bool serving = false;
  http::Limits limits;
  http::Security security;
  cli::Server s;
  s.name = "cordhub";
  s.description = "Cordane compute cell server";
  s.version = std::string(version::Text());
  s.default_config = hub::kDefaultConfigFile;
  s.log_file = hub::kLogFileName;
  s.log_dir = &cfg.LogDir;
  s.usage_on_failure = false;
  s.flags = [&](cli::FlagSet& f) {
    f.String(&cfg.DataDir, "data-dir", 'd', "/var/lib/quanfeld", "path to data directory");
    f.Uint32(&cfg.Port, "port", 'p', 8081, "listening port");
    f.String(&cfg.Prometheus.InstallDir, "prometheus.install-dir", 0, *self + "/prometheus",
             "path to Prometheus installation directory");
    f.Uint32(&cfg.Prometheus.Port, "prometheus.port", 0, 8091, "Prometheus listening port");
    f.Uint64(&cfg.Prometheus.ScrapeInterval, "prometheus.scrape-interval", 0, 30,
             "Prometheus scraping interval (seconds)");
    f.String(&cfg.Grafana.InstallDir, "grafana.install-dir", 0, *self + "/grafana",
             "path to Grafana installation directory");
    f.Uint32(&cfg.Grafana.Port, "grafana.port", 0, 8092, "Grafana listening port");
    f.String(&cfg.Caddy.InstallDir, "caddy.install-dir", 0, *self + "/caddy", "path to Caddy installation directory");
    f.Uint32(&cfg.Caddy.Port, "caddy.port", 0, 8080, "Caddy listening port");
    f.String(&cfg.Prometheus.RemoteWriteURL, "prometheus.remote-write-url", 0, "",
             "URL to which Prometheus forwards every sample (remote_write)");
    f.String(&cfg.Prometheus.RemoteWriteUsername, "prometheus.remote-write-username", 0, "",
             "user name for the remote write URL (basic auth)");
    f.String(&cfg.Agent.CAFile, "agent.ca-file", 0, "", "authority of the agents' TLS certificates (https to agents)");
    f.String(&cfg.Agent.CertFile, "agent.cert-file", 0, "", "client certificate for agents that ask for one");
    f.String(&cfg.Agent.KeyFile, "agent.key-file", 0, "", "key of the client certificate for agents");
    f.String(&cfg.Agent.Username, "agent.username", 0, "", "user name for the agents' login");
    f.String(&cfg.Caddy.LoginUser, "caddy.login-user", 0, "", "user name of the login asked at the entry point");
    f.String(&cfg.Caddy.LoginHash, "caddy.login-hash", 0, "", "bcrypt hash of that user's password");
    f.String(&cfg.Caddy.CertFile, "caddy.cert-file", 0, "", "certificate of the entry point (TLS)");
    f.String(&cfg.Caddy.KeyFile, "caddy.key-file", 0, "", "key of the entry point's certificate");
    // Settings for the file or the environment; the help keeps to the documented flags.
    for (const char* name : {"prometheus.remote-write-url", "prometheus.remote-write-username", "agent.ca-file",
                             "agent.cert-file", "agent.key-file", "agent.username", "caddy.login-user",
                             "caddy.login-hash", "caddy.cert-file", "caddy.key-file"}) {
      f.Hide(name);
    }
    http::LimitFlags(f, limits);
    http::SecurityFlags(f, security);
  };
  s.serve = [&](const std::string& config_path) -> Result<void> {
    cfg.Grafana.AdminPassword = Secret(config_path, "grafana.admin-password", "");
    cfg.Prometheus.RemoteWritePassword = Secret(config_path, "prometheus.remote-write-password", "");
    cfg.Agent.Password = Secret(config_path, "agent.password", "");
    if (!security.web_config_file.empty()) {
      auto web = http::LoadWebConfig(security.web_config_file);
      if (!web) return Fail(std::move(web.error()));
      cfg.ManagerTls = web->Tls();
      cfg.ManagerLogins = web->Logins();
      security.web = std::move(*web);  // loaded once: the frame takes it as it is
    }
    hub::ServiceOptions opts;
    opts.interrupted = [&term] { return StopRequested(term); };
    auto made = hub::StrictServerImpl::New(cfg, opts);
    if (!made) return Fail(std::move(made.error()));
    impl = std::move(*made);
    security.loopback_only = cfg.ApiLoopbackOnly();
    if (security.loopback_only) {
      log::Line("The manager's API listens on loopback only: the entry point asks for a login and the manager has "
                "none of its own");
    } else if (cfg.ManagerLogins) {
      log::Line("The manager's API listens on every address behind its own login");
    }
    serving = true;
    http::Api api{&hub::SwaggerBytes(), hub::Operations(*impl), "/v1"};
    return http::StartServer(cfg.Port, api, limits, security);
  };
  s.close = [&] {
    if (impl) impl->Close();
  };
  // Told to stop while starting (waiting for the database): an orderly end.
  s.stopped = [&] { return !serving && StopRequested(term); };
  return cli::RunServer(s, std::span(argv, static_cast<size_t>(argc)));
}
