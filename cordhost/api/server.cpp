/*
 * Connects HTTP routes to the handler interface. Operations builds a table in which each entry
 * holds a method, a path, an operation name and a callable that binds the request's parameters or
 * body, calls the matching handler and writes its result. Binding failures are answered before the
 * handler is reached. JSON responses pass through JSONResponse::Write, and the API document is
 * decoded separately from an embedded array of strings.
 */
#include "cordhost/api/server.h"

#include <fmt/format.h>

#include "lib/http/handlers.h"
#include "lib/http/swagger.h"

// Declared outside cord::api because the definitions live in the global namespace; moved inside,
// these would name different symbols and fail to link.
extern const char* const kAgentSwaggerSpec[];
extern const size_t kAgentSwaggerSpecCount;

namespace cord::api {

namespace {

// Reads the numa-balancing body. A value that isn't an object fails, but a missing or null
// "numa-enabled" succeeds and leaves the optional empty: {} gives no value, {"numa-enabled": 1}
// gives 1. The handler has to deal with the empty case.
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

}  // namespace

// The body is visible in this file alone, so code elsewhere that calls Write cannot instantiate it
// for a new type.
template <int Status, class T>
void JSONResponse<Status, T>::Write(http::Response& res) const {
  http::WriteJSON(res, Status, json::EncodeValue(value));
}

const Result<std::string>& SwaggerBytes() {
  // Decoded on the first call and kept for the life of the process, a failure included, so later
  // calls don't retry. Initialization of a local static is thread-safe.
  static const Result<std::string> bytes = http::DecodeSpec(kAgentSwaggerSpec, kAgentSwaggerSpecCount);
  return bytes;
}

// The handlers below capture the server by reference, so it must outlive the returned operations.
std::vector<http::Operation> Operations(StrictServerInterface& s) {
  using S = StrictServerInterface;
  using http::Simple, http::WithBody, http::WithPathUint;
  // One member pointer serves the five WithPathUint routes because their request types are aliases
  // of PIDRequestObject.
  constexpr auto kPID = &PIDRequestObject::PID;
  std::vector<http::Operation> ops;
  ops.push_back({"GET", "/core/metrics", "GetSystemMetrics", Simple(s, &S::GetSystemMetrics)});
  ops.push_back({"GET", "/core/processes", "GetProcesses", Simple(s, &S::GetProcesses)});
  ops.push_back({"GET", "/core/topology", "GetTopology", Simple(s, &S::GetTopology)});
  ops.push_back({"GET", "/ping", "Ping", Simple(s, &S::Ping)});
  ops.push_back({"GET", "/tiering/config", "GetTieringConfig", Simple(s, &S::GetTieringConfig)});
  ops.push_back({"POST", "/tiering/config", "SetTieringConfig", WithBody(s, &S::SetTieringConfig, json::DecodeRecord<TieringConfig>)});
  ops.push_back({"GET", "/tiering/metrics", "GetTieringMetrics", Simple(s, &S::GetTieringMetrics)});
  ops.push_back({"GET", "/tiering/numa-balancing", "GetNumaBalancing", Simple(s, &S::GetNumaBalancing)});
  ops.push_back({"POST", "/tiering/numa-balancing", "SetNumaBalancing", WithBody(s, &S::SetNumaBalancing, NumaBalancingFromJson)});
  ops.push_back({"DELETE", "/tiering/process/{PID}", "UntierProcess", WithPathUint(s, &S::UntierProcess, kPID, "PID")});
  ops.push_back({"POST", "/tiering/process/{PID}", "TierProcess", WithPathUint(s, &S::TierProcess, kPID, "PID")});
  ops.push_back({"GET", "/tiering/processes", "GetTieringProcesses", Simple(s, &S::GetTieringProcesses)});
  ops.push_back({"DELETE", "/tiering/processes/{PID}", "UntierProcessTree", WithPathUint(s, &S::UntierProcessTree, kPID, "PID")});
  ops.push_back({"POST", "/tiering/processes/{PID}", "TierProcessTree", WithPathUint(s, &S::TierProcessTree, kPID, "PID")});
  // Bound by hand because it takes two query values. The start is checked first, so if both are
  // bad the answer reports startTimestamp.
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
  ops.push_back({"DELETE", "/wss/processes/{PID}", "UnWSSProcessTree", WithPathUint(s, &S::UnWSSProcessTree, kPID, "PID")});
  // Combines a path value with a query value. The PID is asked for as 32 bits, the width of the
  // request's field, ahead of the cast down to uint32_t; duration keeps 64.
  ops.push_back({"POST", "/wss/processes/{PID}", "WSSProcessTree",
                 [&s](http::Context& ctx, const std::vector<std::string>& params, http::Response& res) {
                   auto pid = http::PathUint(params, "PID", 32);
                   if (!pid) return http::BindError(res, pid.error());
                   auto duration = http::BindQueryUint("duration", ctx.request.query, 64);
                   if (!duration) return http::BindError(res, duration.error());
                   http::Answer(res, s.WSSProcessTree(ctx, WSSProcessTreeRequestObject{static_cast<uint32_t>(*pid), {*duration}}));
                 }});
  ops.push_back({"GET", "/wss/version", "GetWSSVersion", Simple(s, &S::GetWSSVersion)});
  return ops;
}

}  // namespace cord::api
