// The HTTP frame both servers share: routing, validation against the built-in API document,
// parameter binding, static files, the documentation page, the request log and shutdown.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/config/flags.h"
#include "lib/error/error.h"
#include "lib/http/webconfig.h"
#include "lib/json/json.h"

namespace cord::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;
  std::string target;  // as received
  std::string path;    // raw (still percent-encoded) path of the target
  std::string query;   // raw query without '?'
  std::string proto;   // "HTTP/1.1"
  std::string remote;  // "127.0.0.1:54321"
  Headers headers;
  std::string body;

  // First value of a header, matched regardless of case ("" when absent).
  std::string_view Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // A body kept elsewhere (an encoded listing, the documentation page), written without a
  // copy; it takes the place of body when set.
  std::shared_ptr<const std::string> shared_body;

  std::string_view Body() const { return shared_body ? std::string_view(*shared_body) : std::string_view(body); }

  void Set(std::string name, std::string value);
  std::string_view Get(std::string_view name) const;
};

// Plain-text error answer: the message and a line feed, with nosniff.
void WriteError(Response& res, int status, std::string_view message);
// Success bodies.
void WriteJSON(Response& res, int status, const json::Value& v);
void WriteText(Response& res, int status, std::string text);

// Handed to every operation handler.
struct Context {
  explicit Context(const Request& r, const json::Value* b = nullptr) : request(r), body(b) {}

  const Request& request;
  // The JSON body as the validator decoded it; null when the request has none.
  const json::Value* body = nullptr;

  // That body or, when the validator let one through undecoded (an empty optional body), the
  // raw body decoded here, which then fails with the decoder's reason. Never a copy.
  Result<const json::Value*> DecodedBody() const;

 private:
  mutable std::optional<json::Value> decoded_;
};

// One operation of the API: method and path below the base URL ("/tiering/process/{PID}").
// The handler gets the raw path parameter values in path order.
using OperationHandler =
    std::function<void(Context& ctx, const std::vector<std::string>& path_params, Response& res)>;
struct Operation {
  std::string method;
  std::string path;
  std::string operation_id;
  OperationHandler handler;
};

// The parts of a server that differ between the programs.
struct Api {
  // The decoded API document, or why it could not be decoded.
  const Result<std::string>* document = nullptr;
  std::vector<Operation> operations;
  std::string base_url = "/v1";
};

// Connection limits and time limits. No connection holds a thread while it waits for its
// client. One client address (IPv6: its /64) may have max_conns_per_client connections at work
// at once: new, sending a request, being answered. Those that finished a request and wait for
// the next (a proxy's keep-alive pool) do not count; at the cap the address first gives up its
// oldest connection that has sent nothing for a second, a new one waits its turn (unread) while
// the address has connections that are being served, and is closed at once when every one of
// them waits on its client. At max_conns the address with the most waiting connections gives up
// its oldest one, then the one with the most stalled (nothing sent, half a request, an answer
// it does not read), then the one with the most connections its least recently used idle one.
inline constexpr uint32_t kDefaultMaxConnsPerClient = 256;
struct Limits {
  // 0: from the descriptor limit, which the server raises to its hard limit and keeps a
  // reserve of for files, tools and their pipes.
  uint32_t max_conns = 0;
  // 0: no cap per address, only the global one.
  uint32_t max_conns_per_client = kDefaultMaxConnsPerClient;
  // Seconds. A client gets read_header_timeout for a whole header (and its TLS handshake) from
  // its first byte, read_timeout for the body, at least kMinRate bytes a second beyond it, and
  // write_timeout to take some of an answer each time, all of it at that rate; a connection that finished
  // a request waits idle_timeout for the next. Scrapers come back after their interval, which is
  // at most five minutes, so the idle wait is twice that. A shutdown lets requests in progress
  // finish for shutdown_timeout, then closes them.
  uint32_t read_header_timeout = 60;
  uint32_t read_timeout = 60;
  uint32_t write_timeout = 60;
  uint32_t idle_timeout = 600;
  uint32_t shutdown_timeout = 10;
};
inline constexpr uint64_t kMinRate = 16 << 10;

// The limits a server's settings may change ("max-conns-per-client", "max-conns",
// "read-header-timeout", "read-timeout", "write-timeout", "idle-timeout", "shutdown-timeout"),
// hidden from the help, since they are meant for the file or environment.
void LimitFlags(cli::FlagSet& flags, Limits& limits);

// Opt-in TLS and logins: a web configuration file ("web.config.file", a hidden flag like the
// cap) in the form Prometheus and its exporters read; none means plain HTTP without logins.
struct Security {
  std::string web_config_file;
  // The file as a caller that needs it before serving has loaded it; StartServer loads it
  // otherwise.
  std::optional<WebConfig> web;
  // Listen on the loopback addresses alone (127.0.0.1 and ::1), not on every address.
  bool loopback_only = false;
};
void SecurityFlags(cli::FlagSet& flags, Security& security);

// Serves api on ":port" until SIGINT or SIGTERM, then shuts down in order and returns. A web
// configuration that cannot be loaded stops the start.
Result<void> StartServer(uint32_t port, const Api& api, const Limits& limits = {}, const Security& security = {});

// Error handlers of the operation layer: a request the client got wrong, such as a body that
// cannot be decoded (400; its short form is the answer and one log line), and a handler or
// response failure (500 with the short form, logged in long form).
void RequestErrorHandler(Response& res, const Error& err);
void ResponseErrorHandler(Response& res, const Error& err);

// --- handler wrapping, the same in every server ---

// Writes a handler's result: an error goes to ResponseErrorHandler, a response record writes
// itself (a Write(Response&) member that sets the status and any body).
template <class R>
void Answer(Response& res, Result<R> r) {
  if (!r) return ResponseErrorHandler(res, r.error());
  r->Write(res);
}

// A parameter that does not bind: 400 with the binding error's text; nothing is logged.
void BindError(Response& res, const Error& err);

// The request body as a record read by from_json (json::Value -> Result<T>); when it cannot be
// read, answers 400 "can't decode JSON body: " with the reason (logged) and gives nothing.
template <class T, class FromJson>
std::optional<T> BindBody(const Context& ctx, Response& res, FromJson from_json) {
  auto v = ctx.DecodedBody();
  Result<T> body = v ? from_json(**v) : Fail(v.error());
  if (!body) {
    RequestErrorHandler(res, std::move(body.error()).Wrap(ErrorKind::kInvalidArgument, "can't decode JSON body"));
    return std::nullopt;
  }
  return std::move(*body);
}

// --- binding (the route layer) ---

// "Query argument %s is required, but not found"
Error RequiredParamError(std::string_view name);
// "Invalid format for parameter %s: %s"
Error InvalidParamFormatError(std::string_view name, const Error& cause);

// Path parameter: percent-decoded, non-empty, unsigned decimal that fits bits.
Result<uint64_t> BindPathUint(std::string_view name, std::string_view raw, int bits);
// Required query parameter (form, exploded), unsigned decimal that fits bits.
Result<uint64_t> BindQueryUint(std::string_view name, std::string_view raw_query, int bits);

// Percent-decoding of a path segment or query component.
Result<std::string> PathUnescape(std::string_view s);
Result<std::string> QueryUnescape(std::string_view s);
// Query string to name/value pairs in order.
Result<std::vector<std::pair<std::string, std::string>>> ParseQuery(std::string_view raw);

// --- helpers shared with the tests ---

// Duration text in the largest fitting units: "35.2µs", "1.5ms", "2.003s", "1m2.5s".
std::string FormatDuration(int64_t nanos);
void AppendDuration(std::string& out, int64_t nanos);
std::string StatusText(int status);

}  // namespace cord::http
