/*
 * Implements the manager's request handlers over the registry and three services it starts:
 * Prometheus, Grafana and Caddy. New opens the database first, reads the stored hosts and hands
 * them to the services as scrape targets and routes. AddHost and DeleteHost change the record, the
 * target and the route inside one write transaction, and run undo steps on the services if that
 * transaction fails. FindHosts answers from a cached body that both of them discard. Close stops
 * the services and then releases the database.
 */
#include "cordhub/server_impl.h"

#include <fmt/format.h>

#include "lib/fs/fs.h"
#include "lib/log/log.h"
#include "lib/proc/proc.h"
#include "cordhost-client/responses.h"
#include "lib/version/version.h"

namespace cord::hub {

namespace {

// Does not double a trailing slash: "/data/" and "caddy" give "/data/caddy". An empty dir gives
// the bare name.
std::string Join(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

// Undo steps of a change that the registry did not keep, run newest first.
class Undo {
 public:
  void Push(std::function<Result<void>()> fn) { steps_.push_back(std::move(fn)); }
  // A failing step is logged and the rest still run. Nothing runs on destruction, so after a
  // successful change the steps are simply dropped.
  void Run() {
    for (auto it = steps_.rbegin(); it != steps_.rend(); ++it)
      if (auto r = (*it)(); !r) log::Line(r.error().Long());
    steps_.clear();
  }
  void Clear() { steps_.clear(); }

 private:
  std::vector<std::function<Result<void>()>> steps_;
};

}  // namespace

// Whatever has started is moved into s at once, so a later failure can stop it through s->Close().
Result<std::unique_ptr<StrictServerImpl>> StrictServerImpl::New(const GlobalConfig& cfg, ServiceOptions opts) {
  std::unique_ptr<StrictServerImpl> s(new StrictServerImpl());
  s->opts_ = std::move(opts);
  if (auto r = fs::MkdirAll(cfg.DataDir, 0755); !r)
    return Fail(std::move(r.error()).Wrap(fmt::format("Failed to create data directory {}", cfg.DataDir)));

  // Stops what is already running before the error goes back. The destructor calls Close again,
  // which returns at once because closed_ is set.
  auto fail = [&](Error e) -> Result<std::unique_ptr<StrictServerImpl>> {
    s->Close();
    return Fail(std::move(e));
  };

  registry::OpenOptions dbo;
  dbo.interrupted = s->opts_.interrupted;
  dbo.version = std::string(version::Package());
  dbo.on_wait = [&] { log::Printf("Waiting for another process to release the database {}", s->opts_.db_path); };
  auto db = registry::DB::Open(s->opts_.db_path, dbo);
  if (!db) return fail(db.error());
  s->db = std::move(*db);
  log::Printf("Opened database {}", s->opts_.db_path);

  std::vector<ComputeHost> hosts;
  // Created here so that the handlers can use GetBucket, which fails on a missing bucket, even
  // before the first host is added.
  auto created = s->db->Update([&](registry::Txn& tx) -> Result<void> {
    auto b = tx.CreateBucketIfNotExists(kHostsBucket);
    if (!b) return Fail(b.error());
    return {};
  });
  if (!created) return fail(created.error());
  // One damaged record must not keep the whole cell down; the API still reports it.
  auto read = s->db->View([&](registry::Txn& tx) -> Result<void> {
    auto h = s->ReadHosts(tx, true);
    if (!h) return Fail(h.error());
    hosts = std::move(*h);
    return {};
  });
  if (!read) return fail(read.error());

  s->agent_scheme_ = cfg.Agent.Scheme();
  s->agent_doer_ = client::NewCurlDoer(
      {cfg.Agent.CAFile, cfg.Agent.CertFile, cfg.Agent.KeyFile, cfg.Agent.Username, cfg.Agent.Password});

  std::vector<std::string> targets;
  for (const auto& h : hosts) targets.push_back(DialText(h.address, h.PortOrDefault()));
  auto interval = static_cast<int64_t>(cfg.Prometheus.ScrapeInterval);
  // Keeps the timeout below the interval: an interval of 60 gives 50.
  auto timeout = interval - 10;

  auto self = proc::SelfDir();
  auto install = [&](const std::string& set, const char* name) {
    // A configured directory wins. Otherwise the service is looked for beside this program: with a
    // program directory of /opt/cord, Prometheus is expected in /opt/cord/prometheus. If that
    // directory cannot be found, the empty setting is passed on.
    return !set.empty() || !self ? set : Join(*self, name);
  };

  auto prom = prometheus::Instance::New(install(cfg.Prometheus.InstallDir, "prometheus"), Join(cfg.DataDir, "prometheus"),
                                        Join(cfg.LogDir, "prometheus.log"), cfg.Prometheus.Port, interval, interval,
                                        timeout, targets, s->opts_.monitor,
                                        {cfg.Prometheus.RemoteWriteURL, cfg.Prometheus.RemoteWriteUsername,
                                         cfg.Prometheus.RemoteWritePassword},
                                        cfg.Agent, cfg.Secured());
  if (!prom) return fail(prom.error());
  s->prom = std::move(*prom);
  log::Printf("Started Prometheus on {}", cfg.Prometheus.Port);

  // A secured cell has no built-in administrator password: one is made for it and kept.
  const std::string grafDir = Join(cfg.DataDir, "grafana");
  // A configured password is used as it is. Without one, a secured cell takes the password kept in
  // the Grafana data directory, and any other cell takes the default.
  std::string admin = cfg.Grafana.AdminPassword;
  if (admin.empty() && cfg.Secured()) {
    const std::string path = Join(grafDir, "admin-password");
    auto kept = grafana::KeptAdminPassword(path);
    if (!kept) return fail(kept.error());
    admin = std::move(kept->password);
    // The log names the file and not the password.
    if (kept->made) log::Printf("Generated a Grafana administrator password; it is in {}", path);
    else log::Printf("The Grafana administrator password is in {}", path);
  } else if (admin.empty()) {
    admin = grafana::kDefaultAdminPassword;
  }
  auto graf = grafana::Instance::New(install(cfg.Grafana.InstallDir, "grafana"), grafDir, cfg.LogDir, cfg.Grafana.Port,
                                     cfg.Prometheus.Port, cfg.Caddy.Port, admin, s->opts_.monitor,
                                     grafana::Access{cfg.Secured(), !cfg.Caddy.LoginUser.empty()});
  if (!graf) return fail(graf.error());
  s->graf = std::move(*graf);
  log::Printf("Started Grafana on {}", cfg.Grafana.Port);

  // Gets the same host list the scrape targets were built from, so routes and targets start out in
  // step.
  auto cadd = caddy::Instance::New(install(cfg.Caddy.InstallDir, "caddy"), Join(cfg.DataDir, "caddy"), cfg.LogDir, cfg.Port,
                                   cfg.Caddy.Port, cfg.Prometheus.Port, cfg.Grafana.Port, hosts, s->opts_.monitor,
                                   caddy::Security{cfg.Agent, cfg.ManagerTls, cfg.Caddy.LoginUser, cfg.Caddy.LoginHash,
                                                   cfg.Caddy.CertFile, cfg.Caddy.KeyFile});
  if (!cadd) return fail(cadd.error());
  s->cadd = std::move(*cadd);
  log::Printf("Started Caddy on {}", cfg.Caddy.Port);
  return s;
}

StrictServerImpl::~StrictServerImpl() { Close(); }

// Used by a failed New as well, so members may still be null. An error is logged and the remaining
// services are still stopped.
void StrictServerImpl::Close() {
  if (closed_) return;
  closed_ = true;
  auto stop = [](auto& member, const char* name) {
    if (!member) return;
    if (auto r = member->Close(); !r) log::Line(r.error().Long());
    else log::Printf("Stopped {}", name);
  };
  stop(graf, "Grafana");
  stop(prom, "Prometheus");
  stop(cadd, "Caddy");
  // The database goes last because its lock holds back another manager: that one waits in New
  // before it starts services of its own.
  if (db) {
    if (auto r = db->Close(); !r) log::Line(r.error().Long());
    else log::Printf("Closed database {}", opts_.db_path);
  }
}

// Hosts come back in the byte order of their keys, so ID 10 precedes ID 2.
Result<std::vector<ComputeHost>> StrictServerImpl::ReadHosts(registry::Txn& tx, bool skip_damaged) {
  auto b = tx.GetBucket(kHostsBucket);
  if (!b) return Fail(b.error());
  std::vector<ComputeHost> hosts;
  auto r = b->ForEach([&](std::string_view key, std::string_view value) -> Result<void> {
    auto h = DecodeHost(value);
    if (!h && skip_damaged) {
      log::Printf("Skipping compute host {}: {}", key, h.error().Short());
      // Success here keeps the walk going; returning the error would end it at this record.
      return {};
    }
    if (!h) return Fail(h.error());
    hosts.push_back(std::move(*h));
    return {};
  });
  if (!r) return Fail(r.error());
  return hosts;
}

void StrictServerImpl::ForgetListing() {
  std::lock_guard lock(listing_mu_);
  listing_.reset();
  // The generation tells a FindHosts that is still building its body that the registry may have
  // changed since it began.
  listing_gen_++;
}

Result<FindHostsResponse> StrictServerImpl::FindHosts(http::Context&) {
  FindHostsResponse out;
  uint64_t gen;
  {
    std::lock_guard lock(listing_mu_);
    if (listing_) {
      // On this path only the body is filled. The response shares ownership of the string, so a
      // later reset of listing_ does not take it away.
      out.body = listing_;
      return out;
    }
    // Taken before the read. If it is 4 here and an addition raises it to 5 meanwhile, the body
    // may lack the new host: it is still returned, but not cached.
    gen = listing_gen_;
  }
  auto r = db->View([&](registry::Txn& tx) -> Result<void> {
    auto hosts = ReadHosts(tx);
    if (!hosts) return Fail(hosts.error());
    if (!hosts->empty()) out.hosts = std::move(*hosts);
    return {};
  });
  if (!r) return Fail(r.error());
  auto body = EncodeHostList(out.hosts);
  if (!body) return Fail(body.error());
  out.body = std::make_shared<const std::string>(std::move(*body));
  std::lock_guard lock(listing_mu_);
  if (gen == listing_gen_) listing_ = out.body;
  return out;
}

// Steps run from cheapest to undo to hardest: ping, duplicate check, then one write transaction
// holding the record, the scrape target and the route. The services are changed before the commit,
// so a refusal by either rolls the record back.
Result<AddHostResponse> StrictServerImpl::AddHost(http::Context&, AddHostRequestObject req) {
  // The ID stays 0 until the sequence gives one inside the write transaction.
  ComputeHost host{0, std::move(req.Body.address), req.Body.port.value_or(kDefaultAgentPort)};
  const uint32_t port = *host.port;
  const std::string text = AddressText(host.address, port);

  // The ping runs outside any transaction and is bounded, so an address that swallows
  // packets cannot hold the request for ever.
  auto client = client::NewClientWithResponses(fmt::format("{}://{}/v1", agent_scheme_, DialText(host.address, port)),
                                               {client::WithHTTPClient(agent_doer_)});
  if (!client) return Fail(std::move(client.error()).Wrap(fmt::format("Failed to ping {}", text)));
  auto ping = (*client)->PingWithResponse(client::Context::WithTimeout(opts_.ping_timeout));
  if (ping.error) return Fail(std::move(*ping.error).Wrap(fmt::format("Failed to ping {}", text)));

  auto duplicate = [&](registry::Txn& tx) -> Result<void> {
    auto hosts = ReadHosts(tx);
    if (!hosts) return Fail(hosts.error());
    for (const auto& h : *hosts)
      if (h.address == host.address && h.PortOrDefault() == port) return Fail(ErrorKind::kAlreadyExists, "host already added");
    return {};
  };
  // Refuses a known host early, without waiting for the single write transaction.
  if (auto r = db->View(duplicate); !r) return Fail(r.error());

  Undo undo;
  auto r = db->Update([&](registry::Txn& tx) -> Result<void> {
    // Again inside the write transaction: an addition of the same host may have committed
    // since the check above.
    if (auto d = duplicate(tx); !d) return d;
    auto b = tx.GetBucket(kHostsBucket);
    if (!b) return Fail(b.error());
    auto id = b->NextSequence();
    if (!id) return Fail(id.error());
    // Set before the undo step below copies host, so that copy carries the real ID.
    host.ID = *id;
    if (auto p = b->Put(std::to_string(host.ID), EncodeHost(host)); !p) return p;
    const std::string target = DialText(host.address, port);
    if (auto p = prom->AddScrapeTarget(target); !p) {
      // The removal is registered even though the addition failed, in case the target stayed
      // behind in the instance.
      undo.Push([this, target] { return prom->DeleteScrapeTarget(target); });
      return p;
    }
    undo.Push([this, target] { return prom->DeleteScrapeTarget(target); });
    // A failed reload leaves the route in the instance; take it out again with the record.
    undo.Push([this, host] { return cadd->DeleteTargetProxy(host); });
    // Last step before the commit. If it fails, the undo runs newest first: the route goes, then
    // the target.
    return cadd->AddTargetProxy(host);
  });
  // Comes after the transaction has ended. Raised before the commit, the generation could be
  // picked up by a FindHosts that still reads the old records and then caches them.
  ForgetListing();
  // This covers a failed commit too, when both services have already accepted the host.
  if (!r) {
    undo.Run();
    return Fail(r.error());
  }
  return AddHostResponse{host};
}

Result<FindHostByIdResponse> StrictServerImpl::FindHostById(http::Context&, IDRequestObject req) {
  FindHostByIdResponse out;
  auto r = db->View([&](registry::Txn& tx) -> Result<void> {
    auto b = tx.GetBucket(kHostsBucket);
    if (!b) return Fail(b.error());
    auto v = b->Get(std::to_string(req.ID));
    if (!v) return Fail(v.error());
    // An unknown ID is not an error: the response goes back with its host as constructed.
    if (!*v) return {};
    auto h = DecodeHost(**v);
    if (!h) return Fail(h.error());
    out.host = std::move(*h);
    return {};
  });
  if (!r) return Fail(r.error());
  return out;
}

// Record, target and route go in one write transaction, and the undo steps put the target and
// route back if it fails.
Result<DeleteHostResponse> StrictServerImpl::DeleteHost(http::Context&, IDRequestObject req) {
  DeleteHostResponse out;
  Undo undo;
  auto r = db->Update([&](registry::Txn& tx) -> Result<void> {
    auto b = tx.GetBucket(kHostsBucket);
    if (!b) return Fail(b.error());
    std::string key = std::to_string(req.ID);
    auto v = b->Get(key);
    if (!v) return Fail(v.error());
    // Nothing to delete: the transaction commits without a change and found keeps its initial
    // value.
    if (!*v) return {};
    out.found = true;
    auto h = DecodeHost(**v);
    if (!h) {
      // Without an address there is no target or route to take away; the record itself goes,
      // or it could never be removed.
      log::Line(h.error().Long());
      return b->Delete(key);
    }
    if (auto d = b->Delete(key); !d) return d;
    // A copy the undo steps can capture by value, since they run after this function has returned.
    const ComputeHost host = *h;
    const std::string target = DialText(host.address, host.PortOrDefault());
    if (auto p = prom->DeleteScrapeTarget(target); !p) {
      // A target that is already gone is what the deletion wanted, so it goes on. No undo step is
      // registered, and a rollback does not add a target that was not there.
      if (!p.error().Is(ErrorKind::kNotFound)) return p;
      log::Line(p.error().Long());
    } else {
      undo.Push([this, target] { return prom->AddScrapeTarget(target); });
    }
    // Caddy reports no missing route, so every failure here is a real one. The record stays:
    // so do its route and its target.
    undo.Push([this, host] { return cadd->AddTargetProxy(host); });
    if (auto c = cadd->DeleteTargetProxy(host); !c) return c;
    return {};
  });
  ForgetListing();
  if (!r) {
    // The transaction has rolled the record back by now, so this brings the services back in line
    // with it.
    undo.Run();
    return Fail(r.error());
  }
  return out;
}

Result<GetPkgInfoResponse> StrictServerImpl::GetPkgInfo(http::Context&) {
  // Read on every request, so a changed file shows without a restart.
  auto text = fs::ReadFile(opts_.pkg_info_path);
  if (!text) return Fail(std::move(text.error()).Wrap(fmt::format("Failed to read package information {}", opts_.pkg_info_path)));
  auto info = DecodePkgInfo(*text);
  if (!info) return Fail(std::move(info.error()).Wrap(fmt::format("Failed to read package information {}", opts_.pkg_info_path)));
  return GetPkgInfoResponse{std::move(*info)};
}

// Touches neither the registry nor the services, so an answer says nothing about their state.
Result<PingResponse> StrictServerImpl::Ping(http::Context&) { return PingResponse{}; }

}  // namespace cord::hub
