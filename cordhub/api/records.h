// Wire records of the manager API and the rules for a host's address, shared by the registry,
// the handlers and the Prometheus and Caddy instances.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/error/error.h"
#include "lib/json/json.h"
#include "lib/json/record.h"

namespace cord::hub {

inline constexpr uint32_t kDefaultAgentPort = 8090;

struct NewComputeHost {
  std::string address;
  std::optional<uint32_t> port;
};

struct ComputeHost {
  uint64_t ID = 0;
  std::string address;
  std::optional<uint32_t> port;

  uint32_t PortOrDefault() const { return port.value_or(kDefaultAgentPort); }
};

struct PkgInfo {
  std::string buildTime;
  std::string pkgName;
  std::string version;
};

// Compact JSON of a stored record: {"ID":1,"address":"10.0.0.5","port":8090}
std::string EncodeHost(const ComputeHost& h);
Result<ComputeHost> DecodeHost(std::string_view text);
// Members the file lacks stay empty; others are ignored.
Result<PkgInfo> DecodePkgInfo(std::string_view text);
// Decodes an AddHost body; the error is the decoder's reason.
Result<NewComputeHost> DecodeNewComputeHost(std::string_view body);
Result<NewComputeHost> NewComputeHostFromJson(const json::Value& body);

// Accepts an IPv4 address, an IPv6 address or a DNS host name, nothing else: an address ends
// up in the Caddyfile and in Prometheus's targets, where anything more would be syntax.
Result<void> CheckHostAddress(std::string_view address);
bool IsIPv6(std::string_view address);

// "address:port" as the texts and the registry show it ("::1:8090").
std::string AddressText(std::string_view address, uint32_t port);
// "address:port" as a URL authority, a proxy upstream or a scrape target: an IPv6 literal in
// brackets ("[::1]:8090").
std::string DialText(std::string_view address, uint32_t port);
// The Caddy route name: the address text with every ':' turned into '-' ("--1-8090").
std::string RouteName(std::string_view address, uint32_t port);

// Whether s holds a control character (anything below a blank, or DEL): such a setting would
// break the line or the syntax of a generated configuration file.
bool HasControl(std::string_view s);
// A file name that Prometheus's and Caddy's files can hold as it stands: no control character,
// blank or double quote.
bool IsPlainFileName(std::string_view s);

// How the cell (the manager's ping, Prometheus and Caddy) reaches agents that speak TLS or ask
// for a login. Plain HTTP without a login while it is empty.
struct AgentAccess {
  std::string CAFile;    // authority of the agents' certificates; set: https
  std::string CertFile;  // client certificate and key, for agents that ask for one
  std::string KeyFile;
  std::string Username;
  std::string Password;  // a secret: only ever written to files of mode 0600

  bool Tls() const { return !CAFile.empty(); }
  std::string Scheme() const { return Tls() ? "https" : "http"; }
};
// Why the setting cannot be used (never showing the password).
Result<void> CheckAgentAccess(const AgentAccess& a);

}  // namespace cord::hub

// The manager's records in member tables, as the agent's. They are named in no message: a
// mismatch reads "member port: ...".
namespace cord::json {

using hub::ComputeHost, hub::NewComputeHost, hub::PkgInfo;

template <>
struct Table<ComputeHost> {
  static constexpr const char* name = "";
  static constexpr auto members = std::make_tuple(Field{"ID", &ComputeHost::ID}, Field{"address", &ComputeHost::address},
                                                  Field{"port", &ComputeHost::port});
};
template <>
struct Table<NewComputeHost> {
  static constexpr const char* name = "";
  static constexpr auto members =
      std::make_tuple(Field{"address", &NewComputeHost::address}, Field{"port", &NewComputeHost::port});
};
template <>
struct Table<PkgInfo> {
  static constexpr const char* name = "";
  static constexpr auto members = std::make_tuple(
      Field{"buildTime", &PkgInfo::buildTime}, Field{"pkgName", &PkgInfo::pkgName}, Field{"version", &PkgInfo::version});
};

}  // namespace cord::json

