#include "cordhub/api/server.h"

#include <fmt/format.h>

#include "http/swagger.h"

extern const char* const kHubSwaggerSpec[];
extern const size_t kHubSwaggerSpecCount;

namespace cord::hub {

namespace {

void Answer(http::Response& res, const Result<void>& r, int status) {
  if (!r) return http::ResponseErrorHandler(res, r.error());
  res.status = status;
}

template <class R, class Write>
void Answer(http::Response& res, Result<R> r, Write write) {
  if (!r) return http::ResponseErrorHandler(res, r.error());
  write(*r);
}

Result<uint64_t> PathID(const std::vector<std::string>& params) {
  return http::BindPathUint("ID", params.empty() ? "" : params[0], 64);
}

}  // namespace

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

Result<NewComputeHost> DecodeNewComputeHost(std::string_view body) {
  auto v = json::DecodeFirst(body);
  if (!v) return Fail(v.error());
  return NewComputeHostFromJson(*v);
}

Result<NewComputeHost> NewComputeHostFromJson(const json::Value& v) {
  if (!v.is_object()) return Fail(json::Mismatch("the body", "an object", v));
  NewComputeHost h;
  const json::Value* a = json::Member(v, "address");
  if (a && !a->is_null()) {
    auto s = json::As<std::string>(*a);
    if (!s) return Fail(json::Mismatch("member address", json::Expected<std::string>(), *a));
    h.address = std::move(*s);
  }
  const json::Value* p = json::Member(v, "port");
  if (p && !p->is_null()) {
    h.port = json::As<uint32_t>(*p);
    if (!h.port) return Fail(json::Mismatch("member port", json::Expected<uint32_t>(), *p));
  }
  return h;
}

std::vector<http::Operation> Operations(StrictServerInterface& s) {
  std::vector<http::Operation> ops;
  ops.push_back({"GET", "/hosts", "FindHosts", [&s](http::Context& ctx, const std::vector<std::string>&, http::Response& res) {
                   Answer(res, s.FindHosts(ctx), [&](const FindHostsResponse& r) {
                     std::shared_ptr<const std::string> body = r.body;
                     if (!body) {
                       auto encoded = EncodeHostList(r.hosts);
                       if (!encoded) return http::ResponseErrorHandler(res, encoded.error());
                       body = std::make_shared<const std::string>(std::move(*encoded));
                     }
                     res.status = 200;
                     res.Set("Content-Type", "application/json");
                     res.shared_body = std::move(body);
                   });
                 }});
  ops.push_back({"POST", "/hosts", "AddHost", [&s](http::Context& ctx, const std::vector<std::string>&, http::Response& res) {
                   auto v = ctx.DecodedBody();
                   Result<NewComputeHost> body = v ? NewComputeHostFromJson(*v) : Fail(v.error());
                   if (!body)
                     return http::RequestErrorHandler(res, Error::New("can't decode JSON body: " + body.error().Short()));
                   // The address ends up in the Caddyfile and in Prometheus's targets.
                   if (auto ok = CheckHostAddress(body->address); !ok) return http::RequestErrorHandler(res, ok.error());
                   Answer(res, s.AddHost(ctx, {std::move(*body)}),
                          [&](const AddHostResponse& r) { http::WriteJSON(res, 201, ToJson(r.host)); });
                 }});
  ops.push_back({"GET", "/hosts/{ID}", "FindHostById",
                 [&s](http::Context& ctx, const std::vector<std::string>& params, http::Response& res) {
                   auto id = PathID(params);
                   if (!id) return http::WriteError(res, 400, id.error().Short());
                   Answer(res, s.FindHostById(ctx, {*id}), [&](const FindHostByIdResponse& r) {
                     if (!r.host) {
                       res.status = 404;
                       return;
                     }
                     http::WriteJSON(res, 200, ToJson(*r.host));
                   });
                 }});
  ops.push_back({"DELETE", "/hosts/{ID}", "DeleteHost",
                 [&s](http::Context& ctx, const std::vector<std::string>& params, http::Response& res) {
                   auto id = PathID(params);
                   if (!id) return http::WriteError(res, 400, id.error().Short());
                   Answer(res, s.DeleteHost(ctx, {*id}),
                          [&](const DeleteHostResponse& r) { res.status = r.found ? 204 : 404; });
                 }});
  ops.push_back({"GET", "/package-info", "GetPkgInfo",
                 [&s](http::Context& ctx, const std::vector<std::string>&, http::Response& res) {
                   Answer(res, s.GetPkgInfo(ctx),
                          [&](const GetPkgInfoResponse& r) { http::WriteJSON(res, 200, ToJson(r.info)); });
                 }});
  ops.push_back({"GET", "/ping", "Ping", [&s](http::Context& ctx, const std::vector<std::string>&, http::Response& res) {
                   Answer(res, s.Ping(ctx), 204);
                 }});
  return ops;
}

}  // namespace cord::hub
