// The typed layer of the agent client: every operation read whole, its JSON answer decoded, and
// error answers turned into error values that come together with the record.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cordhost-client/client.h"

namespace cord::client {

// A base class rather than a plain member, because std::optional<void> is not a valid type and the
// field has to vanish for void.
template <class T>
struct JSON200Member {
  std::optional<T> JSON200;  // the decoded 200 body
};
// Reading JSON200 on a void response is therefore a compile error, not an empty value at run time.
template <>
struct JSON200Member<void> {};

// One answer from the agent. ParseResponse sets at most one of JSON200 and JSONDefault: the first
// for a JSON body with status 200, the second for other JSON bodies. Both stay empty when the
// content type is not JSON, and Body holds the text in every case.
template <class T>
struct TypedResponse : JSON200Member<T> {
  using Body200 = T;
  std::string Body;                          // as received
  // Its own body field is emptied by ParseResponse, so read the text from Body instead.
  std::optional<Response> HTTPResponse;      // status and headers
  // For a void response any JSON body lands here, even with status 200, and Error then reports it.
  std::optional<api::ErrorBody> JSONDefault;  // a decoded error body

  // "404 Not Found", or "" without a response.
  std::string Status() const { return HTTPResponse ? HTTPResponse->status : ""; }
  // Zero is not an HTTP status, so it cannot be confused with a real answer.
  int StatusCode() const { return HTTPResponse ? HTTPResponse->status_code : 0; }
  // An error body, else an error status with the body's text, else nothing.
  std::optional<cord::Error> Error() const;
  // A one-line description for the log.
  std::string String() const;
};

// A record and the error that comes with it; either may be absent.
template <class R>
struct Answer {
  // Present whenever an answer arrived and could be decoded, error statuses included. A 404 with a
  // text body gives both a response and an error, while a refused connection gives the error
  // alone.
  std::optional<R> response;
  // Check this first: a present response does not by itself mean success.
  std::optional<Error> error;
};

using PingResponse = TypedResponse<void>;
using GetSystemMetricsResponse = TypedResponse<void>;  // Prometheus text, kept in Body
using GetTopologyResponse = TypedResponse<api::Machine>;
using GetProcessesResponse = TypedResponse<std::vector<api::Process>>;
using GetTieringConfigResponse = TypedResponse<api::TieringConfig>;
using SetTieringConfigResponse = TypedResponse<void>;
using GetTieringMetricsResponse = TypedResponse<void>;
using GetNumaBalancingResponse = TypedResponse<uint32_t>;
using SetNumaBalancingResponse = TypedResponse<void>;
using UntierProcessResponse = TypedResponse<void>;
using TierProcessResponse = TypedResponse<void>;
using PIDListResponse = TypedResponse<std::vector<uint32_t>>;
using GetTieringProcessesResponse = PIDListResponse;
using UntierProcessTreeResponse = PIDListResponse;
using TierProcessTreeResponse = PIDListResponse;
using GetWSSHistoryResponse = TypedResponse<std::vector<api::WSSEntry>>;
using GetWSSMetricsResponse = TypedResponse<void>;
using GetWSSProcessesResponse = TypedResponse<std::vector<api::WSSEntry>>;
using UnWSSProcessTreeResponse = PIDListResponse;
using WSSProcessTreeResponse = PIDListResponse;
using GetWSSVersionResponse = TypedResponse<std::string>;

// Parsers: read the response, decode JSON by its content type, and return the record with the
// result of its Error. A body that does not decode gives the decoder's error and no record.
template <class T>
Answer<TypedResponse<T>> ParseResponse(Response rsp);
// For callers who already hold a raw Response, for example from Ping. The Response is consumed, so
// move it in to avoid copying the body.
inline Answer<PingResponse> ParsePingResponse(Response rsp) { return ParseResponse<void>(std::move(rsp)); }
// Shares the void parser with ping. The metrics text is not decoded and is read from Body.
inline Answer<GetSystemMetricsResponse> ParseGetSystemMetricsResponse(Response rsp) {
  return ParseResponse<void>(std::move(rsp));
}
// Only a JSON answer with status 200 fills JSON200. An error status with plain text leaves it
// empty and sets the error.
inline Answer<GetTopologyResponse> ParseGetTopologyResponse(Response rsp) {
  return ParseResponse<api::Machine>(std::move(rsp));
}

// Adds typed calls on top of another client and is itself a ClientInterface, so it also fits where
// a raw client is expected. Both kinds of call go through the same client_. The unique_ptr makes
// it movable but not copyable.
class ClientWithResponses final : public ClientInterface {
 public:
  // Takes ownership. The pointer must not be null, because the methods use client_ without
  // checking it.
  explicit ClientWithResponses(std::unique_ptr<ClientInterface> c) : client_(std::move(c)) {}
  // The reference is valid only while this object lives and still owns the client.
  ClientInterface& Raw() { return *client_; }

  // The typed methods return failures inside the Answer. The default e is a temporary that lasts
  // until the calling expression ends, long enough for the request.
  Answer<PingResponse> PingWithResponse(const Context& ctx, const Editors& e = {});
  Answer<GetSystemMetricsResponse> GetSystemMetricsWithResponse(const Context& ctx, const Editors& e = {});
  Answer<GetTopologyResponse> GetTopologyWithResponse(const Context& ctx, const Editors& e = {});
  Answer<GetProcessesResponse> GetProcessesWithResponse(const Context& ctx, const Editors& e = {});
  Answer<GetTieringConfigResponse> GetTieringConfigWithResponse(const Context& ctx, const Editors& e = {});
  // Returns no decoded value, so the outcome is read from error and StatusCode.
  Answer<SetTieringConfigResponse> SetTieringConfigWithResponse(const Context& ctx,
                                                                const SetTieringConfigJSONRequestBody& body,
                                                                const Editors& e = {});
  Answer<GetTieringMetricsResponse> GetTieringMetricsWithResponse(const Context& ctx, const Editors& e = {});
  // The setting arrives as a number in JSON200, where 0 is a real value and differs from an empty
  // optional.
  Answer<GetNumaBalancingResponse> GetNumaBalancingWithResponse(const Context& ctx, const Editors& e = {});
  Answer<SetNumaBalancingResponse> SetNumaBalancingWithResponse(const Context& ctx,
                                                                const SetNumaBalancingJSONRequestBody& body,
                                                                const Editors& e = {});
  // Concerns the one process named by PID and has no JSON200, in contrast to the tree variant
  // below.
  Answer<UntierProcessResponse> UntierProcessWithResponse(const Context& ctx, uint32_t PID, const Editors& e = {});
  Answer<TierProcessResponse> TierProcessWithResponse(const Context& ctx, uint32_t PID, const Editors& e = {});
  Answer<GetTieringProcessesResponse> GetTieringProcessesWithResponse(const Context& ctx, const Editors& e = {});
  // JSON200 carries a list of numbers, and an empty list is still a successful answer.
  Answer<UntierProcessTreeResponse> UntierProcessTreeWithResponse(const Context& ctx, uint32_t PID,
                                                                  const Editors& e = {});
  Answer<TierProcessTreeResponse> TierProcessTreeWithResponse(const Context& ctx, uint32_t PID, const Editors& e = {});
  // params has no default, so callers must pass a pointer explicitly. It has to stay valid until
  // the call returns.
  Answer<GetWSSHistoryResponse> GetWSSHistoryWithResponse(const Context& ctx, const GetWSSHistoryParams* params,
                                                          const Editors& e = {});
  Answer<GetWSSMetricsResponse> GetWSSMetricsWithResponse(const Context& ctx, const Editors& e = {});
  Answer<GetWSSProcessesResponse> GetWSSProcessesWithResponse(const Context& ctx, const Editors& e = {});
  Answer<UnWSSProcessTreeResponse> UnWSSProcessTreeWithResponse(const Context& ctx, uint32_t PID,
                                                                const Editors& e = {});
  Answer<WSSProcessTreeResponse> WSSProcessTreeWithResponse(const Context& ctx, uint32_t PID,
                                                            const WSSProcessTreeParams* params, const Editors& e = {});
  Answer<GetWSSVersionResponse> GetWSSVersionWithResponse(const Context& ctx, const Editors& e = {});

  // The raw operations, forwarded unchanged.
  Result<Response> GetSystemMetrics(const Context& ctx, const Editors& e = {}) override;
  // Default arguments of virtual functions follow the static type of the object, so each override
  // repeats = {} to allow short calls through this class too.
  Result<Response> GetProcesses(const Context& ctx, const Editors& e = {}) override;
  Result<Response> GetTopology(const Context& ctx, const Editors& e = {}) override;
  Result<Response> Ping(const Context& ctx, const Editors& e = {}) override;
  Result<Response> GetTieringConfig(const Context& ctx, const Editors& e = {}) override;
  // Sends a body the caller has already encoded, with contentType naming its format. The JSON
  // overload below takes the typed value instead.
  Result<Response> SetTieringConfigWithBody(const Context& ctx, std::string_view contentType, std::string body,
                                            const Editors& e = {}) override;
  Result<Response> SetTieringConfig(const Context& ctx, const SetTieringConfigJSONRequestBody& body,
                                    const Editors& e = {}) override;
  Result<Response> GetTieringMetrics(const Context& ctx, const Editors& e = {}) override;
  Result<Response> GetNumaBalancing(const Context& ctx, const Editors& e = {}) override;
  Result<Response> SetNumaBalancingWithBody(const Context& ctx, std::string_view contentType, std::string body,
                                            const Editors& e = {}) override;
  Result<Response> SetNumaBalancing(const Context& ctx, const SetNumaBalancingJSONRequestBody& body,
                                    const Editors& e = {}) override;
  Result<Response> UntierProcess(const Context& ctx, uint32_t PID, const Editors& e = {}) override;
  Result<Response> TierProcess(const Context& ctx, uint32_t PID, const Editors& e = {}) override;
  Result<Response> GetTieringProcesses(const Context& ctx, const Editors& e = {}) override;
  Result<Response> UntierProcessTree(const Context& ctx, uint32_t PID, const Editors& e = {}) override;
  Result<Response> TierProcessTree(const Context& ctx, uint32_t PID, const Editors& e = {}) override;
  // The pointer is passed through untouched and this class does not keep it.
  Result<Response> GetWSSHistory(const Context& ctx, const GetWSSHistoryParams* params, const Editors& e = {}) override;
  Result<Response> GetWSSMetrics(const Context& ctx, const Editors& e = {}) override;
  Result<Response> GetWSSProcesses(const Context& ctx, const Editors& e = {}) override;
  Result<Response> UnWSSProcessTree(const Context& ctx, uint32_t PID, const Editors& e = {}) override;
  Result<Response> WSSProcessTree(const Context& ctx, uint32_t PID, const WSSProcessTreeParams* params,
                                  const Editors& e = {}) override;
  Result<Response> GetWSSVersion(const Context& ctx, const Editors& e = {}) override;

 private:
  std::unique_ptr<ClientInterface> client_;
};

// NewClient, wrapped in the typed layer.
Result<std::unique_ptr<ClientWithResponses>> NewClientWithResponses(std::string server,
                                                                    const std::vector<ClientOption>& options = {});

}  // namespace cord::client
