#include "cordctl/cmd/root.h"

#include <fcntl.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cstdlib>
#include <regex>

#include <fmt/format.h>

#include "cordctl/cmd/show-mem.h"
#include "cordctl/cmd/show-topo.h"
#include "lib/config/command.h"
#include "lib/config/flags.h"
#include "lib/fs/fs.h"
#include "lib/http/webconfig.h"
#include "lib/log/log.h"

namespace cord::ctl {

namespace {

int log_fd = -1;

// The tool's log lines go to its log file only: standard output carries nothing but results.
void LogLine(const std::string& message) { log::Line(message); }

void WriteStderr(const std::string& text) {
  ssize_t ignored = ::write(STDERR_FILENO, text.data(), text.size());
  (void)ignored;
}

Result<void> PrintOut(const std::string& text) {
  for (size_t off = 0; off < text.size();) {
    ssize_t n = ::write(STDOUT_FILENO, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Fail(Error::Errno(n < 0 ? errno : EIO, "write /dev/stdout"));
    off += static_cast<size_t>(n);
  }
  return {};
}

Result<YAML::Node> ReadAgentConfig(const std::string& path) {
  auto text = fs::ReadFile(path);
  if (!text) return Fail("Error reading cordhost.yml file: " + text.error().Short());
  try {
    YAML::Node root = YAML::Load(*text);
    if (!root.IsNull() && !root.IsMap()) return Fail("Error parsing cordhost.yml file: yaml: the document is not a map");
    return root;
  } catch (const YAML::Exception& e) {
    return Fail(fmt::format("Error parsing cordhost.yml file: yaml: {}", e.what()));
  }
}

// What a YAML value is, by the core schema's rules for plain scalars.
std::string KindOf(const YAML::Node& n) {
  if (!n.IsDefined() || n.IsNull()) return "null";
  if (n.IsMap()) return "a map";
  if (n.IsSequence()) return "a list";
  const std::string& tag = n.Tag();
  const std::string& s = n.Scalar();
  if (tag == "!" || tag == "tag:yaml.org,2002:str") return "a text";
  static const std::regex kNull("~|null|Null|NULL|");
  static const std::regex kBool("true|True|TRUE|false|False|FALSE");
  static const std::regex kInt("[-+]?(0|[1-9][0-9]*|0[0-7]+|0o[0-7]+|0x[0-9a-fA-F]+|0b[01]+)");
  static const std::regex kFloat(
      "[-+]?(\\.[0-9]+|[0-9]+(\\.[0-9]*)?)([eE][-+]?[0-9]+)?|[-+]?\\.(inf|Inf|INF)|\\.(nan|NaN|NAN)");
  if (std::regex_match(s, kNull)) return "null";
  if (std::regex_match(s, kBool)) return "a boolean";
  if (std::regex_match(s, kInt)) return "an integer";
  if (std::regex_match(s, kFloat)) return "a number";
  return "a text";
}

// The text at key, which must be there and be a text.
Result<std::string> TextSetting(const YAML::Node& cfg, const std::string& key) {
  YAML::Node v = cfg.IsMap() ? cfg[key] : YAML::Node();
  std::string kind = KindOf(v);
  if (kind == "null") return Fail(fmt::format("cordhost.yml file has no {} setting", key));
  if (kind != "a text") return Fail(fmt::format("{} in cordhost.yml file must be a text, not {}", key, kind));
  return v.Scalar();
}

// The decimal port at key, which must be an integer.
Result<std::string> PortSetting(const YAML::Node& cfg) {
  YAML::Node v = cfg.IsMap() ? cfg["port"] : YAML::Node();
  std::string kind = KindOf(v);
  if (kind == "null") return Fail("cordhost.yml file has no port setting");
  if (kind != "an integer") return Fail(fmt::format("port in cordhost.yml file must be an integer, not {}", kind));
  std::string s = v.Scalar();
  auto n = cli::ParseInt(s, 64);
  if (!n) return Fail(fmt::format("port in cordhost.yml file must be an integer: {}", n.error().Short()));
  return std::to_string(*n);
}

// A text under nested keys ("cordctl", "ca-file"), or under the dotted key ("cordctl.ca-file").
std::string Setting(const YAML::Node& cfg, std::initializer_list<const char*> path) {
  if (!cfg.IsMap()) return "";
  std::string dotted;
  // reset() rebinds; assignment would write into the document.
  YAML::Node n;
  n.reset(cfg);
  for (const char* k : path) {
    dotted += dotted.empty() ? k : std::string(".") + k;
    const YAML::Node& here = n;
    YAML::Node next;
    if (here.IsMap() && here[k]) next.reset(here[k]);
    n.reset(next);
  }
  if (!n.IsDefined() || n.IsNull() || !n.IsScalar()) {
    n.reset(cfg[dotted] ? cfg[dotted] : YAML::Node());
  }
  return n.IsDefined() && n.IsScalar() ? n.Scalar() : "";
}

// How to reach the agent: https when its web configuration turns TLS on or an authority is
// named; a login when a user is named, its password from CORDCTL_PASSWORD or the password file.
Result<client::Transport> AgentTransport(const YAML::Node& cfg, const client::Transport& flags,
                                         const std::string& password_file, bool* tls) {
  client::Transport t = flags;
  if (t.ca_file.empty()) t.ca_file = Setting(cfg, {"cordctl", "ca-file"});
  if (t.cert_file.empty()) t.cert_file = Setting(cfg, {"cordctl", "cert-file"});
  if (t.key_file.empty()) t.key_file = Setting(cfg, {"cordctl", "key-file"});
  if (t.username.empty()) t.username = Setting(cfg, {"cordctl", "username"});
  *tls = !t.ca_file.empty();
  if (std::string web = Setting(cfg, {"web", "config", "file"}); !web.empty()) {
    // Read as the agent reads it, but for the agent's key, which is not this user's to read.
    // Unreadable to this user: the other settings still say what to do.
    if (auto w = http::LoadWebConfig(web, http::WebConfigUse::kClient)) *tls = *tls || w->Tls();
  }
  if (!t.username.empty()) {
    if (const char* p = std::getenv("CORDCTL_PASSWORD"); p && *p) {
      t.password = p;
    } else {
      std::string file = password_file.empty() ? Setting(cfg, {"cordctl", "password-file"}) : password_file;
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
  auto logDir = TextSetting(*cfg, "log-dir");
  if (!logDir) {
    WriteStderr("Error: " + logDir.error().Short() + "\n");
    return 1;
  }
  std::string logPath = *logDir + kLogFileName;
  log_fd = ::open(logPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (log_fd < 0) return fatal(fmt::format("error opening log file: open {}: {}", logPath, ErrnoText(errno)));
  log::ToFile(log_fd);

  auto fail = [&](const std::string& message) {
    LogLine(message);
    WriteStderr("Error: " + message + "\n");
    ::close(log_fd);
    return 1;
  };
  auto port = PortSetting(*cfg);
  if (!port) return fail(port.error().Short());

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
    f.String(&server, "server", 's', "localhost:" + *port, "The address and port of compute host server");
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
