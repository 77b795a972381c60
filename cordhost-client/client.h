// Client of the host agent's REST API: a raw layer with one operation per API operation that
// builds the request, lets editors adjust it and hands back the raw HTTP response, and a
// typed layer (responses.h) that decodes answers and turns error answers into error values.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/agentapi/records.h"
#include "lib/error/error.h"

namespace cord::client {

// What a caller gives every call: an optional deadline and a flag that cancels the call.
struct Context {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::shared_ptr<std::atomic<bool>> cancelled;

  static Context Background() { return {}; }
  static Context WithTimeout(std::chrono::milliseconds d) { return {std::chrono::steady_clock::now() + d, nullptr}; }
  static Context WithCancel() { return {std::nullopt, std::make_shared<std::atomic<bool>>(false)}; }
  void Cancel() const {
    if (cancelled) *cancelled = true;
  }
  // "context canceled", "context deadline exceeded" or nothing.
  std::optional<std::string> Err() const;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// The first value of the header called name, compared regardless of case ("" when missing).
std::string HeaderValue(const Headers& headers, std::string_view name);

struct Request {
  std::string method;
  std::string url;
  Headers headers;
  std::optional<std::string> body;  // absent: no body at all
  Context context;
};

struct Response {
  int status_code = 0;
  std::string status;  // "404 Not Found"
  Headers headers;
  std::string body;  // received whole by the executor
};

// The standard reason phrase of an HTTP status ("" for an unknown one).
std::string_view StatusText(int code);

// Sends one request; transport failures come back as errors, any status as a response.
class HttpRequestDoer {
 public:
  virtual ~HttpRequestDoer() = default;
  virtual Result<Response> Do(const Request& req) = 0;
};

// How to reach an agent that speaks TLS or asks for a login (an https server URL).
struct Transport {
  std::string ca_file;    // authority of the agent's certificate; "" for the system's
  std::string cert_file;  // client certificate and key, for an agent that asks for one
  std::string key_file;
  std::string username;   // a login is sent when set
  std::string password;
};

// The platform HTTP client (libcurl) with its defaults: no overall time limit, proxies from the
// environment. Safe to use from several threads at once.
std::shared_ptr<HttpRequestDoer> NewCurlDoer(Transport transport = {});

using RequestEditorFn = std::function<Result<void>(const Context&, Request&)>;

class Client;
using ClientOption = std::function<Result<void>(Client&)>;

// Options.
ClientOption WithHTTPClient(std::shared_ptr<HttpRequestDoer> doer);
ClientOption WithRequestEditorFn(RequestEditorFn fn);

// Parameter and body records of the operations that need them.
struct GetWSSHistoryParams {
  uint64_t StartTimestamp = 0;  // startTimestamp
  uint64_t EndTimestamp = 0;    // endTimestamp
};
struct WSSProcessTreeParams {
  uint64_t Duration = 0;  // duration
};
struct SetNumaBalancingJSONRequestBody {
  std::optional<uint32_t> numa_enabled;  // "numa-enabled", left out when absent
};
using SetTieringConfigJSONRequestBody = api::TieringConfig;

using Editors = std::vector<RequestEditorFn>;

// The raw operations.
class ClientInterface {
 public:
  virtual ~ClientInterface() = default;
  virtual Result<Response> GetSystemMetrics(const Context& ctx, const Editors& editors = {}) = 0;
  virtual Result<Response> GetProcesses(const Context& ctx, const Editors& editors = {}) = 0;
  virtual Result<Response> GetTopology(const Context& ctx, const Editors& editors = {}) = 0;
  virtual Result<Response> Ping(const Context& ctx, const Editors& editors = {}) = 0;
  virtual Result<Response> GetTieringConfig(const Context& ctx, const Editors& editors = {}) = 0;
  virtual Result<Response> SetTieringConfigWithBody(const Context& ctx, std::string_view contentType, std::string body,
                                                    const Editors& editors = {}) = 0;
  virtual Result<Response> SetTieringConfig(const Context& ctx, const SetTieringConfigJSONRequestBody& body,
                                            const Editors& editors = {}) = 0;
  virtual Result<Response> GetTieringMetrics(const Context& ctx, const Editors& editors = {}) = 0;
  virtual Result<Response> GetNumaBalancing(const Context& ctx, const Editors& editors = {}) = 0;
  virtual Result<Response> SetNumaBalancingWithBody(const Context& ctx, std::string_view contentType, std::string body,
                                                    const Editors& editors = {}) = 0;
  virtual Result<Response> SetNumaBalancing(const Context& ctx, const SetNumaBalancingJSONRequestBody& body,
                                            const Editors& editors = {}) = 0;
  virtual Result<Response> UntierProcess(const Context& ctx, uint32_t PID, const Editors& editors = {}) = 0;
  virtual Result<Response> TierProcess(const Context& ctx, uint32_t PID, const Editors& editors = {}) = 0;
  virtual Result<Response> GetTieringProcesses(const Context& ctx, const Editors& editors = {}) = 0;
  virtual Result<Response> UntierProcessTree(const Context& ctx, uint32_t PID, const Editors& editors = {}) = 0;
  virtual Result<Response> TierProcessTree(const Context& ctx, uint32_t PID, const Editors& editors = {}) = 0;
  virtual Result<Response> GetWSSHistory(const Context& ctx, const GetWSSHistoryParams* params,
                                         const Editors& editors = {}) = 0;
  virtual Result<Response> GetWSSMetrics(const Context& ctx, const Editors& editors = {}) = 0;
  virtual Result<Response> GetWSSProcesses(const Context& ctx, const Editors& editors = {}) = 0;
  virtual Result<Response> UnWSSProcessTree(const Context& ctx, uint32_t PID, const Editors& editors = {}) = 0;
  virtual Result<Response> WSSProcessTree(const Context& ctx, uint32_t PID, const WSSProcessTreeParams* params,
                                          const Editors& editors = {}) = 0;
  virtual Result<Response> GetWSSVersion(const Context& ctx, const Editors& editors = {}) = 0;
};

class Client final : public ClientInterface {
 public:
  std::string Server;  // base URL, ending in "/"
  std::shared_ptr<HttpRequestDoer> Doer;
  std::vector<RequestEditorFn> RequestEditors;

  Result<Response> GetSystemMetrics(const Context& ctx, const Editors& editors = {}) override;
  Result<Response> GetProcesses(const Context& ctx, const Editors& editors = {}) override;
  Result<Response> GetTopology(const Context& ctx, const Editors& editors = {}) override;
  Result<Response> Ping(const Context& ctx, const Editors& editors = {}) override;
  Result<Response> GetTieringConfig(const Context& ctx, const Editors& editors = {}) override;
  Result<Response> SetTieringConfigWithBody(const Context& ctx, std::string_view contentType, std::string body,
                                            const Editors& editors = {}) override;
  Result<Response> SetTieringConfig(const Context& ctx, const SetTieringConfigJSONRequestBody& body,
                                    const Editors& editors = {}) override;
  Result<Response> GetTieringMetrics(const Context& ctx, const Editors& editors = {}) override;
  Result<Response> GetNumaBalancing(const Context& ctx, const Editors& editors = {}) override;
  Result<Response> SetNumaBalancingWithBody(const Context& ctx, std::string_view contentType, std::string body,
                                            const Editors& editors = {}) override;
  Result<Response> SetNumaBalancing(const Context& ctx, const SetNumaBalancingJSONRequestBody& body,
                                    const Editors& editors = {}) override;
  Result<Response> UntierProcess(const Context& ctx, uint32_t PID, const Editors& editors = {}) override;
  Result<Response> TierProcess(const Context& ctx, uint32_t PID, const Editors& editors = {}) override;
  Result<Response> GetTieringProcesses(const Context& ctx, const Editors& editors = {}) override;
  Result<Response> UntierProcessTree(const Context& ctx, uint32_t PID, const Editors& editors = {}) override;
  Result<Response> TierProcessTree(const Context& ctx, uint32_t PID, const Editors& editors = {}) override;
  Result<Response> GetWSSHistory(const Context& ctx, const GetWSSHistoryParams* params,
                                 const Editors& editors = {}) override;
  Result<Response> GetWSSMetrics(const Context& ctx, const Editors& editors = {}) override;
  Result<Response> GetWSSProcesses(const Context& ctx, const Editors& editors = {}) override;
  Result<Response> UnWSSProcessTree(const Context& ctx, uint32_t PID, const Editors& editors = {}) override;
  Result<Response> WSSProcessTree(const Context& ctx, uint32_t PID, const WSSProcessTreeParams* params,
                                  const Editors& editors = {}) override;
  Result<Response> GetWSSVersion(const Context& ctx, const Editors& editors = {}) override;

 private:
  Result<Response> Send(Result<Request> req, const Context& ctx, const Editors& editors);
};

// Sets Server, applies the options in order (the first failure is returned), makes Server end in
// "/" and installs the platform HTTP client unless an option set an executor.
Result<std::unique_ptr<Client>> NewClient(std::string server, const std::vector<ClientOption>& options = {});

// Request builders: the base URL and the operation's arguments give the request.
Result<Request> NewGetSystemMetricsRequest(std::string_view server);
Result<Request> NewGetProcessesRequest(std::string_view server);
Result<Request> NewGetTopologyRequest(std::string_view server);
Result<Request> NewPingRequest(std::string_view server);
Result<Request> NewGetTieringConfigRequest(std::string_view server);
Result<Request> NewSetTieringConfigRequestWithBody(std::string_view server, std::string_view contentType, std::string body);
Result<Request> NewSetTieringConfigRequest(std::string_view server, const SetTieringConfigJSONRequestBody& body);
Result<Request> NewGetTieringMetricsRequest(std::string_view server);
Result<Request> NewGetNumaBalancingRequest(std::string_view server);
Result<Request> NewSetNumaBalancingRequestWithBody(std::string_view server, std::string_view contentType, std::string body);
Result<Request> NewSetNumaBalancingRequest(std::string_view server, const SetNumaBalancingJSONRequestBody& body);
Result<Request> NewUntierProcessRequest(std::string_view server, uint32_t PID);
Result<Request> NewTierProcessRequest(std::string_view server, uint32_t PID);
Result<Request> NewGetTieringProcessesRequest(std::string_view server);
Result<Request> NewUntierProcessTreeRequest(std::string_view server, uint32_t PID);
Result<Request> NewTierProcessTreeRequest(std::string_view server, uint32_t PID);
Result<Request> NewGetWSSHistoryRequest(std::string_view server, const GetWSSHistoryParams* params);
Result<Request> NewGetWSSMetricsRequest(std::string_view server);
Result<Request> NewGetWSSProcessesRequest(std::string_view server);
Result<Request> NewUnWSSProcessTreeRequest(std::string_view server, uint32_t PID);
Result<Request> NewWSSProcessTreeRequest(std::string_view server, uint32_t PID, const WSSProcessTreeParams* params);
Result<Request> NewGetWSSVersionRequest(std::string_view server);

}  // namespace cord::client
