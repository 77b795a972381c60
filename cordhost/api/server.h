// The agent's operation layer: request and response records of every operation, the handler
// set interface, and the routes that bind parameters and bodies and write the answers.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "lib/agentapi/records.h"
#include "lib/http/http.h"

namespace cord::api {

// The built-in API document, decoded at program start (or why it could not be).
const Result<std::string>& SwaggerBytes();

// --- response kinds ---

template <int Status>
struct NoBodyResponse {
  // Sets the status and leaves the rest of the response as it was.
  void Write(http::Response& res) const { res.status = Status; }
};
// The status is a template argument, so it is fixed by the type and a handler cannot change it at
// run time.
template <int Status>
struct TextResponse {
  std::string body;
  void Write(http::Response& res) const { http::WriteText(res, Status, body); }
};
template <int Status, class T>
struct JSONResponse {
  // The braces value-initialize, so a default-made response holds 0 for a number and an empty
  // optional for a list instead of garbage.
  T value{};
  void Write(http::Response& res) const;
};

using PIDList = std::optional<std::vector<uint32_t>>;

// One type per operation, even where the shape is the same, so a handler that returns another
// operation's response does not compile. They are aggregates with a base class and take nested
// braces, as in GetTopology200JSONResponse{{machine}}.
struct GetSystemMetrics200TextResponse : TextResponse<200> {};
// The list is optional, which lets a handler keep "no list" apart from an empty list.
struct GetProcesses200JSONResponse : JSONResponse<200, std::optional<std::vector<Process>>> {};
struct GetTopology200JSONResponse : JSONResponse<200, Machine> {};
struct Ping204Response : NoBodyResponse<204> {};
struct GetTieringConfig200JSONResponse : JSONResponse<200, TieringConfig> {};
struct SetTieringConfig204Response : NoBodyResponse<204> {};
struct GetTieringMetrics200TextResponse : TextResponse<200> {};
// The body is a bare JSON number rather than an object, unlike the request of the matching POST,
// which wraps its value in "numa-enabled".
struct GetNumaBalancing200JSONResponse : JSONResponse<200, uint32_t> {};
struct SetNumaBalancing204Response : NoBodyResponse<204> {};
struct UntierProcess204Response : NoBodyResponse<204> {};
struct TierProcess204Response : NoBodyResponse<204> {};
struct GetTieringProcesses200JSONResponse : JSONResponse<200, PIDList> {};
struct UntierProcessTree200JSONResponse : JSONResponse<200, PIDList> {};
struct TierProcessTree200JSONResponse : JSONResponse<200, PIDList> {};
struct GetWSSHistory200JSONResponse : JSONResponse<200, std::optional<std::vector<WSSEntry>>> {};
struct GetWSSMetrics200TextResponse : TextResponse<200> {};
struct GetWSSProcesses200JSONResponse : JSONResponse<200, std::optional<std::vector<WSSEntry>>> {};
struct UnWSSProcessTree200JSONResponse : JSONResponse<200, PIDList> {};
struct WSSProcessTree200JSONResponse : JSONResponse<200, PIDList> {};
struct GetWSSVersion200JSONResponse : JSONResponse<200, std::string> {};

// --- request records ---

struct EmptyRequestObject {};
using GetSystemMetricsRequestObject = EmptyRequestObject;
using GetProcessesRequestObject = EmptyRequestObject;
using GetTopologyRequestObject = EmptyRequestObject;
using PingRequestObject = EmptyRequestObject;
using GetTieringConfigRequestObject = EmptyRequestObject;
using GetTieringMetricsRequestObject = EmptyRequestObject;
using GetNumaBalancingRequestObject = EmptyRequestObject;
using GetTieringProcessesRequestObject = EmptyRequestObject;
using GetWSSMetricsRequestObject = EmptyRequestObject;
using GetWSSProcessesRequestObject = EmptyRequestObject;
using GetWSSVersionRequestObject = EmptyRequestObject;

struct SetTieringConfigRequestObject {
  // The same record that GetTieringConfig returns, so both directions share one set of members.
  TieringConfig Body;
};
struct SetNumaBalancingJSONRequestBody {
  // Empty when the key is missing or null, which is different from an explicit 0; dereference it
  // after a check. The C++ name has an underscore and the wire key a hyphen.
  std::optional<uint32_t> numa_enabled;  // "numa-enabled"
};
struct SetNumaBalancingRequestObject {
  SetNumaBalancingJSONRequestBody Body;
};
// Shared through the aliases below, so a member added here reaches each of those operations.
// WSSProcessTree has its own type because it also needs a duration.
struct PIDRequestObject {
  uint32_t PID = 0;
};
using UntierProcessRequestObject = PIDRequestObject;
using TierProcessRequestObject = PIDRequestObject;
using UntierProcessTreeRequestObject = PIDRequestObject;
using TierProcessTreeRequestObject = PIDRequestObject;
using UnWSSProcessTreeRequestObject = PIDRequestObject;
// Operations fills this by position with {start, end}. Both members have the same type, so
// swapping their order would compile and exchange the two values. Binding does not compare them
// either, so a handler can receive a start later than the end.
struct GetWSSHistoryParams {
  uint64_t StartTimestamp = 0;
  uint64_t EndTimestamp = 0;
};
struct GetWSSHistoryRequestObject {
  GetWSSHistoryParams Params;
};
struct WSSProcessTreeParams {
  uint64_t Duration = 0;
};
// Also filled by position: the PID first, then the nested parameters.
struct WSSProcessTreeRequestObject {
  uint32_t PID = 0;
  WSSProcessTreeParams Params;
};

// --- the handler set ---

class StrictServerInterface {
 public:
  // Virtual so that an implementation can be deleted through a pointer to this interface.
  virtual ~StrictServerInterface() = default;
  // As with the methods below, failure is returned through the Result instead of a response type,
  // since the response types stand for success. The context comes by reference and the request by
  // value, so a handler may move parts out of its request.
  virtual Result<GetSystemMetrics200TextResponse> GetSystemMetrics(http::Context&, GetSystemMetricsRequestObject) = 0;
  // The parameterless request names are aliases of one empty struct, so the compiler does not tell
  // them apart; the response type is what marks the operation.
  virtual Result<GetProcesses200JSONResponse> GetProcesses(http::Context&, GetProcessesRequestObject) = 0;
  virtual Result<GetTopology200JSONResponse> GetTopology(http::Context&, GetTopologyRequestObject) = 0;
  virtual Result<Ping204Response> Ping(http::Context&, PingRequestObject) = 0;
  virtual Result<GetTieringConfig200JSONResponse> GetTieringConfig(http::Context&, GetTieringConfigRequestObject) = 0;
  // Success has no body, so a client that wants the configuration in force has to ask for it with
  // GetTieringConfig.
  virtual Result<SetTieringConfig204Response> SetTieringConfig(http::Context&, SetTieringConfigRequestObject) = 0;
  virtual Result<GetTieringMetrics200TextResponse> GetTieringMetrics(http::Context&, GetTieringMetricsRequestObject) = 0;
  virtual Result<GetNumaBalancing200JSONResponse> GetNumaBalancing(http::Context&, GetNumaBalancingRequestObject) = 0;
  // The request may arrive with numa_enabled empty, as binding accepts a body without it.
  virtual Result<SetNumaBalancing204Response> SetNumaBalancing(http::Context&, SetNumaBalancingRequestObject) = 0;
  // The single-process calls answer 204 with no body, while the tree calls below answer 200 with a
  // list of PIDs.
  virtual Result<UntierProcess204Response> UntierProcess(http::Context&, UntierProcessRequestObject) = 0;
  virtual Result<TierProcess204Response> TierProcess(http::Context&, TierProcessRequestObject) = 0;
  virtual Result<GetTieringProcesses200JSONResponse> GetTieringProcesses(http::Context&, GetTieringProcessesRequestObject) = 0;
  virtual Result<UntierProcessTree200JSONResponse> UntierProcessTree(http::Context&, UntierProcessTreeRequestObject) = 0;
  virtual Result<TierProcessTree200JSONResponse> TierProcessTree(http::Context&, TierProcessTreeRequestObject) = 0;
  virtual Result<GetWSSHistory200JSONResponse> GetWSSHistory(http::Context&, GetWSSHistoryRequestObject) = 0;
  virtual Result<GetWSSMetrics200TextResponse> GetWSSMetrics(http::Context&, GetWSSMetricsRequestObject) = 0;
  virtual Result<GetWSSProcesses200JSONResponse> GetWSSProcesses(http::Context&, GetWSSProcessesRequestObject) = 0;
  virtual Result<UnWSSProcessTree200JSONResponse> UnWSSProcessTree(http::Context&, UnWSSProcessTreeRequestObject) = 0;
  // Takes a duration along with the PID; its counterpart UnWSSProcessTree takes the PID alone.
  virtual Result<WSSProcessTree200JSONResponse> WSSProcessTree(http::Context&, WSSProcessTreeRequestObject) = 0;
  virtual Result<GetWSSVersion200JSONResponse> GetWSSVersion(http::Context&, GetWSSVersionRequestObject) = 0;
};

// One route per operation, each binding its parameters and body and calling the handler.
std::vector<http::Operation> Operations(StrictServerInterface& server);

}  // namespace cord::api
