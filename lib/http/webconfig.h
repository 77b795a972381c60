// Opt-in TLS and logins for both servers, from a web configuration file in the form Prometheus
// and its exporters read: `tls_server_config` (certificate, key, client certificates, lowest TLS
// version) and `basic_auth_users` (user name to bcrypt hash). Without such a file a server
// speaks plain HTTP to anyone, as before.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>

#include "error/error.h"

namespace boost::asio::ssl {
class context;
}

namespace cord::http {

enum class ClientAuth {
  kNoClientCert,
  kRequestClientCert,
  kRequireAnyClientCert,
  kVerifyClientCertIfGiven,
  kRequireAndVerifyClientCert,
};

struct WebConfig {
  // TLS is on when a certificate is named; relative paths are taken from the file's directory.
  std::string cert_file;
  std::string key_file;
  std::string client_ca_file;
  ClientAuth client_auth = ClientAuth::kNoClientCert;
  int min_version = 0;  // OpenSSL protocol version; 0: TLS 1.2
  int max_version = 0;  // 0: the newest
  // User name to bcrypt hash; empty: no login asked.
  std::map<std::string, std::string> users;

  bool Tls() const { return !cert_file.empty(); }
  bool Logins() const { return !users.empty(); }
};

// Reads and checks the file: unknown keys, a certificate without its key, a missing file, a
// client CA without a client policy (or the reverse) and a hash that is not bcrypt are refused.
// The error names the file; it never holds a hash or a password.
Result<WebConfig> LoadWebConfig(const std::string& path);

// The server's TLS context: certificate chain, key, versions and the client policy, every
// file read now so that a bad one stops the start.
Result<std::shared_ptr<boost::asio::ssl::context>> NewTlsContext(const WebConfig& cfg);

// Whether a bcrypt hash ($2a$, $2b$, $2y$ with a cost of 4 to 31) is well formed.
bool IsBcryptHash(std::string_view hash);

// Checks the Authorization header of a request against the users. Each check of a wrong login
// costs a bcrypt run, even for an unknown user, so that the answer's time tells nothing; logins
// that passed are remembered (by a digest, never in the clear) so that a scraper's every
// request does not pay it again.
class Logins {
 public:
  explicit Logins(std::map<std::string, std::string> users);
  bool Check(std::string_view authorization);

 private:
  bool Verify(const std::string& user, const std::string& password);
  std::map<std::string, std::string> users_;
  std::mutex mu_;
  std::unordered_set<std::string> passed_;  // digests of user, hash and password
};

// The answer to a request without a valid login: 401 with the challenge.
inline constexpr std::string_view kChallenge = "Basic";

}  // namespace cord::http
