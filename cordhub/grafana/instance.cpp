#include "cordhub/grafana/instance.h"

#include <sys/random.h>
#include <yaml-cpp/yaml.h>

#include <fmt/format.h>

#include <cerrno>
#include <filesystem>

#include "lib/fs/fs.h"

namespace cord::grafana {

namespace fs = std::filesystem;

struct Instance::Files {
  struct Paths {
    std::string Data, Logs, Provisioning;
  } paths;
  struct Server {
    std::string Addr;  // left out when empty: every address
    uint32_t Port = 0;
    std::string RootURL;
  } server;
  struct AuthAnonymous {
    bool Enabled = true;
  } authAnonymous;
  struct AuthProxy {
    bool Enabled = false;  // the section is left out when off
    std::string HeaderName, HeaderProperty;
    bool AutoSignUp = false;
  } authProxy;
  struct Security {
    bool AllowEmbedding = true;
    std::string AdminUser, AdminPassword;
  } security;
  struct DataSource {
    std::string name, type, url;
  };
  std::vector<DataSource> datasources;
  struct Provider {
    std::string name, path;
  };
  int apiVersion = 1;
  std::vector<Provider> providers;
};

namespace {

Result<std::string> Ini(const Instance::Files& f) {
  // A value with a line break would add keys of its own choosing to the file.
  for (const std::string* v : {&f.paths.Data, &f.paths.Logs, &f.paths.Provisioning, &f.server.RootURL,
                               &f.security.AdminUser, &f.security.AdminPassword}) {
    if (v->find_first_of("\r\n") != std::string::npos) return Fail("a value holds a line break");
  }
  auto b = [](bool v) { return v ? "true" : "false"; };
  std::string addr = f.server.Addr.empty() ? "" : fmt::format("http_addr = {}\n", f.server.Addr);
  std::string proxy;
  if (f.authProxy.Enabled) {
    proxy = fmt::format("[auth.proxy]\nenabled = true\nheader_name = {}\nheader_property = {}\nauto_sign_up = {}\n\n",
                        f.authProxy.HeaderName, f.authProxy.HeaderProperty, b(f.authProxy.AutoSignUp));
  }
  return fmt::format(
      "[paths]\ndata = {}\nlogs = {}\nprovisioning = {}\n\n"
      "[server]\n{}http_port = {}\nroot_url = {}\n\n"
      "[auth.anonymous]\nenabled = {}\n\n"
      "{}"
      "[security]\nallow_embedding = {}\nadmin_user = {}\nadmin_password = {}\n",
      f.paths.Data, f.paths.Logs, f.paths.Provisioning, addr, f.server.Port, f.server.RootURL,
      b(f.authAnonymous.Enabled), proxy, b(f.security.AllowEmbedding), f.security.AdminUser, f.security.AdminPassword);
}

Result<std::string> Finish(YAML::Emitter& out) {
  if (!out.good()) return Fail(Error::System(out.GetLastError()));
  return std::string(out.c_str()) + "\n";
}

Result<std::string> DataSourceYaml(const Instance::Files& f) {
  YAML::Emitter out;
  out << YAML::BeginMap << YAML::Key << "datasources" << YAML::Value << YAML::BeginSeq;
  for (const auto& d : f.datasources) {
    out << YAML::BeginMap << YAML::Key << "name" << YAML::Value << d.name << YAML::Key << "type" << YAML::Value
        << d.type << YAML::Key << "url" << YAML::Value << d.url << YAML::EndMap;
  }
  out << YAML::EndSeq << YAML::EndMap;
  return Finish(out);
}

Result<std::string> DashboardYaml(const Instance::Files& f) {
  YAML::Emitter out;
  out << YAML::BeginMap << YAML::Key << "apiVersion" << YAML::Value << f.apiVersion;
  out << YAML::Key << "providers" << YAML::Value << YAML::BeginSeq;
  for (const auto& p : f.providers) {
    out << YAML::BeginMap << YAML::Key << "name" << YAML::Value << p.name << YAML::Key << "options" << YAML::Value
        << YAML::BeginMap << YAML::Key << "path" << YAML::Value << p.path << YAML::EndMap << YAML::EndMap;
  }
  out << YAML::EndSeq << YAML::EndMap;
  return Finish(out);
}

// 32 letters and digits (190 bits), none of which an INI reader takes as a comment or quote.
Result<std::string> RandomPassword() {
  static constexpr std::string_view kChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  while (out.size() < 32) {
    unsigned char buf[64];
    ssize_t n = ::getrandom(buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Error::Errno(errno, "getrandom"));
    for (ssize_t i = 0; i < n && out.size() < 32; i++) {
      // 248 = 4 * 62: dropping the rest keeps every character equally likely.
      if (buf[i] < 248) out += kChars[buf[i] % kChars.size()];
    }
  }
  return out;
}

}  // namespace

Result<KeptPassword> KeptAdminPassword(const std::string& path) {
  KeptPassword kept;
  if (auto text = cord::fs::ReadFile(path); text) {
    kept.password = std::move(*text);
    while (!kept.password.empty() && (kept.password.back() == '\n' || kept.password.back() == '\r'))
      kept.password.pop_back();
  } else if (text.error().Errnum() != ENOENT) {
    return Wrapf(std::move(text.error()), "Failed to read the Grafana administrator password file " + path);
  }
  if (kept.password.empty()) {
    auto made = RandomPassword();
    if (!made) return Wrapf(std::move(made.error()), "Failed to make a Grafana administrator password");
    kept = {std::move(*made), true};
  }
  // Written again when kept too: an older file may be readable by others.
  const std::string dir = fs::path(path).parent_path().string();
  if (auto ok = cord::fs::MkdirAll(dir); !ok) {
    return Wrapf(std::move(ok.error()), "Failed to create Grafana directory " + dir);
  }
  if (auto ok = cord::fs::WriteFileAtomic(path, kept.password + "\n", 0600); !ok) {
    return Wrapf(std::move(ok.error()), "Failed to save the Grafana administrator password file " + path);
  }
  return kept;
}

Result<std::unique_ptr<Instance>> Instance::New(const std::string& install_dir, const std::string& data_dir,
                                                const std::string& log_dir, uint32_t port, uint32_t prom_port,
                                                uint32_t caddy_port, const std::string& admin_password,
                                                monitor::Options opts, Access access) {
  auto inst = std::unique_ptr<Instance>(new Instance());
  auto f = std::make_shared<Files>();
  const fs::path conf = fs::path(data_dir) / "conf";
  f->paths = {(fs::path(data_dir) / "data").string(), log_dir, (conf / "provisioning").string()};
  // Secured: the entry point (which dials localhost) is the only way in, and it asks for a login.
  f->server = {access.secured ? "127.0.0.1" : "", port, fmt::format("http://localhost:{}/graf", caddy_port)};
  f->authAnonymous.Enabled = !access.secured;
  if (access.proxy_login) f->authProxy = {true, kProxyUserHeader, "username", true};
  f->security = {true, "admin", admin_password};
  f->datasources.push_back({"Prometheus", "prometheus", fmt::format("http://localhost:{}", prom_port)});
  std::error_code ec;
  fs::path dashboards = fs::absolute(fs::path(install_dir) / ".." / "frontend" / "dashboards", ec);
  if (ec) return Fail(Error::Errno(ec.value(), "absolute path of " + install_dir));
  std::string dash = dashboards.lexically_normal().string();
  if (dash.size() > 1 && dash.back() == '/') dash.pop_back();
  f->providers.push_back({"Quanfeld Cordane", dash});
  inst->files_ = f;
  inst->port_ = port;
  inst->cfgPath_ = (conf / "main.ini").string();
  if (auto ok = inst->SaveConfig(); !ok) return Fail(std::move(ok.error()));
  auto proc = monitor::MonitoredProcess::New(std::nullopt, (fs::path(install_dir) / "bin" / "grafana").string(),
                                             {"server", "--config", inst->cfgPath_, "--homepath", install_dir},
                                             std::move(opts));
  if (!proc) return Fail(std::move(proc.error()));
  inst->proc_ = std::move(*proc);
  return inst;
}

Result<void> Instance::SaveConfig() {
  const Files& f = *files_;
  const std::string& prov = f.paths.Provisioning;
  const std::string dsDir = (fs::path(prov) / "datasources").string();
  const std::string dashDir = (fs::path(prov) / "dashboards").string();
  if (auto ok = cord::fs::MkdirAll(dsDir); !ok) {
    return Wrapf(std::move(ok.error()), "Failed to create Grafana datasources directory " + prov);
  }
  if (auto ok = cord::fs::MkdirAll(dashDir); !ok) {
    return Wrapf(std::move(ok.error()), "Failed to create Grafana dashboards directory " + prov);
  }
  auto ini = Ini(f);
  if (!ini) return Wrapf(std::move(ini.error()), "Failed to marshal Grafana config");
  // It holds the administrator password: readable by its owner only, also when an older file was not.
  auto file = cord::fs::PendingFile::Create(cfgPath_);
  if (!file) return Wrapf(std::move(file.error()), "Failed to open Grafana config file " + cfgPath_);
  if (auto ok = std::move(*file).Commit(*ini, 0600); !ok) {
    return Wrapf(std::move(ok.error()), "Failed to save Grafana config file " + cfgPath_);
  }
  auto ds = DataSourceYaml(f);
  if (!ds) return Wrapf(std::move(ds.error()), "Failed to marshal Grafana datasource config for Prometheus");
  const std::string dsPath = (fs::path(dsDir) / "prometheus.yml").string();
  if (auto ok = cord::fs::WriteFileAtomic(dsPath, *ds, 0644); !ok) {
    return Wrapf(std::move(ok.error()), "Failed to save Grafana datasource config file for Prometheus " + dsPath);
  }
  auto db = DashboardYaml(f);
  if (!db) return Wrapf(std::move(db.error()), "Failed to marshal Grafana dashboard provision config");
  const std::string dbPath = (fs::path(dashDir) / "dashboards.yml").string();
  if (auto ok = cord::fs::WriteFileAtomic(dbPath, *db, 0644); !ok) {
    return Wrapf(std::move(ok.error()), "Failed to save Grafana dashboard provision config file " + dbPath);
  }
  return {};
}

Result<void> Instance::Close() { return proc_->Close(); }

Result<void> Instance::Signal(int sig) { return proc_->Signal(sig); }

}  // namespace cord::grafana
