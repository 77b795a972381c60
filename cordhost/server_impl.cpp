#include "server_impl.h"

#include "core/process.h"
#include "topology/topology.h"

namespace cord::agent {

using namespace api;

namespace {
// Operations whose work has not been built yet say so instead of pretending.
std::unexpected<Error> NotImplemented() { return Fail("not implemented"); }
}  // namespace

Result<Ping204Response> StrictServerImpl::Ping(Ctx&, PingRequestObject) { return Ping204Response{}; }

Result<GetSystemMetrics200TextResponse> StrictServerImpl::GetSystemMetrics(Ctx&, GetSystemMetricsRequestObject) {
  return NotImplemented();
}
Result<GetProcesses200JSONResponse> StrictServerImpl::GetProcesses(Ctx&, GetProcessesRequestObject) {
  auto list = core::GetProcesses();
  if (!list) return Fail(list.error());
  return GetProcesses200JSONResponse{{std::move(*list)}};
}
Result<GetTopology200JSONResponse> StrictServerImpl::GetTopology(Ctx&, GetTopologyRequestObject) {
  auto machine = topology::GetTopology();
  if (!machine) return Fail(machine.error());
  return GetTopology200JSONResponse{{std::move(*machine)}};
}
Result<GetTieringConfig200JSONResponse> StrictServerImpl::GetTieringConfig(Ctx&, GetTieringConfigRequestObject) {
  return NotImplemented();
}
Result<SetTieringConfig204Response> StrictServerImpl::SetTieringConfig(Ctx&, SetTieringConfigRequestObject) {
  return NotImplemented();
}
Result<GetTieringMetrics200TextResponse> StrictServerImpl::GetTieringMetrics(Ctx&, GetTieringMetricsRequestObject) {
  return NotImplemented();
}
Result<GetNumaBalancing200JSONResponse> StrictServerImpl::GetNumaBalancing(Ctx&, GetNumaBalancingRequestObject) {
  return NotImplemented();
}
Result<SetNumaBalancing204Response> StrictServerImpl::SetNumaBalancing(Ctx&, SetNumaBalancingRequestObject) {
  return NotImplemented();
}
Result<UntierProcess204Response> StrictServerImpl::UntierProcess(Ctx&, UntierProcessRequestObject) {
  return NotImplemented();
}
Result<TierProcess204Response> StrictServerImpl::TierProcess(Ctx&, TierProcessRequestObject) {
  return NotImplemented();
}
Result<GetTieringProcesses200JSONResponse> StrictServerImpl::GetTieringProcesses(Ctx&, GetTieringProcessesRequestObject) {
  return NotImplemented();
}
Result<UntierProcessTree200JSONResponse> StrictServerImpl::UntierProcessTree(Ctx&, UntierProcessTreeRequestObject) {
  return NotImplemented();
}
Result<TierProcessTree200JSONResponse> StrictServerImpl::TierProcessTree(Ctx&, TierProcessTreeRequestObject) {
  return NotImplemented();
}
Result<GetWSSHistory200JSONResponse> StrictServerImpl::GetWSSHistory(Ctx&, GetWSSHistoryRequestObject) {
  return NotImplemented();
}
Result<GetWSSMetrics200TextResponse> StrictServerImpl::GetWSSMetrics(Ctx&, GetWSSMetricsRequestObject) {
  return NotImplemented();
}
Result<GetWSSProcesses200JSONResponse> StrictServerImpl::GetWSSProcesses(Ctx&, GetWSSProcessesRequestObject) {
  return NotImplemented();
}
Result<UnWSSProcessTree200JSONResponse> StrictServerImpl::UnWSSProcessTree(Ctx&, UnWSSProcessTreeRequestObject) {
  return NotImplemented();
}
Result<WSSProcessTree200JSONResponse> StrictServerImpl::WSSProcessTree(Ctx&, WSSProcessTreeRequestObject) {
  return NotImplemented();
}
Result<GetWSSVersion200JSONResponse> StrictServerImpl::GetWSSVersion(Ctx&, GetWSSVersionRequestObject) {
  return NotImplemented();
}

}  // namespace cord::agent
