#include "cordhub/caddy/instance.h"

#include <fmt/format.h>

#include <filesystem>

#include "cordhub/monitor/files.h"
#include "proc/proc.h"

namespace cord::caddy {

namespace {

constexpr auto kReloadTimeout = std::chrono::seconds(30);

}  // namespace

Result<std::unique_ptr<Instance>> Instance::New(const std::string& install_dir, const std::string& data_dir,
                                                const std::string& log_dir, uint32_t cordhub_port, uint32_t port,
                                                uint32_t prom_port, uint32_t graf_port,
                                                std::vector<hub::ComputeHost> hosts, monitor::Options opts) {
  auto inst = std::unique_ptr<Instance>(new Instance());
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
  std::string s = fmt::format(
      ":{}\n"
      "\n"
      "route /* {{\n"
      "\treverse_proxy localhost:{}\n"
      "}}\n"
      "route /prom* {{\n"
      "\turi strip_prefix /prom\n"
      "\treverse_proxy localhost:{}\n"
      "}}\n"
      "route /graf* {{\n"
      "\turi strip_prefix /graf\n"
      "\treverse_proxy localhost:{}\n"
      "}}\n"
      "\n"
      "log {{\n"
      "\toutput file {}\n"
      "}}\n"
      "\n",
      port_, cordhubPort_, promPort_, grafPort_, logPath_);
  for (const auto& h : computeHosts_) {
    std::string route = hub::RouteName(h.address, h.PortOrDefault());
    s += fmt::format("route /{}* {{\n\turi strip_prefix /{}\n\treverse_proxy {}\n}}\n", route, route,
                     hub::DialText(h.address, h.PortOrDefault()));
  }
  return s;
}

Result<void> Instance::SaveConfig() {
  std::string dir = std::filesystem::path(cfgPath_).parent_path().string();
  if (auto ok = monitor::MakeDirs(dir); !ok) {
    return Wrapf(std::move(ok.error()), "Failed to create Caddy config directory " + dir);
  }
  if (auto ok = monitor::ReplaceFile(cfgPath_, Caddyfile(), 0644); !ok) {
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
