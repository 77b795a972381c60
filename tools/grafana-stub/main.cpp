// A stand-in for the dashboard server where the real one is not installed: the same command
// line, the same settings and provisioning files (refused when missing or malformed), a health
// endpoint, and the real server's port-conflict line.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>

namespace {

using Ini = std::map<std::string, std::string>;  // "section.key" -> value

bool ReadIni(const std::string& path, Ini& out) {
  std::ifstream in(path);
  if (!in) return false;
  std::string line, section;
  auto trim = [](std::string s) {
    s.erase(0, s.find_first_not_of(" \t"));
    s.erase(s.find_last_not_of(" \t\r") + 1);
    return s;
  };
  while (std::getline(in, line)) {
    line = trim(line);
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line[0] == '[' && line.back() == ']') {
      section = line.substr(1, line.size() - 2);
      continue;
    }
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    out[section + "." + trim(line.substr(0, eq))] = trim(line.substr(eq + 1));
  }
  return true;
}

// An empty result means the file is usable.
std::string CheckProvisioning(const std::string& dir) {
  try {
    YAML::Node ds = YAML::LoadFile(dir + "/datasources/prometheus.yml");
    if (!ds["datasources"].IsSequence()) return "datasources/prometheus.yml: no datasources list";
    for (const auto& d : ds["datasources"]) {
      if (!d["name"] || !d["type"] || !d["url"]) return "datasources/prometheus.yml: a datasource lacks name, type or url";
    }
    YAML::Node db = YAML::LoadFile(dir + "/dashboards/dashboards.yml");
    if (!db["apiVersion"]) return "dashboards/dashboards.yml: no apiVersion";
    if (!db["providers"].IsSequence()) return "dashboards/dashboards.yml: no providers list";
    for (const auto& p : db["providers"]) {
      if (!p["options"] || !p["options"]["path"]) return "dashboards/dashboards.yml: a provider lacks options.path";
    }
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

void Serve(int fd) {
  std::string req;
  char buf[4096];
  while (req.find("\r\n\r\n") == std::string::npos && req.size() < 65536) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    req.append(buf, static_cast<size_t>(n));
  }
  std::string target;
  if (auto sp = req.find(' '); sp != std::string::npos) {
    target = req.substr(sp + 1, req.find(' ', sp + 1) - sp - 1);
  }
  std::string type = "text/plain", body = "grafana stub\n";
  if (target == "/api/health") {
    type = "application/json";
    body = R"({"database":"ok","version":"stub"})";
  }
  std::string resp = "HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\nConnection: close\r\n\r\n" + body;
  size_t off = 0;
  while (off < resp.size()) {
    ssize_t w = ::write(fd, resp.data() + off, resp.size() - off);
    if (w <= 0) break;
    off += static_cast<size_t>(w);
  }
  ::close(fd);
}

int Usage() {
  std::fprintf(stderr, "usage: grafana server --config FILE --homepath DIR\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string config, home;
  if (argc < 2 || std::string(argv[1]) != "server") return Usage();
  for (int i = 2; i < argc; i++) {
    std::string a = argv[i];
    if ((a == "--config" || a == "--homepath") && i + 1 < argc) {
      (a == "--config" ? config : home) = argv[++i];
    } else if (a.starts_with("--config=")) {
      config = a.substr(9);
    } else if (a.starts_with("--homepath=")) {
      home = a.substr(11);
    } else {
      return Usage();
    }
  }
  if (config.empty() || home.empty()) return Usage();
  Ini ini;
  if (!ReadIni(config, ini)) {
    std::printf("Failed to start grafana. error: could not read config file %s\n", config.c_str());
    return 1;
  }
  std::string problem = CheckProvisioning(ini["paths.provisioning"]);
  if (!problem.empty()) {
    std::printf("Failed to start grafana. error: provisioning: %s\n", problem.c_str());
    return 1;
  }
  int port = 3000;
  if (auto it = ini.find("server.http_port"); it != ini.end()) port = std::atoi(it->second.c_str());

  struct sigaction sa {};
  sa.sa_handler = [](int) { ::_exit(0); };
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, 64) != 0) {
    std::printf("Failed to start grafana. error: listen tcp 0.0.0.0:%d: bind: %s\n", port,
                errno == EADDRINUSE ? "address already in use" : std::strerror(errno));
    return 1;
  }
  std::printf("HTTP Server Listen address=0.0.0.0:%d homepath=%s\n", port, home.c_str());
  std::fflush(stdout);
  for (;;) {
    int c = ::accept4(s, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    std::thread(Serve, c).detach();
  }
}
