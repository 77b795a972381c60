// cordhub: the compute cell manager.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "config/command.h"
#include "config/config.h"
#include "cordhub/api/server.h"
#include "cordhub/config.h"
#include "cordhub/server_impl.h"
#include "http/http.h"
#include "log/log.h"
#include "proc/proc.h"

#ifndef CORD_VERSION_TEXT
#define CORD_VERSION_TEXT "unknown"
#endif

namespace {

using namespace cord;

// A failed run: "Error:" and the short form on standard error, then the fatal log line.
// Unlike the agent, no usage text.
[[noreturn]] void FailRun(const Error& err) {
  std::string text = "Error: " + err.Short() + "\n";
  ssize_t ignored = ::write(STDERR_FILENO, text.data(), text.size());
  (void)ignored;
  log::Fatal(err.Short());
}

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
  // Termination signals are held from the first moment: a child's port conflict may signal us
  // while the monitoring stack starts, and the stop must then be the orderly one. The frame
  // takes them over when it serves; every thread and child inherits the mask until then.
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGINT);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, nullptr);

  (void)hub::SwaggerBytes();

  hub::GlobalConfig cfg;
  std::string config_path;
  bool help = false, version = false;
  cli::Command cmd{"cordhub", "Cordane compute cell server", CORD_VERSION_TEXT, {}};
  auto self = proc::SelfDir();
  if (!self) log::Fatal(self.error().Long());
  auto& f = cmd.flags;
  f.String(&config_path, "config", 'c', hub::kDefaultConfigFile, "path to config file");
  f.String(&cfg.DataDir, "data-dir", 'd', "/var/lib/quanfeld", "path to data directory");
  f.String(&cfg.LogDir, "log-dir", 'l', "/var/log/quanfeld", "path to log directory");
  f.Uint32(&cfg.Port, "port", 'p', 8081, "listening port");
  f.String(&cfg.Prometheus.InstallDir, "prometheus.install-dir", 0, *self + "/prometheus",
           "path to Prometheus installation directory");
  f.Uint32(&cfg.Prometheus.Port, "prometheus.port", 0, 8091, "Prometheus listening port");
  f.Uint64(&cfg.Prometheus.ScrapeInterval, "prometheus.scrape-interval", 0, 30, "Prometheus scraping interval (seconds)");
  f.String(&cfg.Grafana.InstallDir, "grafana.install-dir", 0, *self + "/grafana", "path to Grafana installation directory");
  f.String(&cfg.Prometheus.RemoteWriteURL, "prometheus.remote-write-url", 0, "",
           "URL to which Prometheus forwards every sample (remote_write)");
  f.String(&cfg.Prometheus.RemoteWriteUsername, "prometheus.remote-write-username", 0, "",
           "user name for the remote write URL (basic auth)");
  // Settings for the file or the environment; the help keeps to the documented flags.
  f.Hide("prometheus.remote-write-url");
  f.Hide("prometheus.remote-write-username");
  f.Uint32(&cfg.Grafana.Port, "grafana.port", 0, 8092, "Grafana listening port");
  f.String(&cfg.Caddy.InstallDir, "caddy.install-dir", 0, *self + "/caddy", "path to Caddy installation directory");
  f.Uint32(&cfg.Caddy.Port, "caddy.port", 0, 8080, "Caddy listening port");
  f.Uint32(&cfg.MaxConnsPerClient, "max-conns-per-client", 0, http::kDefaultMaxConnsPerClient,
           "most connections one client address may hold open (0: no limit)");
  // A setting for the file or the environment; the help keeps to the documented flags.
  f.Hide("max-conns-per-client");
  f.Bool(&help, "help", 'h', "help for cordhub");
  f.Bool(&version, "version", 'v', "version for cordhub");

  std::vector<std::string> args(argv + 1, argv + argc);
  if (auto parsed = f.Parse(args); !parsed) FailRun(parsed.error());
  if (help) {
    std::fputs(cmd.Help().c_str(), stdout);
    return 0;
  }
  if (version) {
    std::printf("cordhub version %s\n", cmd.version.c_str());
    return 0;
  }
  if (auto r = config::LoadConfig(config_path, f); !r) FailRun(r.error());
  cfg.Grafana.AdminPassword = Secret(config_path, "grafana.admin-password", grafana::kDefaultAdminPassword);
  cfg.Prometheus.RemoteWritePassword = Secret(config_path, "prometheus.remote-write-password", "");
  auto logfile = config::SetupLogging(cfg.LogDir, hub::kLogFileName);
  if (!logfile) FailRun(logfile.error());

  std::string line = "[";
  for (int i = 0; i < argc; i++) {
    if (i) line += ' ';
    line += argv[i];
  }
  log::Line(line + "]");

  auto closeLog = [&] {
    log::ToStdout();
    ::close(*logfile);
  };

  hub::ServiceOptions opts;
  opts.interrupted = [&term] { return StopRequested(term); };
  auto impl = hub::StrictServerImpl::New(cfg, opts);
  if (!impl) {
    log::Line(impl.error().Long());
    closeLog();
    // Told to stop while starting (waiting for the database): an orderly end.
    if (StopRequested(term)) return 0;
    FailRun(impl.error());
  }

  http::Api api{&hub::SwaggerBytes(), hub::Operations(**impl), "/v1"};
  http::Limits limits;
  limits.max_conns_per_client = cfg.MaxConnsPerClient;
  auto served = http::StartServer(cfg.Port, api, limits);
  if (!served) log::Line(served.error().Long());
  (*impl)->Close();
  closeLog();
  if (!served) FailRun(served.error());
  return 0;
}
