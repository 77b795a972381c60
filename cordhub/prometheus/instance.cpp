#include "cordhub/prometheus/instance.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <charconv>
#include <csignal>
#include <fmt/format.h>

#include <filesystem>

#include "cordhub/api/records.h"
#include "lib/fs/fs.h"

namespace cord::prometheus {

namespace {

// A target must be exactly "host:port" ("[v6]:port"): it goes into a file Prometheus parses.
Result<void> CheckTarget(const std::string& target) {
  auto bad = [&](std::string why) {
    return Fail(fmt::format("Invalid scrape target {:?}: {}", target, why));
  };
  std::string_view host, port;
  if (target.starts_with('[')) {
    auto close = target.find("]:");
    if (close == std::string::npos) return bad("expected [address]:port");
    host = std::string_view(target).substr(1, close - 1);
    port = std::string_view(target).substr(close + 2);
    if (!hub::IsIPv6(host)) return bad("not an IPv6 address in brackets");
  } else {
    auto colon = target.rfind(':');
    if (colon == std::string::npos) return bad("expected host:port");
    host = std::string_view(target).substr(0, colon);
    port = std::string_view(target).substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return bad("an IPv6 address goes in brackets");
    if (auto ok = hub::CheckHostAddress(host); !ok) return Fail(std::move(ok.error()));
  }
  unsigned n = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || n == 0 || n > 65535) {
    return bad("invalid port");
  }
  return {};
}

}  // namespace

Result<void> CheckRemoteWrite(const RemoteWrite& rw) {
  auto bad = [&](std::string why) { return Fail(fmt::format("Invalid Prometheus remote write setting: {}", why)); };
  if (rw.URL.empty()) {
    if (!rw.Username.empty() || !rw.Password.empty()) return bad("a user name or password without a URL");
    return {};
  }
  std::string_view url = rw.URL;
  if (hub::HasControl(url) || url.find(' ') != std::string_view::npos) return bad("the URL holds blanks or control characters");
  size_t rest = url.starts_with("http://") ? 7 : url.starts_with("https://") ? 8 : 0;
  if (rest == 0) return bad("the URL must begin with http:// or https://");
  std::string_view authority = url.substr(rest, url.find_first_of("/?#", rest) - rest);
  if (authority.empty()) return bad("the URL names no host");
  // Credentials in the URL would reach the configuration file and the log.
  if (authority.find('@') != std::string_view::npos) {
    return bad("the URL holds credentials; set the user name and password settings instead");
  }
  if (rw.Username.find(':') != std::string::npos || hub::HasControl(rw.Username)) {
    return bad("the user name holds a colon or control characters");
  }
  if (rw.Username.empty() && !rw.Password.empty()) return bad("a password without a user name");
  return {};
}

std::string FormatDuration(int64_t seconds) {
  if (seconds == 0) return "0s";
  std::string sign = seconds < 0 ? "-" : "";
  uint64_t s = seconds < 0 ? 0 - static_cast<uint64_t>(seconds) : static_cast<uint64_t>(seconds);
  uint64_t h = s / 3600, m = s / 60 % 60, sec = s % 60;
  if (h) return fmt::format("{}{}h{}m{}s", sign, h, m, sec);
  if (m) return fmt::format("{}{}m{}s", sign, m, sec);
  return fmt::format("{}{}s", sign, sec);
}

Result<std::string> Marshal(const Config& cfg) {
  YAML::Emitter out;
  out << YAML::BeginMap;
  if (!cfg.ScrapeConfigs.empty()) {
    out << YAML::Key << "scrape_configs" << YAML::Value << YAML::BeginSeq;
    for (const auto& sc : cfg.ScrapeConfigs) {
      out << YAML::BeginMap;
      out << YAML::Key << "job_name" << YAML::Value << sc.JobName;
      out << YAML::Key << "static_configs" << YAML::Value << YAML::BeginSeq;
      for (const auto& st : sc.StaticConfigs) {
        out << YAML::BeginMap << YAML::Key << "targets" << YAML::Value << YAML::Flow << YAML::BeginSeq;
        for (const auto& t : st.Targets) out << YAML::DoubleQuoted << t;
        out << YAML::EndSeq << YAML::EndMap;
      }
      out << YAML::EndSeq;
      if (!sc.MetricsPath.empty()) out << YAML::Key << "metrics_path" << YAML::Value << sc.MetricsPath;
      if (sc.ScrapeInterval != 0) {
        out << YAML::Key << "scrape_interval" << YAML::Value << FormatDuration(sc.ScrapeInterval);
      }
      // Prometheus refuses a negative limit (and the manager derives interval - 10 s); without the
      // key it takes the smaller of its default and the interval.
      if (sc.ScrapeTimeout > 0) {
        out << YAML::Key << "scrape_timeout" << YAML::Value << FormatDuration(sc.ScrapeTimeout);
      }
      if (!sc.Scheme.empty()) out << YAML::Key << "scheme" << YAML::Value << sc.Scheme;
      if (!sc.CAFile.empty() || !sc.CertFile.empty()) {
        out << YAML::Key << "tls_config" << YAML::Value << YAML::BeginMap;
        if (!sc.CAFile.empty()) out << YAML::Key << "ca_file" << YAML::Value << YAML::DoubleQuoted << sc.CAFile;
        if (!sc.CertFile.empty()) {
          out << YAML::Key << "cert_file" << YAML::Value << YAML::DoubleQuoted << sc.CertFile;
          out << YAML::Key << "key_file" << YAML::Value << YAML::DoubleQuoted << sc.KeyFile;
        }
        out << YAML::EndMap;
      }
      if (!sc.Username.empty()) {
        out << YAML::Key << "basic_auth" << YAML::Value << YAML::BeginMap;
        out << YAML::Key << "username" << YAML::Value << YAML::DoubleQuoted << sc.Username;
        out << YAML::Key << "password_file" << YAML::Value << YAML::DoubleQuoted << sc.PasswordFile;
        out << YAML::EndMap;
      }
      out << YAML::EndMap;
    }
    out << YAML::EndSeq;
  }
  if (!cfg.RemoteWrites.empty()) {
    out << YAML::Key << "remote_write" << YAML::Value << YAML::BeginSeq;
    for (const auto& rw : cfg.RemoteWrites) {
      out << YAML::BeginMap << YAML::Key << "url" << YAML::Value << YAML::DoubleQuoted << rw.URL;
      if (!rw.Username.empty()) {
        out << YAML::Key << "basic_auth" << YAML::Value << YAML::BeginMap;
        out << YAML::Key << "username" << YAML::Value << YAML::DoubleQuoted << rw.Username;
        out << YAML::Key << "password_file" << YAML::Value << YAML::DoubleQuoted << rw.PasswordFile;
        out << YAML::EndMap;
      }
      out << YAML::EndMap;
    }
    out << YAML::EndSeq;
  }
  out << YAML::EndMap;
  if (!out.good()) return Fail(Error::System(out.GetLastError()));
  std::string text = out.c_str();
  text += '\n';
  return text;
}

Result<std::unique_ptr<Instance>> Instance::New(const std::string& install_dir, const std::string& data_dir,
                                                const std::string& log_path, uint32_t port, int64_t scrape_interval,
                                                int64_t tiering_interval, int64_t scrape_timeout,
                                                const std::vector<std::string>& targets, monitor::Options opts,
                                                const RemoteWrite& remote_write, const hub::AgentAccess& agents,
                                                bool loopback_only) {
  if (auto ok = CheckRemoteWrite(remote_write); !ok) return Fail(std::move(ok.error()));
  if (auto ok = hub::CheckAgentAccess(agents); !ok) return Fail(std::move(ok.error()));
  auto inst = std::unique_ptr<Instance>(new Instance());
  std::string agent_password_file;
  if (!agents.Username.empty()) {
    agent_password_file = (std::filesystem::path(data_dir) / "agent_password").string();
    if (auto ok = fs::MkdirAll(data_dir); !ok) {
      return Wrapf(std::move(ok.error()), "Failed to create Prometheus config directory " + data_dir);
    }
    if (auto ok = fs::WriteFileAtomic(agent_password_file, agents.Password, 0600); !ok) {
      return Wrapf(std::move(ok.error()), "Failed to save the Prometheus agent password file " + agent_password_file);
    }
  }
  auto job = [&](const char* name, const char* path, int64_t interval) {
    ScrapeConfig sc;
    sc.JobName = name;
    sc.StaticConfigs = {StaticConfig{targets}};
    sc.MetricsPath = path;
    sc.ScrapeInterval = interval;
    sc.ScrapeTimeout = scrape_timeout;
    if (agents.Tls()) {
      sc.Scheme = "https";
      sc.CAFile = agents.CAFile;
      sc.CertFile = agents.CertFile;
      sc.KeyFile = agents.KeyFile;
    }
    if (!agents.Username.empty()) {
      sc.Username = agents.Username;
      sc.PasswordFile = agent_password_file;
    }
    inst->cfg_.ScrapeConfigs.push_back(std::move(sc));
  };
  job("core", "v1/core/metrics", scrape_interval);
  job("wss", "v1/wss/metrics", scrape_interval);
  if (tiering_interval > 0) job("tiering", "v1/tiering/metrics", tiering_interval);
  inst->cfgPath_ = (std::filesystem::path(data_dir) / "conf.yml").string();
  if (!remote_write.URL.empty()) {
    RemoteWriteConfig rw{remote_write.URL, remote_write.Username, ""};
    if (!rw.Username.empty()) {
      rw.PasswordFile = (std::filesystem::path(data_dir) / "remote_write_password").string();
      if (auto ok = fs::MkdirAll(data_dir); !ok) {
        return Wrapf(std::move(ok.error()), "Failed to create Prometheus config directory " + data_dir);
      }
      if (auto ok = fs::WriteFileAtomic(rw.PasswordFile, remote_write.Password, 0600); !ok) {
        return Wrapf(std::move(ok.error()), "Failed to save the Prometheus remote write password file " + rw.PasswordFile);
      }
    }
    inst->cfg_.RemoteWrites.push_back(std::move(rw));
  }
  // A host added while Prometheus starts must not end it: its SIGHUP handler comes late, and it
  // reads the file after that anyway.
  if (!opts.sighup_ignored_at_start) opts.sighup_ignored_at_start = true;
  if (auto ok = inst->SaveConfig(); !ok) return Fail(std::move(ok.error()));
  auto proc = monitor::MonitoredProcess::New(
      log_path, (std::filesystem::path(install_dir) / "prometheus").string(),
      {"--config.file", inst->cfgPath_, "--storage.tsdb.path", (std::filesystem::path(data_dir) / "data").string(),
       "--web.listen-address", fmt::format("{}:{}", loopback_only ? "127.0.0.1" : "", port)},
      std::move(opts));
  if (!proc) return Fail(std::move(proc.error()));
  inst->proc_ = std::move(*proc);
  return inst;
}

Result<void> Instance::SaveConfig() {
  std::string dir = std::filesystem::path(cfgPath_).parent_path().string();
  if (auto ok = fs::MkdirAll(dir); !ok) {
    return Wrapf(std::move(ok.error()), "Failed to create Prometheus config directory " + dir);
  }
  auto text = Marshal(cfg_);
  if (!text) return Wrapf(std::move(text.error()), "Failed to marshal Prometheus config");
  if (auto ok = fs::WriteFileAtomic(cfgPath_, *text, 0644); !ok) {
    return Wrapf(std::move(ok.error()), "Failed to save Prometheus config file " + cfgPath_);
  }
  return {};
}

Result<void> Instance::SaveAndReloadConfig() {
  if (auto ok = SaveConfig(); !ok) return ok;
  return Signal(SIGHUP);
}

Result<void> Instance::AddScrapeTarget(const std::string& target) {
  if (auto ok = CheckTarget(target); !ok) return ok;
  for (auto& sc : cfg_.ScrapeConfigs)
    for (auto& st : sc.StaticConfigs) st.Targets.push_back(target);
  return SaveAndReloadConfig();
}

Result<void> Instance::DeleteScrapeTarget(const std::string& target) {
  size_t removed = 0;
  for (auto& sc : cfg_.ScrapeConfigs)
    for (auto& st : sc.StaticConfigs) removed += std::erase(st.Targets, target);
  if (removed == 0) return Fail(ErrorKind::kNotFound, fmt::format("No target {} in Prometheus config", target));
  return SaveAndReloadConfig();
}

Result<void> Instance::Close() { return proc_->Close(); }

Result<void> Instance::Signal(int sig) { return proc_->Signal(sig); }

}  // namespace cord::prometheus
