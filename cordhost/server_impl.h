// The agent's handler set.
#pragma once

#include "cordhost/api/server.h"

namespace cord::agent {

// Implements the generated-style interface that main passes to api::Operations. It has no fields,
// so handlers share nothing through the object. A handler returns either its response type or an
// error, and override makes a signature that drifts from the interface fail to compile.
class StrictServerImpl : public api::StrictServerInterface {
 public:
  using Ctx = http::Context;
  Result<api::GetSystemMetrics200TextResponse> GetSystemMetrics(Ctx&, api::GetSystemMetricsRequestObject) override;
  // Samples CPU usage over a window, so it is slower than a plain read.
  Result<api::GetProcesses200JSONResponse> GetProcesses(Ctx&, api::GetProcessesRequestObject) override;
  Result<api::GetTopology200JSONResponse> GetTopology(Ctx&, api::GetTopologyRequestObject) override;
  Result<api::Ping204Response> Ping(Ctx&, api::PingRequestObject) override;
  Result<api::GetTieringConfig200JSONResponse> GetTieringConfig(Ctx&, api::GetTieringConfigRequestObject) override;
  Result<api::SetTieringConfig204Response> SetTieringConfig(Ctx&, api::SetTieringConfigRequestObject) override;
  Result<api::GetTieringMetrics200TextResponse> GetTieringMetrics(Ctx&, api::GetTieringMetricsRequestObject) override;
  Result<api::GetNumaBalancing200JSONResponse> GetNumaBalancing(Ctx&, api::GetNumaBalancingRequestObject) override;
  // Needs user ID 0 and CAP_SYS_ADMIN; a refusal for lack of them gets an explanatory error.
  Result<api::SetNumaBalancing204Response> SetNumaBalancing(Ctx&, api::SetNumaBalancingRequestObject) override;
  // The single-process calls answer 204 without a body, whereas the tree calls below return the
  // PIDs concerned.
  Result<api::UntierProcess204Response> UntierProcess(Ctx&, api::UntierProcessRequestObject) override;
  Result<api::TierProcess204Response> TierProcess(Ctx&, api::TierProcessRequestObject) override;
  Result<api::GetTieringProcesses200JSONResponse> GetTieringProcesses(Ctx&, api::GetTieringProcessesRequestObject) override;
  Result<api::UntierProcessTree200JSONResponse> UntierProcessTree(Ctx&, api::UntierProcessTreeRequestObject) override;
  Result<api::TierProcessTree200JSONResponse> TierProcessTree(Ctx&, api::TierProcessTreeRequestObject) override;
  Result<api::GetWSSHistory200JSONResponse> GetWSSHistory(Ctx&, api::GetWSSHistoryRequestObject) override;
  Result<api::GetWSSMetrics200TextResponse> GetWSSMetrics(Ctx&, api::GetWSSMetricsRequestObject) override;
  Result<api::GetWSSProcesses200JSONResponse> GetWSSProcesses(Ctx&, api::GetWSSProcessesRequestObject) override;
  Result<api::UnWSSProcessTree200JSONResponse> UnWSSProcessTree(Ctx&, api::UnWSSProcessTreeRequestObject) override;
  // Takes a duration besides the PID, which UnWSSProcessTree does not.
  Result<api::WSSProcessTree200JSONResponse> WSSProcessTree(Ctx&, api::WSSProcessTreeRequestObject) override;
  Result<api::GetWSSVersion200JSONResponse> GetWSSVersion(Ctx&, api::GetWSSVersionRequestObject) override;
};

}  // namespace cord::agent
