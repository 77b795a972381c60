/*
 * Converts the hub's host and package records to and from JSON and checks the addresses and agent
 * access settings that operators supply. Decoding goes from text to a JSON value to a typed
 * record, and a failure at either step comes back as an error. Host addresses are tried as IPv4,
 * IPv6 and DNS name in turn, and the same IPv6 check decides later whether a dial address needs
 * brackets.
 */
#include "cordhub/api/records.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

#include <fmt/format.h>



namespace cord::hub {

std::string EncodeHost(const ComputeHost& h) {
  auto s = json::Encode(json::EncodeRecord(h));
  // An encoding failure gives an empty string, so callers see no error value.
  return s ? *s : std::string();
}

Result<ComputeHost> DecodeHost(std::string_view text) {
  auto v = json::DecodeFirst(text);
  if (!v) return Fail(v.error().Wrap("Failed to decode compute host record"));
  auto h = json::DecodeRecord<ComputeHost>(*v);
  if (!h) return Fail(std::move(h.error()).Wrap("Failed to decode compute host record"));
  return h;
}

Result<PkgInfo> DecodePkgInfo(std::string_view text) {
  auto v = json::DecodeFirst(text);
  if (!v) return Fail(v.error().Wrap("Failed to decode package information"));
  auto p = json::DecodeRecord<PkgInfo>(*v);
  if (!p) return Fail(std::move(p.error()).Wrap("Failed to decode package information"));
  return p;
}

Result<NewComputeHost> NewComputeHostFromJson(const json::Value& v) {
  // Checked first so that a body such as a list or a number is reported as a wrong body, before
  // any field is looked at.
  if (!v.is_object()) return Fail(json::Mismatch("the body", "an object", v));
  return json::DecodeRecord<NewComputeHost>(v);
}

Result<NewComputeHost> DecodeNewComputeHost(std::string_view body) {
  auto v = json::DecodeFirst(body);
  if (!v) return Fail(v.error());
  return NewComputeHostFromJson(*v);
}

bool IsIPv6(std::string_view address) {
  // INET6_ADDRSTRLEN counts the closing zero byte, so a text of that length is already too long.
  // The copy below is needed because a string_view need not end in a zero byte, which inet_pton
  // expects.
  if (address.empty() || address.size() >= INET6_ADDRSTRLEN) return false;
  std::string s(address);
  in6_addr a;
  return ::inet_pton(AF_INET6, s.c_str(), &a) == 1;
}

namespace {

bool IsIPv4(std::string_view address) {
  if (address.empty() || address.size() >= INET_ADDRSTRLEN) return false;
  std::string s(address);
  in_addr a;
  return ::inet_pton(AF_INET, s.c_str(), &a) == 1;
}

// RFC 1123 host name: dot-separated labels of letters, digits and inner hyphens, 1 to 63
// characters each, 253 in all; one trailing dot allowed.
bool IsDnsName(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  size_t start = 0;
  // The comparison includes the end so that a last empty label is seen: "a.." loses one dot, and
  // the round after "a" finds nothing and refuses the name.
  while (start <= name.size()) {
    size_t end = name.find('.', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view label = name.substr(start, end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

Result<void> CheckHostAddress(std::string_view address) {
  if (IsIPv4(address) || IsIPv6(address) || IsDnsName(address)) return {};
  std::string shown;
  // Quoted as a JSON string, so control characters in a bad address can't garble the message.
  json::EncodeString(shown, address);
  return Fail(ErrorKind::kInvalidArgument, fmt::format("Invalid host address {}: not an IPv4 address, an IPv6 address or a DNS host name", shown));
}

std::string AddressText(std::string_view address, uint32_t port) { return fmt::format("{}:{}", address, port); }

std::string DialText(std::string_view address, uint32_t port) {
  // Without brackets the port would run into the address: ::1 with port 80 becomes [::1]:80.
  if (IsIPv6(address)) return fmt::format("[{}]:{}", address, port);
  return AddressText(address, port);
}

bool HasControl(std::string_view s) {
  // The cast keeps bytes above 0x7f, as in UTF-8 text, from turning negative where char is signed
  // and counting as control characters.
  return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

bool IsPlainFileName(std::string_view s) {
  return !HasControl(s) && s.find_first_of(" \"") == std::string_view::npos;
}

// Stops at the first problem found. Settings that are all empty pass, since each rule concerns a
// value that is present or a pair that is half filled.
Result<void> CheckAgentAccess(const AgentAccess& a) {
  auto bad = [](std::string why) { return Fail("Invalid agent access setting: " + why); };
  if (a.Username.find(':') != std::string::npos || HasControl(a.Username)) {
    return bad("the user name holds a colon or control characters");
  }
  if (a.Username.empty() && !a.Password.empty()) return bad("a password without a user name");
  if (!a.Username.empty() && a.Password.empty()) return bad("a user name without a password");
  // True when exactly one of the two is set; both or neither is accepted.
  if (a.CertFile.empty() != a.KeyFile.empty()) return bad("a client certificate needs both its file and its key");
  if (!a.CertFile.empty() && !a.Tls()) return bad("a client certificate needs the agents' authority (TLS)");
  for (const auto* f : {&a.CAFile, &a.CertFile, &a.KeyFile}) {
    // Paths go into Prometheus's and Caddy's files.
    if (!IsPlainFileName(*f)) {
      return bad("a file name holds blanks, quotes or control characters: " + *f);
    }
  }
  return {};
}

// Replaces the colons inside an IPv6 address too: fe80::1 with port 80 becomes fe80--1-80.
std::string RouteName(std::string_view address, uint32_t port) {
  std::string s = AddressText(address, port);
  for (char& c : s)
    if (c == ':') c = '-';
  return s;
}

}  // namespace cord::hub
