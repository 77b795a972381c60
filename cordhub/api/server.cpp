#include "cordhub/api/server.h"

#include <fmt/format.h>

#include "lib/http/handlers.h"
#include "lib/http/swagger.h"

extern const char* const kHubSwaggerSpec[];
extern const size_t kHubSwaggerSpecCount;

namespace cord::hub {

void FindHostsResponse::Write(http::Response& res) const {
  std::shared_ptr<const std::string> text = body;
  if (!text) {
    auto encoded = EncodeHostList(hosts);
    if (!encoded) return http::ResponseErrorHandler(res, encoded.error());
    text = std::make_shared<const std::string>(std::move(*encoded));
  }
  res.status = 200;
  res.Set("Content-Type", "application/json");
  res.shared_body = std::move(text);
}

void AddHostResponse::Write(http::Response& res) const { http::WriteJSON(res, 201, json::EncodeRecord(host)); }

void FindHostByIdResponse::Write(http::Response& res) const {
  if (!host) {
    res.status = 404;
    return;
  }
  http::WriteJSON(res, 200, json::EncodeRecord(*host));
}

void GetPkgInfoResponse::Write(http::Response& res) const { http::WriteJSON(res, 200, json::EncodeRecord(info)); }

const Result<std::string>& SwaggerBytes() {
  static const Result<std::string> bytes = http::DecodeSpec(kHubSwaggerSpec, kHubSwaggerSpecCount);
  return bytes;
}

Result<std::string> EncodeHostList(const std::optional<std::vector<ComputeHost>>& hosts) {
  json::Value v = nullptr;
  if (hosts) {
    v = json::Value::array();
    for (const auto& h : *hosts) v.push_back(json::EncodeRecord(h));
  }
  std::string body;
  if (auto r = json::EncodeTo(body, v); !r) return Fail(r.error());
  body += '\n';
  return body;
}

std::vector<http::Operation> Operations(StrictServerInterface& s) {
  using S = StrictServerInterface;
  using http::Simple, http::WithBody, http::WithPathUint;
  constexpr auto kID = &IDRequestObject::ID;
  // The address ends up in the Caddyfile and in Prometheus's targets.
  auto address = [](const NewComputeHost& h) { return CheckHostAddress(h.address); };
  std::vector<http::Operation> ops;
  ops.push_back({"GET", "/hosts", "FindHosts", Simple(s, &S::FindHosts)});
  ops.push_back({"POST", "/hosts", "AddHost", WithBody(s, &S::AddHost, NewComputeHostFromJson, address)});
  ops.push_back({"GET", "/hosts/{ID}", "FindHostById", WithPathUint(s, &S::FindHostById, kID, "ID")});
  ops.push_back({"DELETE", "/hosts/{ID}", "DeleteHost", WithPathUint(s, &S::DeleteHost, kID, "ID")});
  ops.push_back({"GET", "/package-info", "GetPkgInfo", Simple(s, &S::GetPkgInfo)});
  ops.push_back({"GET", "/ping", "Ping", Simple(s, &S::Ping)});
  return ops;
}

}  // namespace cord::hub
