#include "cordhub/api/records.h"

#include <arpa/inet.h>

#include <cctype>

#include <fmt/format.h>

namespace cord::hub {

json::Value ToJson(const ComputeHost& h) {
  json::Value v = json::Value::object();
  v["ID"] = h.ID;
  v["address"] = h.address;
  if (h.port) v["port"] = *h.port;
  return v;
}

json::Value ToJson(const PkgInfo& p) {
  return json::Value{{"buildTime", p.buildTime}, {"pkgName", p.pkgName}, {"version", p.version}};
}

std::string EncodeHost(const ComputeHost& h) {
  auto s = json::Encode(ToJson(h));
  return s ? *s : std::string();
}

namespace {

Result<uint64_t> UintMember(const json::Value& v, const char* name, uint64_t max) {
  if (auto n = json::As<uint64_t>(v); n && *n <= max) return *n;
  return Fail(json::Mismatch(fmt::format("member {}", name), fmt::format("an unsigned integer of at most {}", max), v));
}

Result<std::string> StringMember(const json::Value& v, const char* name) {
  if (auto s = json::As<std::string>(v)) return std::move(*s);
  return Fail(json::Mismatch(fmt::format("member {}", name), json::Expected<std::string>(), v));
}

}  // namespace

Result<ComputeHost> DecodeHost(std::string_view text) {
  auto v = json::DecodeFirst(text);
  if (!v) return Fail(v.error().Wrap("Failed to decode compute host record"));
  if (!v->is_object()) return Fail(Error::New(json::Mismatch("", "an object", *v)).Wrap("Failed to decode compute host record"));
  ComputeHost h;
  for (auto& [key, val] : v->items()) {
    Result<void> r;
    if (val.is_null()) continue;
    if (key == "ID") {
      auto id = UintMember(val, "ID", UINT64_MAX);
      if (!id) r = Fail(id.error());
      else h.ID = *id;
    } else if (key == "address") {
      auto a = StringMember(val, "address");
      if (!a) r = Fail(a.error());
      else h.address = *a;
    } else if (key == "port") {
      auto p = UintMember(val, "port", UINT32_MAX);
      if (!p) r = Fail(p.error());
      else h.port = static_cast<uint32_t>(*p);
    }
    if (!r) return Fail(std::move(r.error()).Wrap("Failed to decode compute host record"));
  }
  return h;
}

Result<PkgInfo> DecodePkgInfo(std::string_view text) {
  auto v = json::DecodeFirst(text);
  if (!v) return Fail(v.error().Wrap("Failed to decode package information"));
  if (!v->is_object())
    return Fail(Error::New(json::Mismatch("", "an object", *v)).Wrap("Failed to decode package information"));
  PkgInfo p;
  struct Field {
    const char* name;
    std::string PkgInfo::*member;
  };
  static constexpr Field kFields[] = {
      {"buildTime", &PkgInfo::buildTime}, {"pkgName", &PkgInfo::pkgName}, {"version", &PkgInfo::version}};
  for (const auto& f : kFields) {
    const json::Value* m = json::Member(*v, f.name);
    if (!m || m->is_null()) continue;
    auto s = StringMember(*m, f.name);
    if (!s) return Fail(std::move(s.error()).Wrap("Failed to decode package information"));
    p.*f.member = *s;
  }
  return p;
}

bool IsIPv6(std::string_view address) {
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
  json::EncodeString(shown, address);
  return Fail(fmt::format("Invalid host address {}: not an IPv4 address, an IPv6 address or a DNS host name", shown));
}

std::string AddressText(std::string_view address, uint32_t port) { return fmt::format("{}:{}", address, port); }

std::string DialText(std::string_view address, uint32_t port) {
  if (IsIPv6(address)) return fmt::format("[{}]:{}", address, port);
  return AddressText(address, port);
}

std::string RouteName(std::string_view address, uint32_t port) {
  std::string s = AddressText(address, port);
  for (char& c : s)
    if (c == ':') c = '-';
  return s;
}

}  // namespace cord::hub
