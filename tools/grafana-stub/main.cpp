// A stand-in for the dashboard server where the real one is not installed: the same command
// line, the same settings and provisioning files (refused when missing or malformed), a health
// endpoint, the real server's port-conflict line, and its ways in: the listening address
// (server.http_addr), a basic login of the administrator (tried first, so a wrong one is refused
// whatever else the request carries), a user named by an authenticating proxy (auth.proxy) and
// anonymous viewing (auth.anonymous). /api/user names the user a request was let in as.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>

namespace {

using Ini = std::map<std::string, std::string>;  // "section.key" -> value

// Fails only when the file cannot be opened. Lines that are neither a section nor an assignment
// are skipped, and a repeated key keeps its last value.
bool ReadIni(const std::string& path, Ini& out) {
  std::ifstream in(path);
  if (!in) return false;
  std::string line, section;
  auto trim = [](std::string s) {
    // On a blank string the first erase removes everything and the second gets npos + 1, which is
    // 0, so the result is empty. Stripping \r lets files with CRLF line ends work.
    s.erase(0, s.find_first_not_of(" \t"));
    s.erase(s.find_last_not_of(" \t\r") + 1);
    return s;
  };
  while (std::getline(in, line)) {
    line = trim(line);
    // Comment marks count only at the start of a line; after a value they stay part of it.
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line[0] == '[' && line.back() == ']') {
      section = line.substr(1, line.size() - 2);
      continue;
    }
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    // Splits at the first '=', so a value may contain more of them. "enabled = true" under
    // [auth.proxy] is stored as "auth.proxy.enabled".
    out[section + "." + trim(line.substr(0, eq))] = trim(line.substr(eq + 1));
  }
  return true;
}

// An empty result means the file is usable.
std::string CheckProvisioning(const std::string& dir) {
  // LoadFile throws for a missing or malformed file, and the handler below turns that into the
  // returned message.
  try {
    YAML::Node ds = YAML::LoadFile(dir + "/datasources/prometheus.yml");
    // A missing key and a value that is no list both fail here, while an empty list passes.
    if (!ds["datasources"].IsSequence()) return "datasources/prometheus.yml: no datasources list";
    for (const auto& d : ds["datasources"]) {
      if (!d["name"] || !d["type"] || !d["url"]) return "datasources/prometheus.yml: a datasource lacks name, type or url";
    }
    YAML::Node db = YAML::LoadFile(dir + "/dashboards/dashboards.yml");
    if (!db["apiVersion"]) return "dashboards/dashboards.yml: no apiVersion";
    if (!db["providers"].IsSequence()) return "dashboards/dashboards.yml: no providers list";
    for (const auto& p : db["providers"]) {
      // Only the presence of the path is checked, not whether it exists on disk.
      if (!p["options"] || !p["options"]["path"]) return "dashboards/dashboards.yml: a provider lacks options.path";
    }
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// Who may come in, from the settings file.
struct Access {
  bool anonymous = false;  // the real server's default
  bool basic = true;
  std::string admin_user = "admin", admin_password = "admin";
  std::string proxy_header;  // lower case; empty: auth.proxy off
};
// Filled in by main before the first connection thread starts and only read afterwards, so it
// needs no lock.
Access g_access;

// The cast matters because tolower is undefined for negative char values other than EOF.
std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Collects 6 bits per character and emits a byte once 8 are pending. "YWI=" gives 'a' after the
// second character and 'b' after the third, then stops at the padding. A character outside the
// alphabet rejects the whole input.
std::optional<std::string> Base64Decode(const std::string& in) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  int bits = 0, acc = 0;
  for (char c : in) {
    if (c == '=') break;
    int v = val(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      // The mask cuts off bits of earlier bytes, which acc still holds above the current one.
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
}

std::string JsonString(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// The user a request comes in as ("" for anonymous viewing), or nothing when it is refused.
std::optional<std::string> SignIn(const std::map<std::string, std::string>& headers) {
  // With basic login off, or with another scheme in the header, the request goes on to the proxy
  // and anonymous checks.
  if (auto it = headers.find("authorization"); g_access.basic && it != headers.end()) {
    const std::string& v = it->second;
    if (Lower(v.substr(0, 6)) == "basic ") {
      auto pair = Base64Decode(v.substr(6));
      if (!pair) return std::nullopt;
      // Compares the joined pair without splitting it, so a password may contain a colon.
      if (*pair != g_access.admin_user + ":" + g_access.admin_password) return std::nullopt;
      return g_access.admin_user;
    }
  }
  // An empty header value counts as absent and falls through to anonymous viewing.
  if (!g_access.proxy_header.empty()) {
    if (auto it = headers.find(g_access.proxy_header); it != headers.end() && !it->second.empty()) return it->second;
  }
  if (g_access.anonymous) return "";
  return std::nullopt;
}

// Handles one request on its own thread and owns fd, which it closes at the end.
void Serve(int fd) {
  std::string req;
  char buf[4096];
  // Stops at the blank line after the headers or once 64 KiB have arrived. If the peer closes
  // early, whatever came in is still parsed and answered.
  while (req.find("\r\n\r\n") == std::string::npos && req.size() < 65536) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    req.append(buf, static_cast<size_t>(n));
  }
  std::string target;
  if (auto sp = req.find(' '); sp != std::string::npos) {
    // For "GET /api/user HTTP/1.1" the spaces are at 3 and 13, giving 9 characters from position
    // 4. Without a second space the count wraps to a huge number and substr takes the rest. A
    // query string stays in the target, so it defeats the exact matches below.
    target = req.substr(sp + 1, req.find(' ', sp + 1) - sp - 1);
  }
  std::map<std::string, std::string> headers;  // names in lower case; the first of each name
  // Starts at the end of the request line, so that line is not taken for a header. pos is the line
  // break before the next header, and an empty line ends the loop.
  for (size_t pos = req.find("\r\n"); pos != std::string::npos;) {
    size_t start = pos + 2, end = req.find("\r\n", start);
    if (end == std::string::npos || end == start) break;
    std::string line = req.substr(start, end - start);
    if (auto colon = line.find(':'); colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(" \t"));
      value.erase(value.find_last_not_of(" \t") + 1);
      headers.emplace(Lower(line.substr(0, colon)), value);
    }
    pos = end;
  }
  std::string status = "200 OK", type = "text/plain", body = "grafana stub\n";
  // Has to be tested before SignIn, which would otherwise answer 401. Targets not named in this
  // chain get the plain 200 body once signed in.
  if (target == "/api/health") {
    // Open to everyone, as in the real server.
    type = "application/json";
    body = R"({"database":"ok","version":"stub"})";
  } else if (auto user = SignIn(headers); !user) {
    status = "401 Unauthorized";
    type = "application/json";
    body = R"({"message":"Unauthorized"})";
  } else if (target == "/api/user") {
    type = "application/json";
    body = "{\"login\":" + JsonString(*user) + "}";
  }
  std::string resp = "HTTP/1.1 " + status + "\r\nContent-Type: " + type + "\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  size_t off = 0;
  // write may accept only part of the response, so the rest is sent from off; an error or a closed
  // peer ends the attempt.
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
  // Both options are required, although the home path is only shown in the startup line.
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
  const std::string http_addr = ini["server.http_addr"];
  // Looking up a missing key with [] yields an empty string, so anonymous viewing needs an exact
  // "true" and basic login stays on unless the value is exactly "false".
  g_access.anonymous = ini["auth.anonymous.enabled"] == "true";
  g_access.basic = ini["auth.basic.enabled"] != "false";
  // Uses find so that an absent setting keeps the default from Access; one that is present but
  // empty replaces it.
  if (auto it = ini.find("security.admin_user"); it != ini.end()) g_access.admin_user = it->second;
  if (auto it = ini.find("security.admin_password"); it != ini.end()) g_access.admin_password = it->second;
  if (ini["auth.proxy.enabled"] == "true") {
    auto it = ini.find("auth.proxy.header_name");
    // Lower case because Serve stores header names that way; otherwise the lookup in SignIn would
    // miss.
    g_access.proxy_header = Lower(it != ini.end() && !it->second.empty() ? it->second : "X-WEBAUTH-USER");
  }

  struct sigaction sa {};
  // _exit may be called from a signal handler and ends the process at once, without waiting for
  // open connections. SIGPIPE is ignored below so that writing to a closed peer returns an error
  // in Serve instead of killing the server.
  sa.sa_handler = [](int) { ::_exit(0); };
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  // An empty address is every address, as in the real server.
  sockaddr_storage addr{};
  socklen_t addr_len = 0;
  std::string shown;
  bool parsed = true;
  // A colon marks an IPv6 address. inet_pton takes numeric addresses only, so a host name such as
  // "localhost" is reported as invalid.
  if (http_addr.find(':') == std::string::npos) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    v4->sin_addr.s_addr = htonl(INADDR_ANY);
    if (!http_addr.empty()) parsed = ::inet_pton(AF_INET, http_addr.c_str(), &v4->sin_addr) == 1;
    addr_len = sizeof *v4;
    shown = (http_addr.empty() ? "0.0.0.0" : http_addr) + ":" + std::to_string(port);
  } else {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    parsed = ::inet_pton(AF_INET6, http_addr.c_str(), &v6->sin6_addr) == 1;
    addr_len = sizeof *v6;
    // The brackets separate the address from the port: "::1" with 3000 shows as [::1]:3000.
    shown = "[" + http_addr + "]:" + std::to_string(port);
  }
  if (!parsed) {
    std::printf("Failed to start grafana. error: invalid http_addr %s\n", http_addr.c_str());
    return 1;
  }
  int s = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // listen runs only if bind succeeded, so errno belongs to the call that failed.
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), addr_len) != 0 || ::listen(s, 64) != 0) {
    std::printf("Failed to start grafana. error: listen tcp %s: bind: %s\n", shown.c_str(),
                errno == EADDRINUSE ? "address already in use" : std::strerror(errno));
    return 1;
  }
  std::printf("HTTP Server Listen address=%s homepath=%s\n", shown.c_str(), home.c_str());
  // stdout is usually block-buffered when it is a pipe or file; without the flush, a program
  // waiting for this line might not see it. By now the socket accepts connections.
  std::fflush(stdout);
  for (;;) {
    int c = ::accept4(s, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    // One detached thread per connection keeps a slow client from holding up the accept loop.
    std::thread(Serve, c).detach();
  }
}
