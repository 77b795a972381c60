#include "cordhub/api/server.h"

#include <fmt/format.h>

#include "http/swagger.h"

extern const char* const kHubSwaggerSpec[];
extern const size_t kHubSwaggerSpecCount;

namespace cord::hub {

namespace {

Result<uint64_t> PathID(const std::vector<std::string>& params) {
  return http::BindPathUint("ID", params.empty() ? "" : params[0], 64);
}

}  // namespace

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

void AddHostResponse::Write(http::Response& res) const { http::WriteJSON(res, 201, ToJson(host)); }

void FindHostByIdResponse::Write(http::Response& res) const {
  if (!host) {
    res.status = 404;
    return;
  }
  http::WriteJSON(res, 200, ToJson(*host));
}

void GetPkgInfoResponse::Write(http::Response& res) const { http::WriteJSON(res, 200, ToJson(info)); }

const Result<std::string>& SwaggerBytes() {
  static const Result<std::string> bytes = http::DecodeSpec(kHubSwaggerSpec, kHubSwaggerSpecCount);
  return bytes;
}

Result<std::string> EncodeHostList(const std::optional<std::vector<ComputeHost>>& hosts) {
  json::Value v = nullptr;
  if (hosts) {
    v = json::Value::array();
    for (const auto& h : *hosts) v.push_back(ToJson(h));
  }
  std::string body;
  if (auto r = json::EncodeTo(body, v); !r) return Fail(r.error());
  body += '\n';
  return body;
}

std::vector<http::Operation> Operations(StrictServerInterface& s) {
  std::vector<http::Operation> ops;
  ops.push_back({"GET", "/hosts", "FindHosts", [&s](http::Context& ctx, const std::vector<std::string>&, http::Response& res) {
                   http::Answer(res, s.FindHosts(ctx));
                 }});
  ops.push_back({"POST", "/hosts", "AddHost", [&s](http::Context& ctx, const std::vector<std::string>&, http::Response& res) {
                   auto body = http::BindBody<NewComputeHost>(ctx, res, NewComputeHostFromJson);
                   if (!body) return;
                   // The address ends up in the Caddyfile and in Prometheus's targets.
                   if (auto ok = CheckHostAddress(body->address); !ok) return http::RequestErrorHandler(res, ok.error());
                   http::Answer(res, s.AddHost(ctx, {std::move(*body)}));
                 }});
  ops.push_back({"GET", "/hosts/{ID}", "FindHostById",
                 [&s](http::Context& ctx, const std::vector<std::string>& params, http::Response& res) {
                   auto id = PathID(params);
                   if (!id) return http::BindError(res, id.error());
                   http::Answer(res, s.FindHostById(ctx, {*id}));
                 }});
  ops.push_back({"DELETE", "/hosts/{ID}", "DeleteHost",
                 [&s](http::Context& ctx, const std::vector<std::string>& params, http::Response& res) {
                   auto id = PathID(params);
                   if (!id) return http::BindError(res, id.error());
                   http::Answer(res, s.DeleteHost(ctx, {*id}));
                 }});
  ops.push_back({"GET", "/package-info", "GetPkgInfo",
                 [&s](http::Context& ctx, const std::vector<std::string>&, http::Response& res) {
                   http::Answer(res, s.GetPkgInfo(ctx));
                 }});
  ops.push_back({"GET", "/ping", "Ping", [&s](http::Context& ctx, const std::vector<std::string>&, http::Response& res) {
                   http::Answer(res, s.Ping(ctx));
                 }});
  return ops;
}

}  // namespace cord::hub
