/*
 * Builds the HTTP requests of the agent's REST operations and sends them through a replaceable
 * executor. A builder resolves its path against the base URL and yields either a request or the
 * error that stopped it. Client's operations pass that result straight to Send, which attaches the
 * caller's context, runs the editors and calls Doer. Nothing is sent when building or editing
 * fails. NewClient has to prepare Server and Doer first, because the operations rely on a base
 * ending in "/" and on an executor being present.
 */
#include "cordhost-client/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "lib/config/flags.h"
#include "lib/json/json.h"

namespace cord::client {

namespace detail {
// Once per process, before the first handle; the executor calls it too.
void CurlInit() {
  // The flag is shared by all callers, so threads that arrive together wait until the first one
  // has finished the initialisation.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}
}  // namespace detail

namespace {

// Owns one libcurl URL handle for the length of a scope. Copying is deleted because two owners
// would clean up the same handle twice.
struct Url {
  CURLU* h = curl_url();
  Url() = default;
  Url(const Url&) = delete;
  ~Url() { curl_url_cleanup(h); }
};

// Gives "" both when libcurl reports an error and when the part is absent, so callers can't tell
// the two apart.
std::string Part(CURLU* h, CURLUPart part) {
  char* s = nullptr;
  if (curl_url_get(h, part, &s, 0) != CURLUE_OK || s == nullptr) return "";
  // libcurl allocates the text, so it is copied first and then released with curl_free, not with
  // free or delete.
  std::string out(s);
  curl_free(s);
  return out;
}

// Escapes s for one path segment or one query component (RFC 3986 unreserved kept).
std::string Escape(std::string_view s, bool query) {
  std::string out;
  // The bytes are taken as unsigned because std::isalnum must not get a negative value and the hex
  // form must stay two digits. A UTF-8 é, bytes C3 A9, becomes "%C3%A9".
  for (unsigned char c : s) {
    bool keep = std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~';
    // These characters are harmless inside a path segment, but in a query '&' and '=' separate
    // pairs and '+' stands for a space. So "a+b" stays as it is in a path and becomes "a%2Bb" in a
    // query.
    if (!query && (c == ':' || c == '@' || c == '&' || c == '=' || c == '+' || c == '$' || c == ',')) keep = true;
    if (keep) {
      out += static_cast<char>(c);
    } else if (query && c == ' ') {
      // Only a query writes a space as '+'; in a path it falls through to "%20".
      out += '+';
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// The operation path resolved against the base as the relative reference "." + path, with
// the query pairs (if any) encoded in key order.
Result<std::string> OperationUrl(std::string_view server, std::string_view path,
                                 const std::map<std::string, std::string>* query = nullptr) {
  // Must come before the Url below, which already calls into libcurl.
  detail::CurlInit();
  Url u;
  std::string base(server);
  // The base goes in first, since the handle resolves a later relative URL against what it holds.
  // A base that doesn't parse, such as one with port 99999, ends here.
  if (CURLUcode rc = curl_url_set(u.h, CURLUPART_URL, base.c_str(), 0); rc != CURLUE_OK) {
    return Fail(Error::System(fmt::format("parse {}: {}", cli::Quote(base), curl_url_strerror(rc))));
  }
  std::string rel = "." + std::string(path);
  if (CURLUcode rc = curl_url_set(u.h, CURLUPART_URL, rel.c_str(), 0); rc != CURLUE_OK) {
    return Fail(Error::System(fmt::format("parse {}: {}", cli::Quote(rel), curl_url_strerror(rc))));
  }
  if (query != nullptr) {
    std::string q;
    for (const auto& [k, v] : *query) {  // std::map: keys in sorted order
      // The separator goes in front of each pair but the first, which is the one that finds q
      // still empty.
      if (!q.empty()) q += '&';
      q += Escape(k, true) + "=" + Escape(v, true);
    }
    // The pairs are already escaped, so the query is set without a flag that would make libcurl
    // encode it again.
    if (CURLUcode rc = curl_url_set(u.h, CURLUPART_QUERY, q.c_str(), 0); rc != CURLUE_OK) {
      return Fail(Error::System(fmt::format("encode query {}: {}", cli::Quote(q), curl_url_strerror(rc))));
    }
  }
  std::string url = Part(u.h, CURLUPART_URL);
  if (url.empty()) return Fail(Error::System(fmt::format("parse {}: cannot form the URL", cli::Quote(base))));
  return url;
}

// Builds a request with no headers and no body. The background context is only a placeholder that
// Send overwrites with the caller's.
Result<Request> Plain(std::string_view method, std::string_view server, std::string_view path,
                      const std::map<std::string, std::string>* query = nullptr) {
  auto url = OperationUrl(server, path, query);
  if (!url) return Fail(url.error());
  return Request{std::string(method), std::move(*url), {}, std::nullopt, Context::Background()};
}

// Used for the operations that post a body. An empty string still counts as a body here, unlike
// the nullopt that Plain leaves.
Result<Request> WithBody(std::string_view server, std::string_view path, std::string_view contentType, std::string body) {
  auto req = Plain("POST", server, path);
  if (!req) return req;
  req->headers.emplace_back("Content-Type", std::string(contentType));
  req->body = std::move(body);
  return req;
}

// "simple" style, no explode: the decimal digits, escaped for a path segment.
std::string PathPID(uint32_t pid) { return Escape(std::to_string(pid), false); }

}  // namespace

// Cancelling is looked at before the deadline, so a call that is both cancelled and late reports
// "context canceled". A context without a flag can't be cancelled, and one without a deadline
// never expires. The deadline instant itself already counts as exceeded.
std::optional<std::string> Context::Err() const {
  if (cancelled && *cancelled) return "context canceled";
  if (deadline && std::chrono::steady_clock::now() >= *deadline) return "context deadline exceeded";
  return std::nullopt;
}

std::string HeaderValue(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    // The sizes are compared first because std::equal takes only the start of name and would
    // otherwise read past its end.
    if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      return v;
    }
  }
  return "";
}

std::string_view StatusText(int code) {
  // Built once, on the first call. The views point at string literals, so a returned text stays
  // valid for the whole run.
  static const std::map<int, std::string_view> texts = {
      {100, "Continue"}, {101, "Switching Protocols"}, {200, "OK"}, {201, "Created"}, {202, "Accepted"},
      {203, "Non-Authoritative Information"}, {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"},
      {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
      {304, "Not Modified"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"},
      {401, "Unauthorized"}, {403, "Forbidden"}, {404, "Not Found"}, {405, "Method Not Allowed"},
      {406, "Not Acceptable"}, {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"},
      {411, "Length Required"}, {413, "Request Entity Too Large"}, {414, "Request URI Too Long"},
      {415, "Unsupported Media Type"}, {422, "Unprocessable Entity"}, {429, "Too Many Requests"},
      {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
      {503, "Service Unavailable"}, {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
  };
  auto it = texts.find(code);
  return it == texts.end() ? std::string_view() : it->second;
}

// The option copies the pointer instead of moving it out, so it can be applied to several clients,
// which then share one executor.
ClientOption WithHTTPClient(std::shared_ptr<HttpRequestDoer> doer) {
  return [doer = std::move(doer)](Client& c) -> Result<void> {
    c.Doer = doer;
    return {};
  };
}

// Appends, so client-wide editors run in the order in which their options were given.
ClientOption WithRequestEditorFn(RequestEditorFn fn) {
  return [fn = std::move(fn)](Client& c) -> Result<void> {
    c.RequestEditors.push_back(fn);
    return {};
  };
}

Result<std::unique_ptr<Client>> NewClient(std::string server, const std::vector<ClientOption>& options) {
  auto c = std::make_unique<Client>();
  c->Server = std::move(server);
  for (const auto& opt : options) {
    if (auto r = opt(*c); !r) return Fail(r.error());
  }
  // Done after the options, so a Server changed by an option gets its slash as well. An empty
  // server turns into "/" and construction still succeeds; the error appears when the first
  // request is built.
  if (!c->Server.ends_with('/')) c->Server += '/';
  // The libcurl executor is created only if no option supplied one.
  if (!c->Doer) c->Doer = NewCurlDoer();
  return c;
}

// --- builders ---

Result<Request> NewGetSystemMetricsRequest(std::string_view server) { return Plain("GET", server, "/core/metrics"); }
Result<Request> NewGetProcessesRequest(std::string_view server) { return Plain("GET", server, "/core/processes"); }
Result<Request> NewGetTopologyRequest(std::string_view server) { return Plain("GET", server, "/core/topology"); }
Result<Request> NewPingRequest(std::string_view server) { return Plain("GET", server, "/ping"); }
Result<Request> NewGetTieringConfigRequest(std::string_view server) { return Plain("GET", server, "/tiering/config"); }

Result<Request> NewSetTieringConfigRequestWithBody(std::string_view server, std::string_view contentType, std::string body) {
  return WithBody(server, "/tiering/config", contentType, std::move(body));
}

// Encodes the record and leaves the rest to the body form. If encoding fails, that error is
// returned and no request is built.
Result<Request> NewSetTieringConfigRequest(std::string_view server, const SetTieringConfigJSONRequestBody& body) {
  auto text = json::Encode(json::EncodeRecord(body));
  if (!text) return Fail(text.error());
  return NewSetTieringConfigRequestWithBody(server, "application/json", std::move(*text));
}

Result<Request> NewGetTieringMetricsRequest(std::string_view server) { return Plain("GET", server, "/tiering/metrics"); }
Result<Request> NewGetNumaBalancingRequest(std::string_view server) {
  return Plain("GET", server, "/tiering/numa-balancing");
}

Result<Request> NewSetNumaBalancingRequestWithBody(std::string_view server, std::string_view contentType, std::string body) {
  return WithBody(server, "/tiering/numa-balancing", contentType, std::move(body));
}

Result<Request> NewSetNumaBalancingRequest(std::string_view server, const SetNumaBalancingJSONRequestBody& body) {
  // Starting from an empty object makes an absent setting encode as "{}" and not as null.
  json::Value v = json::Value::object();
  // Tests presence, not the value, so an explicit 0 is still sent as {"numa-enabled":0}.
  if (body.numa_enabled) v["numa-enabled"] = *body.numa_enabled;
  auto text = json::Encode(v);
  if (!text) return Fail(text.error());
  return NewSetNumaBalancingRequestWithBody(server, "application/json", std::move(*text));
}

// Shares its URL with NewTierProcessRequest, so the method alone tells the two apart. The singular
// "process" in the path separates both from the tree operations, which use "processes".
Result<Request> NewUntierProcessRequest(std::string_view server, uint32_t PID) {
  return Plain("DELETE", server, "/tiering/process/" + PathPID(PID));
}
Result<Request> NewTierProcessRequest(std::string_view server, uint32_t PID) {
  return Plain("POST", server, "/tiering/process/" + PathPID(PID));
}
Result<Request> NewGetTieringProcessesRequest(std::string_view server) {
  return Plain("GET", server, "/tiering/processes");
}
Result<Request> NewUntierProcessTreeRequest(std::string_view server, uint32_t PID) {
  return Plain("DELETE", server, "/tiering/processes/" + PathPID(PID));
}
Result<Request> NewTierProcessTreeRequest(std::string_view server, uint32_t PID) {
  return Plain("POST", server, "/tiering/processes/" + PathPID(PID));
}

// Null params leave the query out entirely, while a given record sends both timestamps even when
// they are 0. The map sorts the keys, so 0 and 9 come out as "endTimestamp=9&startTimestamp=0".
Result<Request> NewGetWSSHistoryRequest(std::string_view server, const GetWSSHistoryParams* params) {
  if (params == nullptr) return Plain("GET", server, "/wss/history");
  std::map<std::string, std::string> q = {{"startTimestamp", std::to_string(params->StartTimestamp)},
                                          {"endTimestamp", std::to_string(params->EndTimestamp)}};
  return Plain("GET", server, "/wss/history", &q);
}

Result<Request> NewGetWSSMetricsRequest(std::string_view server) { return Plain("GET", server, "/wss/metrics"); }
Result<Request> NewGetWSSProcessesRequest(std::string_view server) { return Plain("GET", server, "/wss/processes"); }
Result<Request> NewUnWSSProcessTreeRequest(std::string_view server, uint32_t PID) {
  return Plain("DELETE", server, "/wss/processes/" + PathPID(PID));
}

// A Duration of 0 is sent as "duration=0"; only null params omit it.
Result<Request> NewWSSProcessTreeRequest(std::string_view server, uint32_t PID, const WSSProcessTreeParams* params) {
  std::string path = "/wss/processes/" + PathPID(PID);
  if (params == nullptr) return Plain("POST", server, path);
  std::map<std::string, std::string> q = {{"duration", std::to_string(params->Duration)}};
  return Plain("POST", server, path, &q);
}

Result<Request> NewGetWSSVersionRequest(std::string_view server) { return Plain("GET", server, "/wss/version"); }

// --- raw operations ---

Result<Response> Client::Send(Result<Request> req, const Context& ctx, const Editors& editors) {
  // Taking the builder's Result lets each operation be a single expression. A failed build comes
  // back here before any editor has run.
  if (!req) return Fail(req.error());
  // Set before the editors, so they see a complete request.
  req->context = ctx;
  // Client-wide editors run before those of the call, so a call's editor sees their changes and
  // can override them. The cast gives both pointers the same type, which the braced list needs.
  for (const Editors* list : {static_cast<const Editors*>(&RequestEditors), &editors}) {
    for (const auto& edit : *list) {
      // The first editor that fails ends the call, and later editors and the executor are not
      // reached.
      if (auto r = edit(ctx, *req); !r) return Fail(r.error());
    }
  }
  return Doer->Do(*req);
}

Result<Response> Client::GetSystemMetrics(const Context& ctx, const Editors& e) {
  return Send(NewGetSystemMetricsRequest(Server), ctx, e);
}
Result<Response> Client::GetProcesses(const Context& ctx, const Editors& e) {
  return Send(NewGetProcessesRequest(Server), ctx, e);
}
Result<Response> Client::GetTopology(const Context& ctx, const Editors& e) {
  return Send(NewGetTopologyRequest(Server), ctx, e);
}
Result<Response> Client::Ping(const Context& ctx, const Editors& e) { return Send(NewPingRequest(Server), ctx, e); }
Result<Response> Client::GetTieringConfig(const Context& ctx, const Editors& e) {
  return Send(NewGetTieringConfigRequest(Server), ctx, e);
}
Result<Response> Client::SetTieringConfigWithBody(const Context& ctx, std::string_view contentType, std::string body,
                                                  const Editors& e) {
  return Send(NewSetTieringConfigRequestWithBody(Server, contentType, std::move(body)), ctx, e);
}
Result<Response> Client::SetTieringConfig(const Context& ctx, const SetTieringConfigJSONRequestBody& body,
                                          const Editors& e) {
  // An encoding error travels inside the builder's Result and is returned by Send.
  return Send(NewSetTieringConfigRequest(Server, body), ctx, e);
}
Result<Response> Client::GetTieringMetrics(const Context& ctx, const Editors& e) {
  return Send(NewGetTieringMetricsRequest(Server), ctx, e);
}
Result<Response> Client::GetNumaBalancing(const Context& ctx, const Editors& e) {
  return Send(NewGetNumaBalancingRequest(Server), ctx, e);
}
Result<Response> Client::SetNumaBalancingWithBody(const Context& ctx, std::string_view contentType, std::string body,
                                                  const Editors& e) {
  return Send(NewSetNumaBalancingRequestWithBody(Server, contentType, std::move(body)), ctx, e);
}
Result<Response> Client::SetNumaBalancing(const Context& ctx, const SetNumaBalancingJSONRequestBody& body,
                                          const Editors& e) {
  return Send(NewSetNumaBalancingRequest(Server, body), ctx, e);
}
Result<Response> Client::UntierProcess(const Context& ctx, uint32_t PID, const Editors& e) {
  return Send(NewUntierProcessRequest(Server, PID), ctx, e);
}
Result<Response> Client::TierProcess(const Context& ctx, uint32_t PID, const Editors& e) {
  return Send(NewTierProcessRequest(Server, PID), ctx, e);
}
Result<Response> Client::GetTieringProcesses(const Context& ctx, const Editors& e) {
  return Send(NewGetTieringProcessesRequest(Server), ctx, e);
}
Result<Response> Client::UntierProcessTree(const Context& ctx, uint32_t PID, const Editors& e) {
  return Send(NewUntierProcessTreeRequest(Server, PID), ctx, e);
}
Result<Response> Client::TierProcessTree(const Context& ctx, uint32_t PID, const Editors& e) {
  return Send(NewTierProcessTreeRequest(Server, PID), ctx, e);
}
// params may be null; the builder then asks without a time range.
Result<Response> Client::GetWSSHistory(const Context& ctx, const GetWSSHistoryParams* params, const Editors& e) {
  return Send(NewGetWSSHistoryRequest(Server, params), ctx, e);
}
Result<Response> Client::GetWSSMetrics(const Context& ctx, const Editors& e) {
  return Send(NewGetWSSMetricsRequest(Server), ctx, e);
}
Result<Response> Client::GetWSSProcesses(const Context& ctx, const Editors& e) {
  return Send(NewGetWSSProcessesRequest(Server), ctx, e);
}
Result<Response> Client::UnWSSProcessTree(const Context& ctx, uint32_t PID, const Editors& e) {
  return Send(NewUnWSSProcessTreeRequest(Server, PID), ctx, e);
}
Result<Response> Client::WSSProcessTree(const Context& ctx, uint32_t PID, const WSSProcessTreeParams* params,
                                        const Editors& e) {
  return Send(NewWSSProcessTreeRequest(Server, PID, params), ctx, e);
}
Result<Response> Client::GetWSSVersion(const Context& ctx, const Editors& e) {
  return Send(NewGetWSSVersionRequest(Server), ctx, e);
}

}  // namespace cord::client
