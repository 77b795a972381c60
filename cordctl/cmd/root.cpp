#include "cordctl/cmd/root.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "cordctl/cmd/show-mem.h"
#include "cordctl/cmd/show-topo.h"
#include "lib/agentapi/settings.h"
#include "lib/config/config.h"
#include "lib/config/command.h"
#include "lib/config/flags.h"
#include "lib/fs/fs.h"
#include "lib/http/http.h"
#include "lib/http/webconfig.h"
#include "lib/log/log.h"

namespace cord::ctl {

namespace {

int log_fd = -1;

// The tool's log lines go to its log file only: standard output carries nothing but results.
void LogLine(const std::string& message) { log::Line(message); }

Result<void> PrintOut(const std::string& text) {
  for (size_t off = 0; off < text.size();) {
    ssize_t n = ::write(STDOUT_FILENO, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Fail(Error::Errno(n < 0 ? errno : EIO, "write /dev/stdout"));
    off += static_cast<size_t>(n);
  }
  return {};
}

// The agent's settings and cordctl's own section of its file.
struct Settings {
  agent::GlobalConfig agent;
  http::Security security;      // the web configuration file
  client::Transport transport;  // the cordctl section
  std::string password_file;
};

// The agent's settings file, read through the same flags, defaults and configuration layer as
// the agent reads it (so a port the agent takes, the tool takes); unlike the agent, the tool
// needs the file.
Result<Settings> ReadAgentConfig(const std::string& path) {
  if (auto text = fs::ReadFile(path); !text) return Fail("Error reading cordhost.yml file: " + text.error().Short());
  Settings s;
  cli::FlagSet f;
  cli::LogDirFlag(f, &s.agent.LogDir);
  agent::PortFlag(f, s.agent);
  http::SecurityFlags(f, s.security);
  f.String(&s.transport.ca_file, "cordctl.ca-file", 0, "", "authority of the agent's TLS certificate");
  f.String(&s.transport.cert_file, "cordctl.cert-file", 0, "", "client certificate for the agent");
  f.String(&s.transport.key_file, "cordctl.key-file", 0, "", "key of the client certificate");
  f.String(&s.transport.username, "cordctl.username", 0, "", "user name for the agent's login");
  f.String(&s.password_file, "cordctl.password-file", 0, "", "file holding the password of the agent's login");
  if (auto r = config::LoadConfig(path, f); !r) return Fail("Error parsing cordhost.yml file: " + r.error().Short());
  return s;
}

// How to reach the agent: https when its web configuration turns TLS on or an authority is
// named; a login when a user is named, its password from CORDCTL_PASSWORD or the password file.
Result<client::Transport> AgentTransport(const Settings& cfg, const client::Transport& flags,
                                         const std::string& password_file, bool* tls) {
  client::Transport t = flags;
  for (auto [flag, file] : {std::pair{&t.ca_file, &cfg.transport.ca_file}, {&t.cert_file, &cfg.transport.cert_file},
                            {&t.key_file, &cfg.transport.key_file}, {&t.username, &cfg.transport.username}}) {
    if (flag->empty()) *flag = *file;
  }
  *tls = !t.ca_file.empty();
  if (const std::string& web = cfg.security.web_config_file; !web.empty()) {
    // Read as the agent reads it, but for the agent's key, which is not this user's to read.
    // Unreadable to this user: the other settings still say what to do.
    if (auto w = http::LoadWebConfig(web, http::WebConfigUse::kClient)) *tls = *tls || w->Tls();
  }
  if (!t.username.empty()) {
    if (const char* p = std::getenv("CORDCTL_PASSWORD"); p && *p) {
      t.password = p;
    } else {
      std::string file = password_file.empty() ? cfg.password_file : password_file;
      if (file.empty()) return Fail("a user is set for the agent but no password: set CORDCTL_PASSWORD or a password file");
      auto text = fs::ReadFile(file);
      if (!text) return Fail("Failed to read the password file: " + text.error().Short());
      t.password = *text;
      while (!t.password.empty() && (t.password.back() == '\n' || t.password.back() == '\r')) t.password.pop_back();
    }
  }
  return t;
}

}  // namespace

int Main(int argc, char** argv, const std::string& version) {
  auto cfg = ReadAgentConfig(kAgentConfigFile);
  // A fatal log line, and main ends the program with the status.
  auto fatal = [](const std::string& message) {
    log::Line(message);
    log::Flush();
    return 1;
  };
  if (!cfg) return fatal(cfg.error().Short());
  std::string logPath = cfg->agent.LogDir + kLogFileName;
  log_fd = ::open(logPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (log_fd < 0) return fatal(fmt::format("error opening log file: open {}: {}", logPath, ErrnoText(errno)));
  log::ToFile(log_fd);

  rootConfig root_config;
  std::string server;
  client::Transport flag_transport;
  std::string password_file;
  TopologySettings topo;
  cli::RootCommand root;
  root.name = "cordctl";
  root.short_desc = "Cordane CLI for compute host";
  root.version = version;
  root.persistent_flags = [&](cli::FlagSet& f) {
    f.String(&server, "server", 's', "localhost:" + std::to_string(cfg->agent.Port), "The address and port of compute host server");
    f.String(&flag_transport.ca_file, "ca-file", 0, "", "authority of the agent's TLS certificate");
    f.String(&flag_transport.cert_file, "cert-file", 0, "", "client certificate for the agent");
    f.String(&flag_transport.key_file, "key-file", 0, "", "key of the client certificate");
    f.String(&flag_transport.username, "username", 0, "", "user name for the agent's login");
    f.String(&password_file, "password-file", 0, "", "file holding the password of the agent's login");
    for (const char* name : {"server", "ca-file", "cert-file", "key-file", "username", "password-file"}) f.Hide(name);
  };
  root.persistent_pre_run = [&]() -> Result<void> {
    LogLine(cli::ArgLine(std::span<char* const>(argv, static_cast<size_t>(argc))));
    bool tls = false;
    auto transport = AgentTransport(*cfg, flag_transport, password_file, &tls);
    if (!transport) return Fail(transport.error());
    auto c = client::NewClientWithResponses(fmt::format("{}://{}/v1", tls ? "https" : "http", server),
                                            {client::WithHTTPClient(client::NewCurlDoer(std::move(*transport)))});
    if (!c) return Fail(c.error());
    root_config.cordhostClient = std::move(*c);
    return {};
  };
  root.commands.push_back(cli::SubCommand{
      "show-meminfo", "Show memory usage", nullptr,
      [&]() { return ShowMeminfo(*root_config.cordhostClient, PrintOut, LogLine); }, true, true});
  root.commands.push_back(cli::SubCommand{
      "show-topology", "Show the hardware device topology of the system",
      [&](cli::FlagSet& f) {
        f.Bool(&topo.verbose, "verbose", 'v', "Include extended information in the output");
        f.String(&topo.format, "format", 'f', "txt", "Set the output format to one of txt, json, or xml");
        f.String(&topo.output, "output", 'o', "", "Output will be saved to a file instead of STDOUT");
      },
      [&]() { return ShowTopology(*root_config.cordhostClient, topo, PrintOut); }, true, true});

  std::vector<std::string> args(argv + 1, argv + argc);
  auto ran = root.Execute(args);
  if (!ran) {
    LogLine(ran.error().Long());
    ::close(log_fd);
    return 1;
  }
  ::close(log_fd);
  return 0;
}

}  // namespace cord::ctl
