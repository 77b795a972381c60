// The agent with a web configuration file: TLS, client certificates and logins, checked with
// curl as an operator would, and start failures for files that cannot be used.
#include <gtest/gtest.h>

#include <memory>
#include <regex>

#include "tests/support/support.h"

namespace cord::test {
namespace {

// The call runs while the program's globals are initialised, so its effect is in place before the
// tests start a process. Nothing reads the constant, hence maybe_unused.
[[maybe_unused]] const bool kInNamespace = InCellNamespace();

std::string Agent() { return BinDir() + "/cordhost"; }

// The two key directories are shared by the whole suite, while each test has its own directory,
// port and agent. A test calls Start first: until then port_ is 0 and Curl has nothing to talk to.
class SecureAgent : public ::testing::Test {
 protected:
  // Both directories are allocated before the first ASSERT, which returns from this function on
  // failure, so TearDownTestSuite has valid pointers to delete even when a script fails.
  static void SetUpTestSuite() {
    pki_ = new TempDir();
    other_ = new TempDir();
    // Two authorities: the cell's, and one whose client certificate the agent must refuse.
    ASSERT_EQ(RunToEnd({SourceDir() + "/scripts/cell-pki.sh", pki_->path}).status, 0);
    ASSERT_EQ(RunToEnd({SourceDir() + "/scripts/cell-pki.sh", other_->path}).status, 0);
  }
  static void TearDownTestSuite() {
    delete pki_;
    delete other_;
  }

  // Starts the agent with the web configuration text; false when it did not come up.
  bool Start(const std::string& web) {
    // The port is stored in the fixture because fmt builds the URLs from it later.
    port_ = FreePort();
    std::string cfg = t_.Write("web.yml", web);
    // No test writes none.yml, so the settings come from the command line and the web file alone.
    // The log directory is the one the login test reads back.
    agent_ = std::make_unique<Process>(
        std::vector<std::string>{Agent(), "-c", t_.path + "/none.yml", "-l", t_.path + "/log", "-p",
                                 std::to_string(port_), "--web.config.file", cfg});
    return agent_->WaitPort(port_);
  }

  // curl's status line answer: "HTTP-CODE" or "" when the connection failed, with the body.
  Ran Curl(std::vector<std::string> args, const std::string& path = "/v1/ping", bool tls = true) {
    // -sS hides the progress meter but keeps error messages. -w adds a newline and the status code
    // after the body, which Code relies on; curl writes 000 there when no HTTP answer arrived.
    std::vector<std::string> argv = {"/usr/bin/curl", "-sS", "--max-time", "30", "-w", "\n%{http_code}"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(fmt(tls) + path);
    return RunToEnd(argv);
  }
  std::string fmt(bool tls) const {
    return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
  }
  // Takes what follows the last newline, so a body that has newlines of its own does no harm:
  // "Unauthorized\n\n401" gives "401", and a failed connection's "\n000" gives "000".
  static std::string Code(const Ran& r) { return r.out.substr(r.out.rfind('\n') + 1); }

  static TempDir* pki_;
  static TempDir* other_;
  TempDir t_;
  int port_ = 0;
  std::unique_ptr<Process> agent_;
};
// Static members that are not inline need this one definition outside the class; they stay null
// until SetUpTestSuite runs.
TempDir* SecureAgent::pki_ = nullptr;
TempDir* SecureAgent::other_ = nullptr;

TEST_F(SecureAgent, TlsAndLoginGuardEveryPath) {
  // The log is searched for the start of this password at the end of the test, so the two must
  // change together. The web file holds only the bcrypt hash.
  const std::string password = "s3cret-Pass word";
  ASSERT_TRUE(Start("tls_server_config:\n  cert_file: " + pki_->path + "/server.pem\n  key_file: " + pki_->path +
                    "/server.key\nbasic_auth_users:\n  cell: " + BcryptHash(password) + "\n"))
      << agent_->Out();
  const std::string ca = pki_->path + "/ca.pem";

  // Plain HTTP is refused with a word on why.
  auto plain = Curl({}, "/v1/ping", false);
  // The same port answers in clear text with a 400 instead of just dropping the connection, so the
  // caller can read the reason.
  EXPECT_EQ(Code(plain), "400") << plain.out << plain.err;
  EXPECT_NE(plain.out.find("Client sent an HTTP request to an HTTPS server."), std::string::npos);
  // A certificate from elsewhere is not trusted by the client either.
  EXPECT_EQ(Code(Curl({"--cacert", other_->path + "/ca.pem"})), "000");

  struct Case {
    std::string login;
    std::string path;
    std::string code;
  };
  // A missing login, a wrong password and an unknown user with the right password must all give
  // 401. /index.html gives 401 without a login and 301 with one, so the login is checked before
  // the redirect; curl does not follow redirects unless told to, so the 301 itself is seen.
  for (const Case& c : std::vector<Case>{
           {"", "/v1/ping", "401"},
           {"cell:wrong", "/v1/ping", "401"},
           {"nobody:" + password, "/v1/ping", "401"},
           {"", "/docs", "401"},
           {"", "/index.html", "401"},
           {"", "/v1/core/processes", "401"},
           {"cell:" + password, "/v1/ping", "204"},
           {"cell:" + password, "/docs", "200"},
           {"cell:" + password, "/index.html", "301"},
       }) {
    // -D sends the response headers to standard error, which keeps r.out down to the body and the
    // code, and lets the header check below read r.err.
    std::vector<std::string> args = {"--cacert", ca, "-D", "/dev/stderr"};
    // An empty login leaves out -u altogether, so the request carries no Authorization header
    // rather than an empty one.
    if (!c.login.empty()) args.insert(args.end(), {"-u", c.login});
    auto r = Curl(args, c.path);
    EXPECT_EQ(Code(r), c.code) << c.login << " " << c.path << "\n" << r.out << r.err;
    if (Code(r) == "000") std::cerr << "agent log:\n" << ReadFile(t_.path + "/log/cordhost.log") << agent_->Out();
    if (c.code == "401") {
      // One answer for every wrong login: nothing tells which part was wrong.
      EXPECT_EQ(r.out, "Unauthorized\n\n401") << c.login;
      // The line breaks on both sides make this match the whole header line, so a Basic challenge
      // with a realm or other parameters would fail. Case is ignored because header names may come
      // in either case.
      EXPECT_TRUE(std::regex_search(r.err, std::regex("\r\nWWW-Authenticate: Basic\r\n", std::regex::icase))) << r.err;
    }
  }

  // The agent is stopped before its log is read, so that nothing more can be added to it; exit
  // status 0 also shows that SIGTERM is an orderly stop.
  agent_->Signal(SIGTERM);
  EXPECT_EQ(agent_->Wait(), 0);
  std::string log = ReadFile(t_.path + "/log/cordhost.log");
  EXPECT_NE(log.find("\"GET https://127.0.0.1:" + std::to_string(port_) + "/v1/ping HTTP/1.1\""), std::string::npos)
      << log;
  // Only the first part of the password is searched for, which still finds it if the blank after
  // "Pass" was escaped on the way to the log.
  EXPECT_EQ(log.find("s3cret"), std::string::npos) << log;
}

TEST_F(SecureAgent, ClientCertificatesFromTheCellOnly) {
  // No basic_auth_users here: the client certificate alone decides, and the good request needs no
  // login to get its 204.
  ASSERT_TRUE(Start("tls_server_config:\n  cert_file: " + pki_->path + "/server.pem\n  key_file: " + pki_->path +
                    "/server.key\n  client_auth_type: RequireAndVerifyClientCert\n  client_ca_file: " + pki_->path +
                    "/ca.pem\n  min_version: TLS13\n"))
      << agent_->Out();
  const std::string ca = pki_->path + "/ca.pem";
  EXPECT_EQ(Code(Curl({"--cacert", ca})), "000");
  // This certificate comes with its matching key, so the authority that signed it is the only
  // thing wrong with it.
  EXPECT_EQ(Code(Curl({"--cacert", ca, "--cert", other_->path + "/client.pem", "--key", other_->path + "/client.key"})), "000");
  EXPECT_EQ(Code(Curl({"--cacert", ca, "--cert", pki_->path + "/client.pem", "--key", pki_->path + "/client.key"})), "204");
  // Below the lowest version allowed, no handshake.
  EXPECT_EQ(Code(Curl({"--cacert", ca, "--tls-max", "1.2", "--cert", pki_->path + "/client.pem", "--key",
                       pki_->path + "/client.key"})),
            "000");
}

TEST_F(SecureAgent, FilesThatCannotBeUsedStopTheStart) {
  const std::string cert = "  cert_file: " + pki_->path + "/server.pem\n";
  const std::string key = "  key_file: " + pki_->path + "/server.key\n";
  // web is the text of the file, says a part of the message that must appear on standard error.
  struct Case {
    std::string web;
    std::string says;
  };
  for (const Case& c : std::vector<Case>{
           {"tls_server_config:\n" + cert, "missing key_file"},
           {"tls_server_config:\n  cert_file: /nonexistent.pem\n" + key, "cert_file /nonexistent.pem: "},
           {"tls_server_config:\n" + cert + "  key_file: " + other_->path + "/server.key\n", "does not match"},
           {"tls_server_config:\n" + cert + key + "  client_auth_type: Sometimes\n", "invalid ClientAuth: Sometimes"},
           {"tls_server_config:\n" + cert + key + "  client_ca_file: " + pki_->path + "/ca.pem\n",
            "Client CA's have been configured without a Client Auth Policy"},
           {"tls_server_config:\n" + cert + key + "  min_version: TLS9\n", "unknown TLS version: TLS9"},
           {"tls_server_config:\n" + cert + key + "  ciphers: all\n", "field ciphers not found or not supported"},
           {"basic_auth_users:\n  cell: plaintext-password\n", "the hash of user cell is not a bcrypt hash"},
           {"basic_auth_users: [\n", "Failed to load web configuration file"},
       }) {
    // Each case gets a new directory, so no file or log of an earlier case can affect it.
    TempDir t;
    std::string file = t.Write("web.yml", c.web);
    auto r = RunToEnd({Agent(), "-c", t.path + "/none.yml", "-l", t.path + "/log", "-p", std::to_string(FreePort()),
                       "--web.config.file", file});
    EXPECT_EQ(r.status, 1) << c.web;
    // rfind with position 0 looks only at the start of the string, so the message must begin with
    // this text; the detail may follow anywhere after it.
    EXPECT_EQ(r.err.rfind("Error: Failed to load web configuration file " + file, 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << c.web << "\n" << r.err;
    // This matters for the case with the unhashed password: the message names the user but must
    // not repeat the value.
    EXPECT_EQ(r.err.find("plaintext-password"), std::string::npos) << r.err;
  }
  // Here the file itself is absent, so the message carries the failed open as well. The system's
  // own wording after the last colon is left unchecked.
  auto missing = RunToEnd({Agent(), "-c", "/none.yml", "-l", t_.path + "/log", "--web.config.file", "/no/web.yml"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("Failed to load web configuration file /no/web.yml: open /no/web.yml: "), std::string::npos)
      << missing.err;
}

}  // namespace
}  // namespace cord::test
