// The manager's service object: the registry and the three supervised programs, built in order
// at start and closed in order at the end, and the handlers of the manager API.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "cordhost-client/client.h"
#include "cordhub/api/server.h"
#include "cordhub/caddy/instance.h"
#include "cordhub/config.h"
#include "cordhub/grafana/instance.h"
#include "cordhub/prometheus/instance.h"
#include "cordhub/registry/registry.h"

namespace cord::hub {

struct ServiceOptions {
  std::string db_path = kDatabasePath;
  std::string pkg_info_path = kPkgInfoPath;
  // How long an agent may take to answer the ping of an addition.
  std::chrono::milliseconds ping_timeout{10000};
  // Polled while another manager holds the database.
  std::function<bool()> interrupted;
  monitor::Options monitor;
};

class StrictServerImpl final : public StrictServerInterface {
 public:
  static Result<std::unique_ptr<StrictServerImpl>> New(const GlobalConfig& cfg, ServiceOptions opts = {});
  ~StrictServerImpl() override;
  // Stops Grafana, Prometheus and Caddy and closes the database, logging each step.
  void Close();

  Result<FindHostsResponse> FindHosts(http::Context&) override;
  Result<AddHostResponse> AddHost(http::Context&, AddHostRequestObject) override;
  Result<FindHostByIdResponse> FindHostById(http::Context&, IDRequestObject) override;
  Result<DeleteHostResponse> DeleteHost(http::Context&, IDRequestObject) override;
  Result<GetPkgInfoResponse> GetPkgInfo(http::Context&) override;
  Result<PingResponse> Ping(http::Context&) override;

 private:
  StrictServerImpl() = default;
  // skip_damaged: a record that does not decode is logged and left out instead of failing.
  Result<std::vector<ComputeHost>> ReadHosts(registry::Txn& tx, bool skip_damaged = false);
  // Called after every write transaction, whatever its outcome.
  void ForgetListing();

  ServiceOptions opts_;
  // The agents' scheme and the client that carries their TLS settings and login.
  std::string agent_scheme_ = "http";
  std::shared_ptr<client::HttpRequestDoer> agent_doer_;
  std::unique_ptr<registry::DB> db;
  std::unique_ptr<prometheus::Instance> prom;
  std::unique_ptr<grafana::Instance> graf;
  std::unique_ptr<caddy::Instance> cadd;
  bool closed_ = false;

  // The registry changes only through this manager (it holds the database's lock), so the
  // encoded listing is kept from one change to the next.
  std::mutex listing_mu_;
  std::shared_ptr<const std::string> listing_;
  uint64_t listing_gen_ = 0;  // counts the changes; a listing read across one is not kept
};

}  // namespace cord::hub
