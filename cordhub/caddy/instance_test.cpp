// The Caddyfile byte for byte, address refusal, and the reload command as a stand-in program
// sees it.
#include "cordhub/caddy/instance.h"
#include "tests/support/support.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

namespace cord::caddy {
namespace {

using namespace std::chrono_literals;

const char* kFixed =
    ":8080\n"
    "\n"
    "route /* {\n"
    "\treverse_proxy localhost:8081\n"
    "}\n"
    "route /prom* {\n"
    "\turi strip_prefix /prom\n"
    "\treverse_proxy localhost:8091\n"
    "}\n"
    "route /graf* {\n"
    "\turi strip_prefix /graf\n"
    "\treverse_proxy localhost:8092\n"
    "}\n"
    "\n"
    "log {\n"
    "\toutput file /var/log/quanfeld/caddy.log\n"
    "}\n"
    "\n";

class CaddyInstance : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_ + "/install");
    // "run" idles; "reload" records its arguments and exits with the status in reload.status.
    std::ofstream(dir_ + "/install/caddy")
        << "#!/bin/sh\nif [ \"$1\" = reload ]; then echo \"$@\" >> " << dir_ << "/reloads; exit $(cat " << dir_
        << "/reload.status 2>/dev/null || echo 0); fi\nwhile :; do sleep 0.05; done\n";
    ::chmod((dir_ + "/install/caddy").c_str(), 0755);
    opts_.restart_pause = 50ms;
    opts_.stop_grace = 2s;
  }
  Result<std::unique_ptr<Instance>> Make(std::vector<hub::ComputeHost> hosts = {}) {
    return Instance::New(dir_ + "/install", dir_ + "/caddy", "/var/log/quanfeld", 8081, 8080, 8091, 8092,
                         std::move(hosts), opts_);
  }

  test::TempDir tmp_;
  const std::string dir_ = tmp_.path;
  monitor::Options opts_;
};

TEST_F(CaddyInstance, FileWithFixedRoutesAndOneRoutePerHost) {
  auto inst = Make();
  ASSERT_TRUE(inst) << inst.error().Long();
  auto& c = **inst;
  EXPECT_EQ(c.ConfigPath(), dir_ + "/caddy/Caddyfile");
  EXPECT_EQ(test::ReadFile(c.ConfigPath()), kFixed);

  ASSERT_TRUE(c.AddTargetProxy({1, "10.0.0.5", 8090}));
  ASSERT_TRUE(c.AddTargetProxy({2, "::1", 9000}));
  ASSERT_TRUE(c.AddTargetProxy({3, "node-7.cell", std::nullopt}));
  std::string want = std::string(kFixed) +
                     "route /10.0.0.5-8090* {\n\turi strip_prefix /10.0.0.5-8090\n\treverse_proxy 10.0.0.5:8090\n}\n"
                     "route /--1-9000* {\n\turi strip_prefix /--1-9000\n\treverse_proxy [::1]:9000\n}\n"
                     "route /node-7.cell-8090* {\n\turi strip_prefix /node-7.cell-8090\n"
                     "\treverse_proxy node-7.cell:8090\n}\n";
  EXPECT_EQ(test::ReadFile(c.ConfigPath()), want);
  EXPECT_EQ(c.Caddyfile(), want);
  const std::string reload = "reload --config " + c.ConfigPath() + "\n";
  EXPECT_EQ(test::ReadFile(dir_ + "/reloads"), reload + reload + reload);

  // Every entry with that address and port goes, whatever its ID; an unknown host still reloads.
  ASSERT_TRUE(c.AddTargetProxy({9, "10.0.0.5", 8090}));
  ASSERT_TRUE(c.DeleteTargetProxy({0, "10.0.0.5", 8090}));
  ASSERT_TRUE(c.DeleteTargetProxy({0, "::1", 9000}));
  ASSERT_TRUE(c.DeleteTargetProxy({0, "10.9.9.9", 1}));
  EXPECT_EQ(test::ReadFile(c.ConfigPath()), std::string(kFixed) +
                                       "route /node-7.cell-8090* {\n\turi strip_prefix /node-7.cell-8090\n"
                                       "\treverse_proxy node-7.cell:8090\n}\n");
  EXPECT_EQ(test::ReadFile(dir_ + "/reloads").size(), 7 * reload.size());
  ASSERT_TRUE(c.Close());
}

TEST_F(CaddyInstance, HostsGivenAtStartKeepTheirOrder) {
  auto inst = Make({{10, "10.0.0.10", 8090}, {2, "10.0.0.2", 8090}});
  ASSERT_TRUE(inst);
  std::string f = test::ReadFile((*inst)->ConfigPath());
  EXPECT_LT(f.find("route /10.0.0.10-8090*"), f.find("route /10.0.0.2-8090*"));
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/reloads"));
  ASSERT_TRUE((*inst)->Close());
}

TEST_F(CaddyInstance, AddressesThatAreNotHostsAreRefusedFileUntouched) {
  auto inst = Make();
  ASSERT_TRUE(inst);
  auto& c = **inst;
  for (std::string bad : {"10.0.0.5\n}\nroute /x* {", "a}b", "evil{", "a b", "", "10.0.0.5:8090", "[::1]",
                          "host/path"}) {
    SCOPED_TRACE(bad);
    auto r = c.AddTargetProxy({1, bad, 8090});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Short().starts_with("Invalid host address")) << r.error().Short();
  }
  EXPECT_EQ(test::ReadFile(c.ConfigPath()), kFixed);
  EXPECT_EQ(c.Caddyfile(), kFixed);
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/reloads"));
  auto at_start = Make({{1, "x\ny", 8090}});
  EXPECT_FALSE(at_start);
  ASSERT_TRUE(c.Close());
}

TEST_F(CaddyInstance, ReloadAndSaveFailures) {
  auto inst = Make();
  ASSERT_TRUE(inst);
  auto& c = **inst;
  std::ofstream(dir_ + "/reload.status") << "1";
  auto r = c.AddTargetProxy({1, "10.0.0.5", 8090});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Short(), "Failed to execute command [" + dir_ + "/install/caddy reload --config " +
                                   c.ConfigPath() + "]: exit status 1");
  // The file holds the change all the same, for the next run of Caddy.
  EXPECT_NE(test::ReadFile(c.ConfigPath()).find("reverse_proxy 10.0.0.5:8090"), std::string::npos);

  std::filesystem::remove_all(dir_ + "/caddy");
  std::ofstream(dir_ + "/caddy") << "not a directory";
  auto s = c.DeleteTargetProxy({1, "10.0.0.5", 8090});
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Short().starts_with("Failed to create Caddy config directory " + dir_ + "/caddy: "))
      << s.error().Short();
  ASSERT_TRUE(c.Close());
}

TEST_F(CaddyInstance, SecuredCellKeepsItsSecretsOutOfTheCaddyfile) {
  test::TempDir pki;
  ASSERT_EQ(test::RunToEnd({test::SourceDir() + "/scripts/cell-pki.sh", pki.path}).status, 0);
  Security sec;
  sec.agents = {pki.path + "/ca.pem", pki.path + "/client.pem", pki.path + "/client.key", "cell", "pass word\"}"};
  sec.manager_tls = true;
  sec.login_user = "admin";
  sec.login_hash = "$2a$14$lCclKbq.4VheD8QZWALByeAET/i.yQvO3FhApi3/Six1KBqXQyi2q";
  sec.cert_file = pki.path + "/server.pem";
  sec.key_file = pki.path + "/server.key";
  auto inst = Instance::New(dir_ + "/install", dir_ + "/caddy", "/var/log/quanfeld", 8081, 8080, 8091, 8092,
                            {{1, "10.0.0.5", 8090}}, opts_, sec);
  ASSERT_TRUE(inst) << inst.error().Long();
  std::string file = test::ReadFile((*inst)->ConfigPath());
  const std::string tls = "\t\ttransport http {\n\t\t\ttls_trusted_ca_certs " + pki.path + "/ca.pem\n\t\t\ttls_client_auth " +
                          pki.path + "/client.pem " + pki.path + "/client.key\n\t\t}\n";
  EXPECT_EQ(file.substr(0, file.find("route /prom*")),
            ":8080\n\ntls " + pki.path + "/server.pem " + pki.path + "/server.key\nbasicauth /* {\n\tadmin " +
                sec.login_hash + "\n}\nroute /* {\n\treverse_proxy https://localhost:8081 {\n" + tls + "\t}\n}\n");
  EXPECT_NE(file.find("route /10.0.0.5-8090* {\n\turi strip_prefix /10.0.0.5-8090\n\treverse_proxy https://10.0.0.5:8090 {\n" +
                      tls + "\t\timport " + dir_ + "/caddy/agent_login\n\t}\n}\n"),
            std::string::npos)
      << file;
  EXPECT_EQ(file.find("pass word"), std::string::npos);
  // Grafana learns who the login let in from the entry point alone, and never sees the login.
  EXPECT_NE(file.find("route /graf* {\n\turi strip_prefix /graf\n\treverse_proxy localhost:8092 {\n"
                      "\t\theader_up -Authorization\n\t\theader_up X-WEBAUTH-USER {http.auth.user.id}\n\t}\n}\n"),
            std::string::npos)
      << file;
  // The agents' login sits in a file of its own that only its owner reads; Caddy takes the
  // header line as it stands, quotes and all.
  struct stat st {};
  ASSERT_EQ(::stat((dir_ + "/caddy/agent_login").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(test::ReadFile(dir_ + "/caddy/agent_login"), "header_up Authorization \"Basic Y2VsbDpwYXNzIHdvcmQifQ==\"\n");
  // Real Caddy reads the file as written.
  auto adapted = test::RunToEnd({"/usr/bin/caddy", "adapt", "--config", (*inst)->ConfigPath()});
  EXPECT_EQ(adapted.status, 0) << adapted.err;
  ASSERT_TRUE((*inst)->Close());

  // Settings that cannot work are refused before anything is written.
  for (auto [edit, says] : std::vector<std::pair<std::function<void(Security&)>, std::string>>{
           {[](Security& s) { s.agents.Password.clear(); }, "a user name without a password"},
           {[](Security& s) { s.agents.CAFile = s.agents.CertFile = s.agents.KeyFile = ""; },
            "the entry point needs the authority"},
           {[](Security& s) { s.login_hash = "secret"; }, "not a bcrypt hash"},
           {[](Security& s) { s.login_user = "a b"; }, "the entry point user may hold"},
           {[](Security& s) { s.key_file.clear(); }, "needs both a certificate and its key"},
           {[](Security& s) { s.agents.CAFile = "/x\n}"; }, "blanks, quotes or control characters"},
       }) {
    Security bad = sec;
    edit(bad);
    auto r = Instance::New(dir_ + "/install", dir_ + "/other", "/var/log/quanfeld", 8081, 8080, 8091, 8092, {}, opts_, bad);
    ASSERT_FALSE(r) << says;
    EXPECT_NE(r.error().Short().find(says), std::string::npos) << r.error().Short();
    EXPECT_EQ(r.error().Short().find("secret"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/other"));
  }
}

// The Caddyfile holds a hash only when the entry point asks for a login: owner-only then, also
// over an older file that anyone could read, and after every rewrite.
TEST_F(CaddyInstance, FileWithTheLoginHashIsOwnerOnly) {
  Security tls;
  tls.cert_file = "/etc/cell/server.pem";
  tls.key_file = "/etc/cell/server.key";
  Security login = tls;
  login.login_user = "admin";
  login.login_hash = "$2a$14$lCclKbq.4VheD8QZWALByeAET/i.yQvO3FhApi3/Six1KBqXQyi2q";
  struct Case {
    const char* name;
    Security sec;
    mode_t want;
  } cases[] = {{"plain", {}, 0644}, {"TLS without a login", tls, 0644}, {"login", login, 0600}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string data = dir_ + "/" + c.name;
    std::filesystem::create_directories(data);
    std::ofstream(data + "/Caddyfile") << "older\n";
    ::chmod((data + "/Caddyfile").c_str(), 0644);
    auto inst = Instance::New(dir_ + "/install", data, "/var/log/quanfeld", 8081, 8080, 8091, 8092, {}, opts_, c.sec);
    ASSERT_TRUE(inst) << inst.error().Long();
    auto mode = [&] {
      struct stat st {};
      ::stat((data + "/Caddyfile").c_str(), &st);
      return st.st_mode & 0777;
    };
    EXPECT_EQ(mode(), c.want);
    EXPECT_EQ(test::ReadFile(data + "/Caddyfile").find(login.login_hash) != std::string::npos, c.want == 0600);
    ASSERT_TRUE((*inst)->AddTargetProxy({1, "10.0.0.5", 8090}));
    EXPECT_EQ(mode(), c.want);
    ASSERT_TRUE((*inst)->Close());
  }
}

}  // namespace
}  // namespace cord::caddy
