#include "cordhub/caddy/instance.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include <filesystem>

#include "cordhub/grafana/instance.h"
#include "lib/fs/fs.h"
#include "lib/http/swagger.h"
#include "lib/http/webconfig.h"
#include "lib/proc/proc.h"

namespace cord::caddy {

namespace {

constexpr auto kReloadTimeout = std::chrono::seconds(30);

// The tls lines of a proxy to an upstream that speaks TLS.
std::string TlsTransport(const hub::AgentAccess& a) {
  std::string s = fmt::format("\t\ttransport http {{\n\t\t\ttls_trusted_ca_certs {}\n", a.CAFile);
  if (!a.CertFile.empty()) s += fmt::format("\t\t\ttls_client_auth {} {}\n", a.CertFile, a.KeyFile);
  return s + "\t\t}\n";
}

}  // namespace

Result<void> CheckSecurity(const Security& s) {
  if (auto ok = hub::CheckAgentAccess(s.agents); !ok) return ok;
  if (s.manager_tls && !s.agents.Tls()) {
    return Fail("the manager speaks TLS: the entry point needs the authority of its certificate");
  }
  if (s.cert_file.empty() != s.key_file.empty()) {
    return Fail("the entry point's TLS needs both a certificate and its key");
  }
  for (const auto* f : {&s.cert_file, &s.key_file}) {
    if (!hub::IsPlainFileName(*f)) {
      return Fail("a file name holds blanks, quotes or control characters: " + *f);
    }
  }
  if (s.login_user.empty() != s.login_hash.empty()) {
    return Fail("the entry point login needs both a user and a bcrypt hash");
  }
  if (!s.login_user.empty()) {
    bool plain = std::all_of(s.login_user.begin(), s.login_user.end(),
                             [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.'; });
    if (!plain) return Fail("the entry point user may hold letters, digits, '-', '_' and '.' only");
    if (!http::IsBcryptHash(s.login_hash)) {
      return Fail("the entry point login hash is not a bcrypt hash");
    }
  }
  return {};
}

Result<std::unique_ptr<Instance>> Instance::New(const std::string& install_dir, const std::string& data_dir,
                                                const std::string& log_dir, uint32_t cordhub_port, uint32_t port,
                                                uint32_t prom_port, uint32_t graf_port,
                                                std::vector<hub::ComputeHost> hosts, monitor::Options opts,
                                                Security security) {
  if (auto ok = CheckSecurity(security); !ok) return Fail(std::move(ok.error()).Wrap("Invalid entry point setting"));
  auto inst = std::unique_ptr<Instance>(new Instance());
  inst->sec_ = std::move(security);
  if (!inst->sec_.agents.Username.empty()) {
    // The agents' login is imported from a file of its own, so the Caddyfile never holds it.
    inst->agentLoginPath_ = (std::filesystem::path(data_dir) / "agent_login").string();
    std::string header = fmt::format(
        "header_up Authorization \"Basic {}\"\n",
        http::Base64Encode(inst->sec_.agents.Username + ":" + inst->sec_.agents.Password));
    if (auto ok = fs::MkdirAll(data_dir); !ok) {
      return Wrapf(std::move(ok.error()), "Failed to create Caddy config directory " + data_dir);
    }
    if (auto ok = fs::WriteFileAtomic(inst->agentLoginPath_, header, 0600); !ok) {
      return Wrapf(std::move(ok.error()), "Failed to save Caddy agent login file " + inst->agentLoginPath_);
    }
  }
  inst->path_ = (std::filesystem::path(install_dir) / "caddy").string();
  inst->cfgPath_ = (std::filesystem::path(data_dir) / "Caddyfile").string();
  inst->logPath_ = (std::filesystem::path(log_dir) / "caddy.log").string();
  inst->port_ = port;
  inst->cordhubPort_ = cordhub_port;
  inst->promPort_ = prom_port;
  inst->grafPort_ = graf_port;
  // Stored hosts were checked when added; one that is not a plain address would be syntax here.
  for (const auto& h : hosts) {
    if (auto ok = hub::CheckHostAddress(h.address); !ok) return Fail(std::move(ok.error()));
  }
  inst->computeHosts_ = std::move(hosts);
  if (auto ok = inst->SaveConfig(); !ok) return Fail(std::move(ok.error()));
  auto proc = monitor::MonitoredProcess::New(std::nullopt, inst->path_, {"run", "--config", inst->cfgPath_},
                                             std::move(opts));
  if (!proc) return Fail(std::move(proc.error()));
  inst->proc_ = std::move(*proc);
  return inst;
}

std::string Instance::Caddyfile() const {
  std::string login;
  if (!sec_.cert_file.empty()) login = fmt::format("tls {} {}\n", sec_.cert_file, sec_.key_file);
  if (!sec_.login_user.empty()) login += fmt::format("basicauth /* {{\n\t{} {}\n}}\n", sec_.login_user, sec_.login_hash);
  std::string manager = fmt::format("\treverse_proxy localhost:{}\n", cordhubPort_);
  if (sec_.manager_tls) {
    manager = fmt::format("\treverse_proxy https://localhost:{} {{\n{}\t}}\n", cordhubPort_, TlsTransport(sec_.agents));
  }
  // Behind the login Grafana signs in the user the login let in, named by the entry point alone
  // (a client's own header is replaced); the login itself stays here, since Grafana would try it
  // as one of its own users first.
  std::string grafana = fmt::format("\treverse_proxy localhost:{}\n", grafPort_);
  if (!sec_.login_user.empty()) {
    grafana = fmt::format("\treverse_proxy localhost:{} {{\n\t\theader_up -Authorization\n\t\theader_up {} "
                          "{{http.auth.user.id}}\n\t}}\n",
                          grafPort_, grafana::kProxyUserHeader);
  }
  std::string s = fmt::format(
      ":{}\n"
      "\n"
      "{}"
      "route /* {{\n"
      "{}"
      "}}\n"
      "route /prom* {{\n"
      "\turi strip_prefix /prom\n"
      "\treverse_proxy localhost:{}\n"
      "}}\n"
      "route /graf* {{\n"
      "\turi strip_prefix /graf\n"
      "{}"
      "}}\n"
      "\n"
      "log {{\n"
      "\toutput file {}\n"
      "}}\n"
      "\n",
      port_, login, manager, promPort_, grafana, logPath_);
  // What each agent route adds to its proxy: TLS, the agents' login in place of the entry
  // point's, or at least not the entry point's login passed on.
  std::string upstream;
  if (sec_.agents.Tls()) upstream += TlsTransport(sec_.agents);
  if (!agentLoginPath_.empty()) {
    upstream += fmt::format("\t\timport {}\n", agentLoginPath_);
  } else if (!sec_.login_user.empty()) {
    upstream += "\t\theader_up -Authorization\n";
  }
  const std::string scheme = sec_.agents.Tls() ? "https://" : "";
  for (const auto& h : computeHosts_) {
    std::string route = hub::RouteName(h.address, h.PortOrDefault());
    std::string dial = hub::DialText(h.address, h.PortOrDefault());
    if (upstream.empty()) {
      s += fmt::format("route /{}* {{\n\turi strip_prefix /{}\n\treverse_proxy {}\n}}\n", route, route, dial);
    } else {
      s += fmt::format("route /{}* {{\n\turi strip_prefix /{}\n\treverse_proxy {}{} {{\n{}\t}}\n}}\n", route, route,
                       scheme, dial, upstream);
    }
  }
  return s;
}

Result<void> Instance::SaveConfig() {
  std::string dir = std::filesystem::path(cfgPath_).parent_path().string();
  if (auto ok = fs::MkdirAll(dir); !ok) {
    return Wrapf(std::move(ok.error()), "Failed to create Caddy config directory " + dir);
  }
  // The login's hash is for the owner's eyes only (Caddy runs as the manager's user).
  const mode_t mode = sec_.login_user.empty() ? 0644 : 0600;
  if (auto ok = fs::WriteFileAtomic(cfgPath_, Caddyfile(), mode); !ok) {
    return Wrapf(std::move(ok.error()), "Failed to save Caddy config file " + cfgPath_);
  }
  return {};
}

Result<void> Instance::Reload() {
  std::vector<std::string> argv = {path_, "reload", "--config", cfgPath_};
  std::string shown = "[" + path_ + " reload --config " + cfgPath_ + "]";
  proc::Options o;
  o.timeout = kReloadTimeout;
  o.max_output = 64 << 10;
  auto out = proc::Run(argv, o);
  if (!out) return Wrapf(std::move(out.error()), "Failed to execute command " + shown);
  if (out->Success()) return {};
  std::string why = out->timed_out      ? "timed out"
                    : out->term_signal ? fmt::format("signal {}", out->term_signal)
                                       : fmt::format("exit status {}", out->exit_code);
  return Fail(Error::System(why).Wrap("Failed to execute command " + shown));
}

Result<void> Instance::AddTargetProxy(const hub::ComputeHost& host) {
  if (auto ok = hub::CheckHostAddress(host.address); !ok) return ok;
  computeHosts_.push_back(host);
  if (auto ok = SaveConfig(); !ok) return ok;
  return Reload();
}

Result<void> Instance::DeleteTargetProxy(const hub::ComputeHost& host) {
  std::erase_if(computeHosts_, [&](const hub::ComputeHost& h) {
    return h.address == host.address && h.PortOrDefault() == host.PortOrDefault();
  });
  if (auto ok = SaveConfig(); !ok) return ok;
  return Reload();
}

Result<void> Instance::Close() { return proc_->Close(); }

Result<void> Instance::Signal(int sig) { return proc_->Signal(sig); }

}  // namespace cord::caddy
