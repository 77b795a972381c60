// Opt-in TLS and logins for both servers, from a web configuration file in the form Prometheus
// and its exporters read: `tls_server_config` (certificate, key, client certificates, lowest TLS
// version) and `basic_auth_users` (user name to bcrypt hash). Without such a file a server
// speaks plain HTTP to anyone, as before.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "lib/error/error.h"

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

// Who reads the file: the server, which must be able to read the files it names, or a client of
// that server (cordctl), which only learns whether TLS and logins are on.
enum class WebConfigUse { kServer, kClient };

// Reads and checks the file: unknown keys, a certificate without its key, a missing file (for
// the server), a client CA without a client policy (or the reverse) and a hash that is not
// bcrypt are refused. The error names the file; it never holds a hash or a password.
Result<WebConfig> LoadWebConfig(const std::string& path, WebConfigUse use = WebConfigUse::kServer);

// The server's TLS context: certificate chain, key, versions and the client policy, every
// file read now so that a bad one stops the start.
Result<std::shared_ptr<boost::asio::ssl::context>> NewTlsContext(const WebConfig& cfg);

// Whether a bcrypt hash ($2a$, $2b$, $2y$ with a cost of 4 to 31) is well formed.
bool IsBcryptHash(std::string_view hash);

// Checks the Authorization header of a request against the users, at a cost that falls on the
// client rather than the host. A wrong login costs a bcrypt run, at the highest cost in the file
// for an unknown user too, so that the answer's time names no user; at most a few runs go at
// once (a share of the cores, which belong to the host's workloads), and an address that keeps
// failing is told to wait, without a run, for a time that doubles with each failure. Passwords
// that bcrypt would cut short (over 72 bytes, or holding NUL) are refused before any lookup.
// Logins that passed are remembered (by a digest, never in the clear) so that a scraper's every
// request does not pay again.
enum class LoginResult {
  kOk,
  kDenied,     // 401
  kThrottled,  // 429: this address failed too often; retry_after says when to come back
  kBusy,       // 503: every bcrypt slot stayed taken for as long as a request may wait
};
struct LoginVerdict {
  LoginResult result;
  int retry_after = 0;  // seconds, for kThrottled and kBusy
};

struct LoginOptions {
  size_t concurrent = 0;  // bcrypt runs at once; 0: half the cores, at least one
  std::chrono::milliseconds wait{2000};  // for a free slot, then kBusy
  int free_failures = 3;                 // failures before the back-off begins: 4 s, then twice as long
  std::chrono::seconds max_backoff{300};
};

class Logins {
 public:
  explicit Logins(std::map<std::string, std::string> users, LoginOptions opts = {});
  // client: the address (or address group) the request came from.
  LoginVerdict Check(std::string_view authorization, std::string_view client);

 private:
  using Clock = std::chrono::steady_clock;
  struct Failures {
    int count = 0;
    Clock::time_point until{};  // refused without a run before this
    Clock::time_point last{};
  };
  void Failed(std::string_view client);

  std::map<std::string, std::string> users_;
  std::string decoy_;  // the hash of the highest cost, checked for unknown users
  LoginOptions opts_;
  std::mutex mu_;
  std::condition_variable cv_;
  size_t running_ = 0;
  std::unordered_set<std::string> passed_;  // digests of user, hash and password
  std::unordered_map<std::string, Failures> failures_;
};

// The answer to a request without a valid login: 401 with the challenge.
inline constexpr std::string_view kChallenge = "Basic";

}  // namespace cord::http
