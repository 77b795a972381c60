/*
 * Loads a YAML web configuration into a WebConfig, builds an OpenSSL server context from it, and
 * checks Basic logins against its bcrypt hashes. LoadWebConfig passes the parsed tree to Parse,
 * whose helpers return plain errors that LoadWebConfig wraps with the file's path. NewTlsContext
 * then reads the certificate files that Parse has only named. Logins works apart from both: Check
 * goes from throttling to decoding, remembered digests, a bcrypt slot and the recorded outcome.
 * Its counters and maps are shared between threads under mu_, which is not held while bcrypt runs.
 */
#include "lib/http/webconfig.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <utility>  // before asio: Boost 1.74 leaves it out
#include <boost/asio/ssl.hpp>
#include <algorithm>
#include <regex>
#include <thread>
#include <set>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "lib/config/flags.h"
#include "lib/http/swagger.h"

namespace cord::http {

namespace {

using Keys = std::set<std::string_view>;

// Stops at the first unknown key. An empty section is not a mapping either, so callers test for
// null before they come here. A key that is itself a list or mapping makes as() throw, which
// LoadWebConfig catches.
Result<void> OnlyKeys(const YAML::Node& map, const Keys& known, std::string_view where) {
  if (!map.IsMap()) return Fail(fmt::format("{} must be a mapping", where));
  for (const auto& kv : map) {
    auto key = kv.first.as<std::string>();
    if (!known.contains(key)) {
      return Fail(fmt::format("{}: field {} not found or not supported", where, key));
    }
  }
  return {};
}

// Refuses lists, mappings and null; a number passes as its text, so 12 gives "12".
Result<std::string> Text(const YAML::Node& n, std::string_view name) {
  if (!n.IsScalar()) return Fail(fmt::format("{} must be a text", name));
  return n.as<std::string>();
}

// A file named in the configuration, relative to the configuration's directory, and readable.
Result<std::string> FileIn(const std::string& dir, const std::string& name, std::string_view key, bool readable) {
  // With dir "/etc/cord", "tls.crt" becomes "/etc/cord/tls.crt", while "/srv/tls.crt" stays as it
  // is. An empty name stays empty instead of turning into the directory.
  std::string path = name.empty() || name[0] == '/' ? name : dir + "/" + name;
  // A client may lack the right to read the server's key, so for it only the path is built. For
  // the server this is an early test; NewTlsContext opens the file later and reports its own
  // failure.
  if (readable && ::access(path.c_str(), R_OK) != 0) {
    return Fail(Error::Errno(errno, fmt::format("{} {}", key, path)));
  }
  return path;
}

// Names match exactly, so "tls12" is refused. The OpenSSL numbers returned rise with the version,
// which lets Parse compare the two bounds as integers.
Result<int> TlsVersion(const std::string& v, std::string_view key) {
  static const std::map<std::string, int, std::less<>> kVersions = {
      {"TLS10", TLS1_VERSION}, {"TLS11", TLS1_1_VERSION}, {"TLS12", TLS1_2_VERSION}, {"TLS13", TLS1_3_VERSION}};
  auto it = kVersions.find(v);
  if (it == kVersions.end()) {
    return Fail(fmt::format("{}: unknown TLS version: {}", key, v));
  }
  return it->second;
}

Result<ClientAuth> ClientAuthType(const std::string& v) {
  static const std::map<std::string, ClientAuth, std::less<>> kTypes = {
      {"NoClientCert", ClientAuth::kNoClientCert},
      {"RequestClientCert", ClientAuth::kRequestClientCert},
      {"RequireAnyClientCert", ClientAuth::kRequireAnyClientCert},
      {"VerifyClientCertIfGiven", ClientAuth::kVerifyClientCertIfGiven},
      {"RequireAndVerifyClientCert", ClientAuth::kRequireAndVerifyClientCert},
  };
  auto it = kTypes.find(v);
  if (it == kTypes.end()) return Fail("invalid ClientAuth: " + v);
  return it->second;
}

// Checks the sections one after another and returns the first error; a WebConfig comes back only
// when the whole tree passed. Conversions may throw YAML::Exception, so the caller must catch it.
Result<WebConfig> Parse(const YAML::Node& root, const std::string& dir, WebConfigUse use) {
  const bool readable = use == WebConfigUse::kServer;
  WebConfig cfg;
  // An empty file parses to null and is valid: no TLS and no logins.
  if (root.IsNull()) return cfg;
  if (auto r = OnlyKeys(root, {"tls_server_config", "http_server_config", "basic_auth_users"}, "web configuration");
      !r) {
    return Fail(r.error());
  }
  // A section that is absent, or written with no value, counts as not configured.
  if (auto tls = root["tls_server_config"]; tls && !tls.IsNull()) {
    if (auto r = OnlyKeys(tls,
                          {"cert_file", "key_file", "client_auth_type", "client_ca_file", "min_version", "max_version"},
                          "tls_server_config");
        !r) {
      return Fail(r.error());
    }
    std::string cert, key, ca, auth = "NoClientCert";
    for (auto [name, out] : {std::pair{"cert_file", &cert}, {"key_file", &key}, {"client_ca_file", &ca},
                             {"client_auth_type", &auth}}) {
      if (auto n = tls[name]; n && !n.IsNull()) {
        auto t = Text(n, name);
        if (!t) return Fail(t.error());
        *out = *t;
      }
    }
    // True when exactly one of the two is named; both absent is allowed and leaves TLS off.
    if (cert.empty() != key.empty()) {
      return Fail(cert.empty() ? "missing cert_file" : "missing key_file");
    }
    auto a = ClientAuthType(auth);
    if (!a) return Fail(a.error());
    cfg.client_auth = *a;
    bool verifies = *a == ClientAuth::kVerifyClientCertIfGiven || *a == ClientAuth::kRequireAndVerifyClientCert;
    if (!ca.empty() && *a == ClientAuth::kNoClientCert) {
      return Fail("Client CA's have been configured without a Client Auth Policy");
    }
    // These two policies check the client's chain, which needs issuers to check against. The other
    // policies may go without a CA file.
    if (ca.empty() && verifies) {
      return Fail("client_auth_type " + auth + " needs a client_ca_file");
    }
    // Client certificates exist only within TLS, so a policy without a server certificate could
    // not take effect. Together with the test for a CA without a policy, this means that a
    // client_ca_file accepted below comes with a certificate.
    if (cert.empty() && (*a != ClientAuth::kNoClientCert)) {
      return Fail("client_auth_type needs cert_file and key_file");
    }
    if (!cert.empty()) {
      auto c = FileIn(dir, cert, "cert_file", readable);
      if (!c) return Fail(c.error());
      auto k = FileIn(dir, key, "key_file", readable);
      if (!k) return Fail(k.error());
      cfg.cert_file = *c;
      cfg.key_file = *k;
    }
    if (!ca.empty()) {
      auto c = FileIn(dir, ca, "client_ca_file", readable);
      if (!c) return Fail(c.error());
      cfg.client_ca_file = *c;
    }
    for (auto [name, out] : {std::pair{"min_version", &cfg.min_version}, {"max_version", &cfg.max_version}}) {
      if (auto n = tls[name]; n && !n.IsNull()) {
        auto t = Text(n, name);
        if (!t) return Fail(t.error());
        auto v = TlsVersion(*t, name);
        if (!v) return Fail(v.error());
        *out = *v;
      }
    }
    // 0 marks a bound that was not given, so the order is tested only when both are set: TLS13 as
    // the minimum with TLS12 as the maximum is refused.
    if (cfg.min_version != 0 && cfg.max_version != 0 && cfg.min_version > cfg.max_version) {
      return Fail("min_version is above max_version");
    }
  }
  if (auto h = root["http_server_config"]; h && !h.IsNull()) {
    // HTTP/2 is not spoken here; its switch is accepted so that files written for other servers load.
    if (auto r = OnlyKeys(h, {"http2"}, "http_server_config"); !r) return Fail(r.error());
  }
  if (auto users = root["basic_auth_users"]; users && !users.IsNull()) {
    if (!users.IsMap()) return Fail("basic_auth_users must be a mapping");
    for (const auto& kv : users) {
      auto user = kv.first.as<std::string>();
      // Logins::Check splits the credentials at the first colon, so a user "a:b" could never log
      // in: "a:b:pw" would be read as user "a" with password "b:pw".
      if (user.empty() || user.find(':') != std::string::npos) {
        return Fail("basic_auth_users: invalid user name " + cli::Quote(user));
      }
      if (!kv.second.IsScalar() || !IsBcryptHash(kv.second.as<std::string>())) {
        // The hash itself stays out of the message: a password pasted in its place must not be logged.
        return Fail(fmt::format("basic_auth_users: the hash of user {} is not a bcrypt hash", user));
      }
      cfg.users[user] = kv.second.as<std::string>();
    }
  }
  return cfg;
}

// Returns the 32 raw bytes of the SHA-256, not hex; they serve only as a key in the set of
// remembered logins.
std::string Digest(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(out), n);
}

// The stored hash is also the setting: crypt_rn takes the variant, cost and salt from its start
// and returns a whole hash to compare. Each call has its own crypt_data, so runs in parallel share
// nothing, and it sits on the heap because it is large for a stack. The lengths are compared first
// to keep CRYPTO_memcmp, whose time does not depend on where the bytes differ, within both
// strings. c_str() ends at a NUL, so the caller must refuse such passwords.
bool Bcrypt(const std::string& password, const std::string& hash) {
  auto data = std::make_unique<crypt_data>();
  const char* out = crypt_rn(password.c_str(), hash.c_str(), data.get(), sizeof(crypt_data));
  return out != nullptr && std::strlen(out) == hash.size() && CRYPTO_memcmp(out, hash.data(), hash.size()) == 0;
}

}  // namespace

// Accepts exactly 60 characters: 7 for a prefix such as "$2b$12$", then 53 of salt and digest. The
// cost must have two digits, "04" to "31", which BcryptCost relies on.
bool IsBcryptHash(std::string_view hash) {
  static const std::regex kForm(R"(^\$2[aby]\$(0[4-9]|[12][0-9]|3[01])\$[./A-Za-z0-9]{53}$)");
  return std::regex_match(hash.begin(), hash.end(), kForm);
}

Result<WebConfig> LoadWebConfig(const std::string& path, WebConfigUse use) {
  auto fail = [&](Error e) { return Fail(std::move(e).Wrap("Failed to load web configuration file " + path)); };
  // Tested ahead of the parser so that the error carries the system's reason.
  if (::access(path.c_str(), R_OK) != 0) return fail(Error::Errno(errno, "open " + path));
  YAML::Node root;
  try {
    root = YAML::LoadFile(path);
  } catch (const YAML::Exception& e) {
    return fail(Error::System(e.what()));
  }
  // "web.yml" gives ".", "/etc/web.yml" gives "/etc", and "/web.yml" gives an empty text that the
  // next line turns into "/".
  std::string dir = path.find('/') == std::string::npos ? "." : path.substr(0, path.rfind('/'));
  if (dir.empty()) dir = "/";
  // The tree is already loaded, but as() in Parse can still throw, for example on a user name that
  // is a list.
  try {
    auto cfg = Parse(root, dir, use);
    if (!cfg) return fail(std::move(cfg.error()));
    return cfg;
  } catch (const YAML::Exception& e) {
    return fail(Error::System(e.what()));
  }
}

// Needs a configuration with Tls() true, since the key and certificate are loaded unconditionally.
// Any file that cannot be loaded ends in an error rather than a partly set context.
Result<std::shared_ptr<boost::asio::ssl::context>> NewTlsContext(const WebConfig& cfg) {
  namespace ssl = boost::asio::ssl;
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  auto fail = [](std::string what, const boost::system::error_code& ec) {
    return Fail(Error::System(ec.message()).Wrap(std::move(what)));
  };
  boost::system::error_code ec;
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                       ssl::context::single_dh_use,
                   ec);
  SSL_CTX* native = ctx->native_handle();
  SSL_CTX_set_min_proto_version(native, cfg.min_version != 0 ? cfg.min_version : TLS1_2_VERSION);
  if (cfg.max_version != 0) SSL_CTX_set_max_proto_version(native, cfg.max_version);
  // The key first: a certificate loaded after a key that is not its own leaves the pair
  // unmatched, which the check below names plainly.
  if (ctx->use_private_key_file(cfg.key_file, ssl::context::pem, ec); ec) {
    return fail("Failed to load key " + cfg.key_file, ec);
  }
  if (ctx->use_certificate_chain_file(cfg.cert_file, ec); ec) {
    return fail("Failed to load certificate " + cfg.cert_file, ec);
  }
  if (SSL_CTX_check_private_key(native) != 1) {
    return Fail("key " + cfg.key_file + " does not match certificate " + cfg.cert_file);
  }
  // Sessions resume only within this server.
  static const unsigned char kSessionContext[] = "cordane";
  // The length leaves out the closing NUL. OpenSSL wants a session context set when a server asks
  // for client certificates, or resumed sessions fail.
  SSL_CTX_set_session_id_context(native, kSessionContext, sizeof kSessionContext - 1);
  if (!cfg.client_ca_file.empty()) {
    if (ctx->load_verify_file(cfg.client_ca_file, ec); ec) {
      return fail("Failed to load client CA " + cfg.client_ca_file, ec);
    }
    // load_verify_file sets what is trusted; this list only tells clients which issuers to pick a
    // certificate from, so failing to read it is not an error. The context takes ownership of the
    // names.
    if (STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(cfg.client_ca_file.c_str())) {
      SSL_CTX_set_client_CA_list(native, names);
    }
  }
  switch (cfg.client_auth) {
    case ClientAuth::kNoClientCert:
      ctx->set_verify_mode(ssl::verify_none);
      break;
    case ClientAuth::kRequestClientCert:
    case ClientAuth::kRequireAnyClientCert:
      // Asked for, or required, but taken from any issuer.
      ctx->set_verify_mode(ssl::verify_peer | (cfg.client_auth == ClientAuth::kRequireAnyClientCert
                                                   ? ssl::verify_fail_if_no_peer_cert
                                                   : 0));
      // Returning true overrides the result of the chain check, so even a self-signed certificate
      // is accepted.
      ctx->set_verify_callback([](bool, ssl::verify_context&) { return true; });
      break;
    case ClientAuth::kVerifyClientCertIfGiven:
      // Without the fail flag a client may send no certificate, but one that is sent must chain to
      // the client CA.
      ctx->set_verify_mode(ssl::verify_peer);
      break;
    case ClientAuth::kRequireAndVerifyClientCert:
      ctx->set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
      break;
  }
  return ctx;
}

namespace {

// Reads the two digits after "$2b$": "$2b$12$..." gives 1 * 10 + 2 = 12. The hash must have passed
// IsBcryptHash.
int BcryptCost(std::string_view hash) { return (hash[4] - '0') * 10 + (hash[5] - '0'); }

}  // namespace

Logins::Logins(std::map<std::string, std::string> users, LoginOptions opts)
    : users_(std::move(users)), opts_(opts) {
  // hardware_concurrency may return 0, and one core halves to 0; both become 1, while 8 cores give
  // 4.
  if (opts_.concurrent == 0) opts_.concurrent = std::max(1u, std::thread::hardware_concurrency() / 2);
  for (const auto& [user, hash] : users_) {
    if (decoy_.empty() || BcryptCost(hash) > BcryptCost(decoy_)) decoy_ = hash;
  }
}

// A header that is not Basic is denied without counting as a failure, and so are throttled and
// busy answers. Bad base64, a missing colon, an unusable password and a wrong login all reach
// Failed at the end.
LoginVerdict Logins::Check(std::string_view authorization, std::string_view client) {
  constexpr std::string_view kScheme = "basic ";
  if (authorization.size() < kScheme.size()) return {LoginResult::kDenied};
  for (size_t i = 0; i < kScheme.size(); i++) {
    if (std::tolower(static_cast<unsigned char>(authorization[i])) != kScheme[i]) return {LoginResult::kDenied};
  }
  {
    // Before the digest of remembered logins too: a throttled address must learn nothing, not
    // even whether a guess matches one that passed lately.
    std::lock_guard lock(mu_);
    if (auto it = failures_.find(std::string(client)); it != failures_.end()) {
      auto now = Clock::now();
      if (now < it->second.until) {
        // Rounded up, so a client that waits as told does not return early: 3.2 s left is reported
        // as 4.
        auto left = std::chrono::ceil<std::chrono::seconds>(it->second.until - now).count();
        return {LoginResult::kThrottled, static_cast<int>(std::max<int64_t>(1, left))};
      }
    }
  }
  auto decoded = Base64Decode(authorization.substr(kScheme.size()));
  std::string user, password;
  bool usable = false;
  if (decoded) {
    auto colon = decoded->find(':');
    if (colon != std::string::npos) {
      user = decoded->substr(0, colon);
      password = decoded->substr(colon + 1);
      // bcrypt reads at most 72 bytes and stops at NUL: a longer password, or one with NUL,
      // would pass on its first part alone.
      usable = password.size() <= 72 && password.find('\0') == std::string::npos;
    }
  }
  if (usable) {
    auto it = users_.find(user);
    std::string key;
    if (it != users_.end()) {
      // Neither the hash nor a usable password holds a NUL, so the separators keep different
      // logins from joining into the same text.
      key = Digest(user + '\0' + it->second + '\0' + password);
      std::lock_guard lock(mu_);
      // A hit takes no bcrypt slot and leaves the address's failure count as it was.
      if (passed_.contains(key)) return {LoginResult::kOk};
    }
    {
      std::unique_lock lock(mu_);
      // The lock is released while waiting. The slot is taken under the same lock that saw it
      // free, so running_ cannot pass the limit.
      if (!cv_.wait_for(lock, opts_.wait, [&] { return running_ < opts_.concurrent; })) {
        return {LoginResult::kBusy, 1};
      }
      running_++;
    }
    // The same work for an unknown user, at the highest cost, so that the time taken names nobody.
    const bool ok = Bcrypt(password, it != users_.end() ? it->second : decoy_) && it != users_.end();
    std::lock_guard lock(mu_);
    running_--;
    cv_.notify_one();
    if (ok) {
      // A login that passes bcrypt wipes the address's earlier failures.
      failures_.erase(std::string(client));
      // Bounded: a flood of distinct good logins cannot grow it without end.
      if (passed_.size() >= 4096) passed_.clear();
      passed_.insert(std::move(key));
      return {LoginResult::kOk};
    }
  }
  std::lock_guard lock(mu_);
  Failed(client);
  return {LoginResult::kDenied};
}

// Under mu_.
void Logins::Failed(std::string_view client) {
  auto now = Clock::now();
  if (failures_.size() >= 16384) {
    // A back-off lasts at most max_backoff from the last failure, so the entries dropped here have
    // no wait left to serve.
    std::erase_if(failures_, [&](const auto& kv) { return kv.second.last + opts_.max_backoff < now; });
    // Still full: addresses beyond count are forgotten rather than let the map grow.
    if (failures_.size() >= 16384) failures_.clear();
  }
  Failures& f = failures_[std::string(client)];
  if (f.count > 0 && f.last + opts_.max_backoff < now) f.count = 0;
  f.count++;
  f.last = now;
  if (f.count > opts_.free_failures) {
    // With 3 free failures the 4th gives 2 steps, or 4 s, the 5th 8 s, and the 11th would give 512
    // s but is held to the default 300. The limit of 20 keeps the shift in range however high the
    // count goes.
    const int steps = std::min(f.count - opts_.free_failures + 1, 20);
    auto wait = std::min<std::chrono::seconds>(std::chrono::seconds(int64_t{1} << steps), opts_.max_backoff);
    f.until = now + wait;
  }
}

}  // namespace cord::http
