// The three files as written (and the settings file kept private), then the stand-in server
// run by the instance from an installation directory.
#include "cordhub/grafana/instance.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "lib/log/log.h"
#include "tests/support/support.h"

namespace cord::grafana {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kStub = CORD_BINARY_DIR "/tools/grafana-stub/bin/grafana";

mode_t Mode(const std::string& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

class GrafanaInstance : public ::testing::Test {
 protected:
  void SetUp() override {
    install_ = tmp_.path + "/opt/grafana";
    fs::create_directories(install_ + "/bin");
    fs::create_symlink(kStub, install_ + "/bin/grafana");
    opts_.restart_pause = 100ms;
    opts_.stop_grace = 2s;
    opts_.signal_self = [this]() -> Result<void> {
      self_signals_++;
      return {};
    };
  }
  Result<std::unique_ptr<Instance>> Make(uint32_t port, const std::string& password = kDefaultAdminPassword,
                                         const std::string& install = "") {
    return Instance::New(install.empty() ? install_ : install, tmp_.path + "/lib/grafana", tmp_.path + "/log", port,
                         8091, 8080, password, opts_);
  }

  test::TempDir tmp_;
  std::string install_;
  monitor::Options opts_;
  std::atomic<int> self_signals_{0};
};

TEST_F(GrafanaInstance, FilesAndHealthThroughTheStandIn) {
  const int port = test::FreePort();
  const std::string conf = tmp_.path + "/lib/grafana/conf";
  fs::create_directories(conf);
  std::ofstream(conf + "/main.ini") << "old";
  ::chmod((conf + "/main.ini").c_str(), 0644);

  auto inst = Make(static_cast<uint32_t>(port), "s3cret");
  ASSERT_TRUE(inst) << inst.error().Long();
  EXPECT_EQ((*inst)->ConfigPath(), conf + "/main.ini");
  EXPECT_EQ((*inst)->GetPort(), static_cast<uint32_t>(port));
  EXPECT_EQ(Mode(conf + "/main.ini"), 0600u);
  EXPECT_EQ(test::ReadFile(conf + "/main.ini"),
            "[paths]\ndata = " + tmp_.path + "/lib/grafana/data\nlogs = " + tmp_.path + "/log\nprovisioning = " + conf +
                "/provisioning\n\n[server]\nhttp_port = " + std::to_string(port) +
                "\nroot_url = http://localhost:8080/graf\n\n[auth.anonymous]\nenabled = true\n\n"
                "[security]\nallow_embedding = true\nadmin_user = admin\nadmin_password = s3cret\n");
  const std::string ds = conf + "/provisioning/datasources/prometheus.yml";
  const std::string db = conf + "/provisioning/dashboards/dashboards.yml";
  EXPECT_EQ(Mode(ds), 0644u);
  YAML::Node d = YAML::LoadFile(ds)["datasources"];
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0]["name"].as<std::string>(), "Prometheus");
  EXPECT_EQ(d[0]["type"].as<std::string>(), "prometheus");
  EXPECT_EQ(d[0]["url"].as<std::string>(), "http://localhost:8091");
  YAML::Node b = YAML::LoadFile(db);
  EXPECT_EQ(b["apiVersion"].as<int>(), 1);
  ASSERT_EQ(b["providers"].size(), 1u);
  EXPECT_EQ(b["providers"][0]["name"].as<std::string>(), "Quanfeld Cordane");
  EXPECT_EQ(b["providers"][0]["options"]["path"].as<std::string>(), tmp_.path + "/opt/frontend/dashboards");

  auto health = [&] { return test::Http(port, "GET", "/api/health"); };
  for (int i = 0; i < 100 && health().status != 200; i++) std::this_thread::sleep_for(50ms);
  auto h = health();
  EXPECT_EQ(h.status, 200);
  EXPECT_NE(h.body.find("\"database\":\"ok\""), std::string::npos) << h.body;
  auto pid = (*inst)->Signal(0);
  EXPECT_TRUE(pid);

  // Written again with the same content when nothing changed.
  const std::string before = test::ReadFile(conf + "/main.ini") + test::ReadFile(ds) + test::ReadFile(db);
  ASSERT_TRUE((*inst)->SaveConfig());
  EXPECT_EQ(test::ReadFile(conf + "/main.ini") + test::ReadFile(ds) + test::ReadFile(db), before);
  ASSERT_TRUE((*inst)->Close());
  EXPECT_EQ(health().status, 0);
  EXPECT_EQ(self_signals_, 0);
}

// Each kind of cell: the settings as written, then the stand-in reading them (the addresses it
// answers on, whom it lets in).
TEST_F(GrafanaInstance, SecuredCellKeepsGrafanaToLoopbackAndLogins) {
  struct Cell {
    const char* name;
    Access access;
    std::string server, auth;  // the [server] lines before http_port, the auth sections
  } cells[] = {
      {"plain", {}, "", "[auth.anonymous]\nenabled = true\n\n"},
      {"secured", {true, false}, "http_addr = 127.0.0.1\n", "[auth.anonymous]\nenabled = false\n\n"},
      {"behind the entry point's login", {true, true}, "http_addr = 127.0.0.1\n",
       "[auth.anonymous]\nenabled = false\n\n[auth.proxy]\nenabled = true\nheader_name = X-WEBAUTH-USER\n"
       "header_property = username\nauto_sign_up = true\n\n"},
  };
  const std::string admin = "Basic YWRtaW46czNjcmV0";  // admin:s3cret
  struct Req {
    std::string path;
    std::map<std::string, std::string> headers;
    int want[3];             // per cell, in the order above
    const char* user[3];     // the login /api/user names when let in
  } reqs[] = {
      {"/api/health", {}, {200, 200, 200}, {}},
      {"/d/cord-cell", {}, {200, 401, 401}, {}},
      {"/api/user", {}, {200, 401, 401}, {"", "", ""}},
      {"/api/user", {{"X-WEBAUTH-USER", "cell"}}, {200, 401, 200}, {"", "", "cell"}},
      {"/api/user", {{"x-webauth-user", ""}}, {200, 401, 401}, {"", "", ""}},
      {"/api/user", {{"Authorization", admin}}, {200, 200, 200}, {"admin", "admin", "admin"}},
      // A login that fails is refused even beside a header that would have let the request in.
      {"/api/user", {{"Authorization", "Basic YWRtaW46d3Jvbmc="}, {"X-WEBAUTH-USER", "admin"}}, {401, 401, 401}, {}},
      {"/api/user", {{"Authorization", "Basic YWRtaW46cXVhbmZlbGQtaG9pc3Q="}}, {401, 401, 401}, {}},
  };
  for (size_t i = 0; i < std::size(cells); i++) {
    const Cell& cell = cells[i];
    SCOPED_TRACE(cell.name);
    const int port = test::FreePort();
    const std::string data = tmp_.path + "/lib/" + std::to_string(i);
    auto inst = Instance::New(install_, data, tmp_.path + "/log", static_cast<uint32_t>(port), 8091, 8080, "s3cret",
                              opts_, cell.access);
    ASSERT_TRUE(inst) << inst.error().Long();
    EXPECT_EQ(Mode((*inst)->ConfigPath()), 0600u);
    EXPECT_EQ(test::ReadFile((*inst)->ConfigPath()),
              "[paths]\ndata = " + data + "/data\nlogs = " + tmp_.path + "/log\nprovisioning = " + data +
                  "/conf/provisioning\n\n[server]\n" + cell.server + "http_port = " + std::to_string(port) +
                  "\nroot_url = http://localhost:8080/graf\n\n" + cell.auth +
                  "[security]\nallow_embedding = true\nadmin_user = admin\nadmin_password = s3cret\n");
    for (int n = 0; n < 100 && test::Http(port, "GET", "/api/health").status != 200; n++) std::this_thread::sleep_for(50ms);
    ASSERT_EQ(test::Http(port, "GET", "/api/health").status, 200);
    // 127.0.0.2 is a local address that is not the one a secured Grafana listens on.
    EXPECT_EQ(test::HttpAt("127.0.0.2", port, "GET", "/api/health").status, cell.access.secured ? 0 : 200);
    for (const auto& r : reqs) {
      SCOPED_TRACE(r.path + " " + ::testing::PrintToString(r.headers));
      auto got = test::Http(port, "GET", r.path, "", r.headers);
      EXPECT_EQ(got.status, r.want[i]) << got.body;
      if (got.status == 200 && r.path == "/api/user") {
        EXPECT_EQ(got.body, std::string("{\"login\":\"") + r.user[i] + "\"}");
      }
    }
    ASSERT_TRUE((*inst)->Close());
  }
}

TEST_F(GrafanaInstance, GeneratedAdminPasswordIsPrivateAndKept) {
  const std::string path = tmp_.path + "/lib/grafana/admin-password";
  auto first = KeptAdminPassword(path);
  ASSERT_TRUE(first) << first.error().Long();
  EXPECT_TRUE(first->made);
  EXPECT_EQ(first->password.size(), 32u);
  EXPECT_TRUE(std::all_of(first->password.begin(), first->password.end(), [](unsigned char c) { return std::isalnum(c); }))
      << first->password;
  EXPECT_EQ(test::ReadFile(path), first->password + "\n");
  EXPECT_EQ(Mode(path), 0600u);

  // Kept from start to start, and made owner-only again when someone widened it.
  ::chmod(path.c_str(), 0644);
  auto again = KeptAdminPassword(path);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->made);
  EXPECT_EQ(again->password, first->password);
  EXPECT_EQ(Mode(path), 0600u);

  auto other = KeptAdminPassword(tmp_.path + "/other/admin-password");
  ASSERT_TRUE(other);
  EXPECT_NE(other->password, first->password);

  // An emptied file gets a new password; one that cannot be read stops the start.
  std::ofstream(path, std::ios::trunc) << "\n";
  auto refilled = KeptAdminPassword(path);
  ASSERT_TRUE(refilled);
  EXPECT_TRUE(refilled->made);
  EXPECT_EQ(refilled->password.size(), 32u);
  EXPECT_NE(refilled->password, first->password);
  fs::create_directories(tmp_.path + "/dir/admin-password");
  auto unreadable = KeptAdminPassword(tmp_.path + "/dir/admin-password");
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().Short().starts_with("Failed to read the Grafana administrator password file " +
                                                     tmp_.path + "/dir/admin-password: "))
      << unreadable.error().Short();
}

TEST_F(GrafanaInstance, RelativeInstallDirGivesAnAbsoluteDashboardsPath) {
  const std::string cwd = fs::current_path();
  fs::current_path(tmp_.path + "/opt");
  auto inst = Make(static_cast<uint32_t>(test::FreePort()), kDefaultAdminPassword, "grafana");
  fs::current_path(cwd);
  ASSERT_TRUE(inst);
  YAML::Node b = YAML::LoadFile(tmp_.path + "/lib/grafana/conf/provisioning/dashboards/dashboards.yml");
  EXPECT_EQ(b["providers"][0]["options"]["path"].as<std::string>(), tmp_.path + "/opt/frontend/dashboards");
  EXPECT_NE(test::ReadFile((*inst)->ConfigPath()).find("admin_password = quanfeld-hoist\n"), std::string::npos);
  ASSERT_TRUE((*inst)->Close());
}

TEST_F(GrafanaInstance, TakenPortStopsTheManager) {
  const int port = test::FreePort();
  // Hold the port with a first instance, then start a second on it.
  auto first = Make(static_cast<uint32_t>(port));
  ASSERT_TRUE(first);
  for (int i = 0; i < 100 && test::Http(port, "GET", "/api/health").status != 200; i++) std::this_thread::sleep_for(50ms);
  auto second = Instance::New(install_, tmp_.path + "/lib/grafana2", tmp_.path + "/log", static_cast<uint32_t>(port),
                              8091, 8080, "x", opts_);
  ASSERT_TRUE(second);
  for (int i = 0; i < 200 && self_signals_ == 0; i++) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(self_signals_, 1);
  auto res = (*second)->Close();
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Short().starts_with(install_ + "/bin/grafana port is in use. ")) << res.error().Short();
  ASSERT_TRUE((*first)->Close());
}

TEST_F(GrafanaInstance, StandInRefusesMissingOrMalformedProvisioning) {
  auto inst = Make(static_cast<uint32_t>(test::FreePort()));
  ASSERT_TRUE(inst);
  ASSERT_TRUE((*inst)->Close());
  const std::string prov = tmp_.path + "/lib/grafana/conf/provisioning";
  const std::string cfg = (*inst)->ConfigPath();
  struct Case {
    std::string file, text;
  } cases[] = {
      {"datasources/prometheus.yml", ""},
      {"datasources/prometheus.yml", "datasources: {name: x}\n"},
      {"dashboards/dashboards.yml", "apiVersion: 1\nproviders:\n  - name: x\n"},
      {"dashboards/dashboards.yml", "providers: [{name: x, options: {path: /x}}]\n"},
      {"dashboards/dashboards.yml", "apiVersion: [1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file + ": " + c.text);
    const std::string path = prov + "/" + c.file;
    const std::string good = test::ReadFile(path);
    std::ofstream(path) << c.text;
    auto ran = test::RunToEnd({kStub, "server", "--config", cfg, "--homepath", install_});
    EXPECT_EQ(ran.status, 1);
    EXPECT_NE(ran.out.find("Failed to start grafana"), std::string::npos) << ran.out << ran.err;
    std::ofstream(path) << good;
  }
  fs::remove(prov + "/dashboards/dashboards.yml");
  EXPECT_EQ(test::RunToEnd({kStub, "server", "--config", cfg, "--homepath", install_}).status, 1);
}

TEST_F(GrafanaInstance, UnwritableDirectoriesAndThePasswordNeverLogged) {
  std::ofstream(tmp_.path + "/lib") << "a file";
  int fd = ::open((tmp_.path + "/manager.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  log::ToFile(fd);
  auto inst = Make(static_cast<uint32_t>(test::FreePort()), "hunter2-secret");
  log::Flush();
  log::ToStderr();
  ::close(fd);
  ASSERT_FALSE(inst);
  EXPECT_TRUE(inst.error().Short().starts_with("Failed to create Grafana datasources directory " + tmp_.path +
                                              "/lib/grafana/conf/provisioning: "))
      << inst.error().Short();
  EXPECT_EQ(inst.error().Long().find("hunter2-secret"), std::string::npos);
  EXPECT_EQ(test::ReadFile(tmp_.path + "/manager.log").find("hunter2-secret"), std::string::npos);
}

}  // namespace
}  // namespace cord::grafana
