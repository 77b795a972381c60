// The manager's operation layer: request and response records of its six operations, the
// handler set interface, and the route table the shared frame serves.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cordhub/api/records.h"
#include "lib/http/http.h"

namespace cord::hub {

// The built-in API document, decoded at program start (or why it could not be).
const Result<std::string>& SwaggerBytes();

// Response records write themselves (http::Answer), as the agent's do.
struct FindHostsResponse {
  std::optional<std::vector<ComputeHost>> hosts;  // none: the body is null
  // When set, the body as EncodeHostList wrote it for these hosts (a listing kept between changes).
  std::shared_ptr<const std::string> body;
  void Write(http::Response& res) const;
};
// The listing's body: the JSON list of the hosts (null for none) and a line feed.
Result<std::string> EncodeHostList(const std::optional<std::vector<ComputeHost>>& hosts);
struct AddHostResponse {
  ComputeHost host;  // 201
  void Write(http::Response& res) const;
};
struct FindHostByIdResponse {
  std::optional<ComputeHost> host;  // none: 404 without body
  void Write(http::Response& res) const;
};
struct DeleteHostResponse {
  bool found = false;  // 204, or 404 without body
  void Write(http::Response& res) const { res.status = found ? 204 : 404; }
};
struct GetPkgInfoResponse {
  PkgInfo info;
  void Write(http::Response& res) const;
};
struct PingResponse {
  void Write(http::Response& res) const { res.status = 204; }
};

struct AddHostRequestObject {
  NewComputeHost Body;
};
struct IDRequestObject {
  uint64_t ID = 0;
};

class StrictServerInterface {
 public:
  virtual ~StrictServerInterface() = default;
  virtual Result<FindHostsResponse> FindHosts(http::Context&) = 0;
  virtual Result<AddHostResponse> AddHost(http::Context&, AddHostRequestObject) = 0;
  virtual Result<FindHostByIdResponse> FindHostById(http::Context&, IDRequestObject) = 0;
  virtual Result<DeleteHostResponse> DeleteHost(http::Context&, IDRequestObject) = 0;
  virtual Result<GetPkgInfoResponse> GetPkgInfo(http::Context&) = 0;
  virtual Result<PingResponse> Ping(http::Context&) = 0;
};

std::vector<http::Operation> Operations(StrictServerInterface& server);

}  // namespace cord::hub
