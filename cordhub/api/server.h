// The manager's operation layer: request and response records of its six operations, the
// handler set interface, and the route table the shared frame serves.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cordhub/api/records.h"
#include "http/http.h"

namespace cord::hub {

// The built-in API document, decoded at program start (or why it could not be).
const Result<std::string>& SwaggerBytes();

struct FindHostsResponse {
  std::optional<std::vector<ComputeHost>> hosts;  // none: the body is null
  // When set, the body as EncodeHostList wrote it for these hosts (a listing kept between changes).
  std::shared_ptr<const std::string> body;
};
// The listing's body: the JSON list of the hosts (null for none) and a line feed.
Result<std::string> EncodeHostList(const std::optional<std::vector<ComputeHost>>& hosts);
struct AddHostResponse {
  ComputeHost host;  // 201
};
struct FindHostByIdResponse {
  std::optional<ComputeHost> host;  // none: 404 without body
};
struct DeleteHostResponse {
  bool found = false;  // 204, or 404 without body
};
struct GetPkgInfoResponse {
  PkgInfo info;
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
  virtual Result<void> Ping(http::Context&) = 0;
};

// Decodes an AddHost body; the error is the decoder's reason.
Result<NewComputeHost> DecodeNewComputeHost(std::string_view body);
Result<NewComputeHost> NewComputeHostFromJson(const json::Value& body);

std::vector<http::Operation> Operations(StrictServerInterface& server);

}  // namespace cord::hub
