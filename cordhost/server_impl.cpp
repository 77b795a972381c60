/*
 * Connects the API's operations to the core, topology, tiering and wss modules. Apart from Ping, a
 * handler calls its module, returns the module's error through Fail if there is one, and otherwise
 * moves the value into the response type. Calls through CordtierGet and CordtierSet pick the item
 * by a string name, and the getter fills a local variable that is used only on success. The
 * handlers keep no state of their own between requests.
 */
#include "cordhost/server_impl.h"

#include "lib/caps/caps.h"
#include "cordhost/core/metrics.h"
#include "cordhost/core/process.h"
#include "lib/metrics/format.h"
#include "cordhost/tiering/bridge.h"
#include "cordhost/tiering/metrics.h"
#include "cordhost/topology/topology.h"
#include "cordhost/wss/wss.h"

namespace cord::agent {

using namespace api;

Result<Ping204Response> StrictServerImpl::Ping(Ctx&, PingRequestObject) { return Ping204Response{}; }

// Two steps can fail separately, fetching the registry and formatting it, and either error becomes
// the answer. The double dereference goes through the Result and then the pointer it holds.
Result<GetSystemMetrics200TextResponse> StrictServerImpl::GetSystemMetrics(Ctx&, GetSystemMetricsRequestObject) {
  auto registry = core::SystemRegistry();
  if (!registry) return Fail(registry.error());
  auto text = metrics::FormatMetrics(**registry);
  if (!text) return Fail(text.error());
  return GetSystemMetrics200TextResponse{{std::move(*text)}};
}
Result<GetProcesses200JSONResponse> StrictServerImpl::GetProcesses(Ctx&, GetProcessesRequestObject) {
  // Default options mean the real /proc and a one-second sampling window, so a successful request
  // takes at least about a second.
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
  auto c = tiering::GetTieringConfig();
  if (!c) return Fail(c.error());
  return GetTieringConfig200JSONResponse{{std::move(*c)}};
}
Result<SetTieringConfig204Response> StrictServerImpl::SetTieringConfig(Ctx&, SetTieringConfigRequestObject req) {
  if (auto r = tiering::SetTieringConfig(req.Body); !r) return Fail(r.error());
  return SetTieringConfig204Response{};
}
Result<GetTieringMetrics200TextResponse> StrictServerImpl::GetTieringMetrics(Ctx&, GetTieringMetricsRequestObject) {
  auto text = tiering::FormatMetrics();
  if (!text) return Fail(text.error());
  return GetTieringMetrics200TextResponse{{std::move(*text)}};
}
// Reads the value as a number and passes it on unchanged.
Result<GetNumaBalancing200JSONResponse> StrictServerImpl::GetNumaBalancing(Ctx&, GetNumaBalancingRequestObject) {
  uint32_t v = 0;
  if (auto r = tiering::CordtierGet("numa_balancing", v); !r) return Fail(r.error());
  return GetNumaBalancing200JSONResponse{{v}};
}
Result<SetNumaBalancing204Response> StrictServerImpl::SetNumaBalancing(Ctx&, SetNumaBalancingRequestObject req) {
  // Stays null when the body has no numa_enabled, so an absent field reaches CordtierSet as null
  // and is not turned into 0.
  json::Value v = nullptr;
  if (req.Body.numa_enabled) v = *req.Body.numa_enabled;
  if (auto r = tiering::CordtierSet("numa_balancing", v); !r) {
    // The kernel's own refusal says only "errno 1"; name the right the unit did not give.
    const bool kernelSaidNo = r.error().Errnum() == EPERM || r.error().Errnum() == EACCES;
    // The explanation is added only if user ID 0 or CAP_SYS_ADMIN is really lacking. With both
    // held, an EPERM or EACCES has another cause and goes out unwrapped, as do other errors.
    if (kernelSaidNo && (!caps::Holds(caps::kRootUser) || !caps::Holds(CAP_SYS_ADMIN))) {
      return Fail(r.error().Wrap("Switching the kernel's NUMA balancing takes user ID 0 and CAP_SYS_ADMIN, which the "
                                 "agent lacks"));
    }
    return Fail(r.error());
  }
  return SetNumaBalancing204Response{};
}
// Acts on the one PID and answers without a body; UntierProcessTree uses the same "rm_targets"
// name but returns a PID list.
Result<UntierProcess204Response> StrictServerImpl::UntierProcess(Ctx&, UntierProcessRequestObject req) {
  if (auto r = tiering::CordtierSet("rm_targets", req.PID); !r) return Fail(r.error());
  return UntierProcess204Response{};
}
Result<TierProcess204Response> StrictServerImpl::TierProcess(Ctx&, TierProcessRequestObject req) {
  // The counterpart of "rm_targets"; GetTieringProcesses reads the list under a third name,
  // "targets".
  if (auto r = tiering::CordtierSet("add_targets", req.PID); !r) return Fail(r.error());
  return TierProcess204Response{};
}
Result<GetTieringProcesses200JSONResponse> StrictServerImpl::GetTieringProcesses(Ctx&, GetTieringProcessesRequestObject) {
  PIDList pids;
  if (auto r = tiering::CordtierGet("targets", pids); !r) return Fail(r.error());
  return GetTieringProcesses200JSONResponse{{std::move(pids)}};
}
Result<UntierProcessTree200JSONResponse> StrictServerImpl::UntierProcessTree(Ctx&, UntierProcessTreeRequestObject req) {
  // SetProcessTree takes the root PID and returns the PIDs that become the answer, so the client
  // learns more than the one it sent.
  auto pids = tiering::SetProcessTree("rm_targets", req.PID);
  if (!pids) return Fail(pids.error());
  return UntierProcessTree200JSONResponse{{std::move(*pids)}};
}
Result<TierProcessTree200JSONResponse> StrictServerImpl::TierProcessTree(Ctx&, TierProcessTreeRequestObject req) {
  auto pids = tiering::SetProcessTree("add_targets", req.PID);
  if (!pids) return Fail(pids.error());
  return TierProcessTree200JSONResponse{{std::move(*pids)}};
}
Result<GetWSSHistory200JSONResponse> StrictServerImpl::GetWSSHistory(Ctx&, GetWSSHistoryRequestObject req) {
  // Both bounds are passed on as they were bound from the request, with no check or default here.
  auto list = tiering::GetWSSHistory(req.Params.StartTimestamp, req.Params.EndTimestamp);
  if (!list) return Fail(list.error());
  return GetWSSHistory200JSONResponse{{std::move(*list)}};
}
Result<GetWSSMetrics200TextResponse> StrictServerImpl::GetWSSMetrics(Ctx&, GetWSSMetricsRequestObject) {
  auto text = wss::FormatWSSMetrics();
  if (!text) return Fail(text.error());
  return GetWSSMetrics200TextResponse{{std::move(*text)}};
}
Result<GetWSSProcesses200JSONResponse> StrictServerImpl::GetWSSProcesses(Ctx&, GetWSSProcessesRequestObject) {
  tiering::WSSEntries list;
  // The "_objects" name fills whole entries, unlike "targets" above, which fills plain PIDs.
  if (auto r = tiering::CordtierGet("wss_targets_objects", list); !r) return Fail(r.error());
  return GetWSSProcesses200JSONResponse{{std::move(list)}};
}
Result<UnWSSProcessTree200JSONResponse> StrictServerImpl::UnWSSProcessTree(Ctx&, UnWSSProcessTreeRequestObject req) {
  // Removal needs no duration and so goes straight to SetProcessTree, while WSSProcessTree goes
  // through the wss module.
  auto pids = tiering::SetProcessTree("rm_wss_targets", req.PID);
  if (!pids) return Fail(pids.error());
  return UnWSSProcessTree200JSONResponse{{std::move(*pids)}};
}
Result<WSSProcessTree200JSONResponse> StrictServerImpl::WSSProcessTree(Ctx&, WSSProcessTreeRequestObject req) {
  // Duration is handed over as received; any rule about its value is left to EnableWSSProcessTree.
  auto pids = wss::EnableWSSProcessTree(req.PID, req.Params.Duration);
  if (!pids) return Fail(pids.error());
  return WSSProcessTree200JSONResponse{{std::move(*pids)}};
}
Result<GetWSSVersion200JSONResponse> StrictServerImpl::GetWSSVersion(Ctx&, GetWSSVersionRequestObject) {
  std::string v;
  if (auto r = tiering::CordtierGet("wss_version", v); !r) return Fail(r.error());
  return GetWSSVersion200JSONResponse{{std::move(v)}};
}

}  // namespace cord::agent
