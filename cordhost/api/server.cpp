#include "api/server.h"

#include <fmt/format.h>

#include "http/swagger.h"

extern const char* const kAgentSwaggerSpec[];
extern const size_t kAgentSwaggerSpecCount;

namespace cord::api {

namespace {

json::Value ToWire(const Machine& v) { return ToJson(v); }
json::Value ToWire(const TieringConfig& v) { return ToJson(v); }
json::Value ToWire(uint32_t v) { return v; }
json::Value ToWire(const std::string& v) { return v; }
json::Value ToWire(const PIDList& v) {
  if (!v) return nullptr;
  return json::Value(*v);
}
template <class T>
json::Value ToWire(const std::optional<std::vector<T>>& v) {
  return ToJson(v);
}

Result<uint32_t> PathPID(const std::vector<std::string>& params) {
  auto v = http::BindPathUint("PID", params.empty() ? "" : params[0], 32);
  if (!v) return Fail(v.error());
  return static_cast<uint32_t>(*v);
}

Result<SetNumaBalancingRequestObject> NumaBalancingFromJson(const json::Value& v) {
  SetNumaBalancingRequestObject req;
  if (!v.is_object()) return Fail(json::Mismatch("SetNumaBalancing body", "an object", v));
  if (const json::Value* m = json::Member(v, "numa-enabled"); m && !m->is_null()) {
    auto n = json::As<uint32_t>(*m);
    if (!n) return Fail(json::Mismatch("member numa-enabled", json::Expected<uint32_t>(), *m));
    req.Body.numa_enabled = *n;
  }
  return req;
}

template <class Req, class R>
http::OperationHandler Simple(StrictServerInterface& s, Result<R> (StrictServerInterface::*fn)(http::Context&, Req)) {
  return [&s, fn](http::Context& ctx, const std::vector<std::string>&, http::Response& res) {
    http::Answer(res, (s.*fn)(ctx, Req{}));
  };
}

template <class R>
http::OperationHandler WithPID(StrictServerInterface& s,
                               Result<R> (StrictServerInterface::*fn)(http::Context&, PIDRequestObject)) {
  return [&s, fn](http::Context& ctx, const std::vector<std::string>& params, http::Response& res) {
    auto pid = PathPID(params);
    if (!pid) return http::BindError(res, pid.error());
    http::Answer(res, (s.*fn)(ctx, PIDRequestObject{*pid}));
  };
}

}  // namespace

template <int Status, class T>
void JSONResponse<Status, T>::Write(http::Response& res) const {
  http::WriteJSON(res, Status, ToWire(value));
}

const Result<std::string>& SwaggerBytes() {
  static const Result<std::string> bytes = http::DecodeSpec(kAgentSwaggerSpec, kAgentSwaggerSpecCount);
  return bytes;
}

std::vector<http::Operation> Operations(StrictServerInterface& s) {
  using S = StrictServerInterface;
  std::vector<http::Operation> ops;
  ops.push_back({"GET", "/core/metrics", "GetSystemMetrics", Simple(s, &S::GetSystemMetrics)});
  ops.push_back({"GET", "/core/processes", "GetProcesses", Simple(s, &S::GetProcesses)});
  ops.push_back({"GET", "/core/topology", "GetTopology", Simple(s, &S::GetTopology)});
  ops.push_back({"GET", "/ping", "Ping", Simple(s, &S::Ping)});
  ops.push_back({"GET", "/tiering/config", "GetTieringConfig", Simple(s, &S::GetTieringConfig)});
  ops.push_back({"POST", "/tiering/config", "SetTieringConfig",
                 [&s](http::Context& ctx, const std::vector<std::string>&, http::Response& res) {
                   auto body = http::BindBody<TieringConfig>(ctx, res, TieringConfigFromJson);
                   if (!body) return;
                   http::Answer(res, s.SetTieringConfig(ctx, SetTieringConfigRequestObject{std::move(*body)}));
                 }});
  ops.push_back({"GET", "/tiering/metrics", "GetTieringMetrics", Simple(s, &S::GetTieringMetrics)});
  ops.push_back({"GET", "/tiering/numa-balancing", "GetNumaBalancing", Simple(s, &S::GetNumaBalancing)});
  ops.push_back({"POST", "/tiering/numa-balancing", "SetNumaBalancing",
                 [&s](http::Context& ctx, const std::vector<std::string>&, http::Response& res) {
                   auto req = http::BindBody<SetNumaBalancingRequestObject>(ctx, res, NumaBalancingFromJson);
                   if (!req) return;
                   http::Answer(res, s.SetNumaBalancing(ctx, std::move(*req)));
                 }});
  ops.push_back({"DELETE", "/tiering/process/{PID}", "UntierProcess", WithPID(s, &S::UntierProcess)});
  ops.push_back({"POST", "/tiering/process/{PID}", "TierProcess", WithPID(s, &S::TierProcess)});
  ops.push_back({"GET", "/tiering/processes", "GetTieringProcesses", Simple(s, &S::GetTieringProcesses)});
  ops.push_back({"DELETE", "/tiering/processes/{PID}", "UntierProcessTree", WithPID(s, &S::UntierProcessTree)});
  ops.push_back({"POST", "/tiering/processes/{PID}", "TierProcessTree", WithPID(s, &S::TierProcessTree)});
  ops.push_back({"GET", "/wss/history", "GetWSSHistory",
                 [&s](http::Context& ctx, const std::vector<std::string>&, http::Response& res) {
                   GetWSSHistoryRequestObject req;
                   auto start = http::BindQueryUint("startTimestamp", ctx.request.query, 64);
                   if (!start) return http::BindError(res, start.error());
                   auto end = http::BindQueryUint("endTimestamp", ctx.request.query, 64);
                   if (!end) return http::BindError(res, end.error());
                   req.Params = {*start, *end};
                   http::Answer(res, s.GetWSSHistory(ctx, req));
                 }});
  ops.push_back({"GET", "/wss/metrics", "GetWSSMetrics", Simple(s, &S::GetWSSMetrics)});
  ops.push_back({"GET", "/wss/processes", "GetWSSProcesses", Simple(s, &S::GetWSSProcesses)});
  ops.push_back({"DELETE", "/wss/processes/{PID}", "UnWSSProcessTree", WithPID(s, &S::UnWSSProcessTree)});
  ops.push_back({"POST", "/wss/processes/{PID}", "WSSProcessTree",
                 [&s](http::Context& ctx, const std::vector<std::string>& params, http::Response& res) {
                   auto pid = PathPID(params);
                   if (!pid) return http::BindError(res, pid.error());
                   auto duration = http::BindQueryUint("duration", ctx.request.query, 64);
                   if (!duration) return http::BindError(res, duration.error());
                   http::Answer(res, s.WSSProcessTree(ctx, WSSProcessTreeRequestObject{*pid, {*duration}}));
                 }});
  ops.push_back({"GET", "/wss/version", "GetWSSVersion", Simple(s, &S::GetWSSVersion)});
  return ops;
}

}  // namespace cord::api
