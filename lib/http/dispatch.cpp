/*
 * Takes a parsed request from login to log line. Build prepares what the requests share: the
 * validator, the documentation page and the route table. For each request the caller runs Admit on
 * the header, then, if that returned true, Handle on the whole request, and LogRequest with the
 * finished response. Handle runs Route and turns exceptions into error answers; Route chooses
 * between the fixed pages, the static files and an operation's handler. One route index serves
 * routes_, api_.operations and the validator, so all three depend on the same order of operations.
 */
#include "lib/http/dispatch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <exception>

#include <fmt/format.h>

#include "lib/http/docs.h"
#include "lib/http/path.h"
#include "lib/http/swagger.h"
#include "lib/log/log.h"

namespace cord::http {

namespace {

void AppendNumber(std::string& out, uint64_t n) {
  // The largest 64-bit value has 20 digits, so the conversion cannot run out of room and ec is not
  // looked at.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, end);
}

// A status in three digits, as the request log writes it.
void AppendStatus(std::string& out, int status) {
  // Pads by hand: 7 becomes "007" and 42 becomes "042".
  if (status >= 0 && status < 100) out += status < 10 ? "00" : "0";
  AppendNumber(out, static_cast<uint64_t>(status < 0 ? 0 : status));
}

}  // namespace

Result<std::unique_ptr<Dispatcher>> Dispatcher::Build(const Api& api, std::string frontend_dir,
                                                       std::unique_ptr<Logins> logins, bool tls) {
  // An Api with a null document passes this ready-made failure to GetSwagger instead of
  // dereferencing the pointer.
  static const Result<std::string> kNone = Fail("no document");
  auto doc = GetSwagger(api.document ? *api.document : kNone);
  if (!doc) return Fail(doc.error().Wrap("Failed to load swagger spec"));
  auto validator = Validator::Build(*doc, api.base_url);
  if (!validator) return Fail(validator.error().Wrap("Failed to load swagger spec"));
  if (auto linked = validator->LinkRoutes(api.operations); !linked) {
    return Fail(linked.error().Wrap("Failed to load swagger spec"));
  }
  auto page = DocsPage(*doc);
  if (!page) return Fail(page.error());
  return std::unique_ptr<Dispatcher>(
      new Dispatcher(api, std::move(*validator), std::move(*page), std::move(frontend_dir), std::move(logins), tls));
}

Dispatcher::Dispatcher(const Api& api, Validator validator, std::string docs, std::string frontend,
                       std::unique_ptr<Logins> logins, bool tls)
    : api_(api), validator_(std::move(validator)), docs_(std::make_shared<const std::string>(std::move(docs))),
      files_(std::move(frontend)), logins_(std::move(logins)), scheme_(tls ? "https://" : "http://") {
  // Adds one entry for each operation without skipping or sorting, which keeps the indexes equal.
  // The entries point into api_.operations, and api_ is itself a reference, so the Api must
  // outlive the dispatcher and its operations must stay where they are.
  for (const auto& op : api_.operations) {
    RouteEntry r{&op, {}};
    std::string full = api_.base_url + op.path;
    for (auto s : SplitPath(full)) r.segments.emplace_back(s);
    routes_.push_back(std::move(r));
  }
  struct stat st;
  // Colour is for a character device such as a terminal; output sent to a pipe or a regular file
  // stays plain.
  color_ = ::fstat(STDOUT_FILENO, &st) == 0 && S_ISCHR(st.st_mode);
}

bool Dispatcher::Admit(const Request& req, std::string_view client, Response& res) {
  // Every path, the documentation and the front end too, sits behind the login.
  if (!logins_) return true;
  auto verdict = logins_->Check(req.Header("Authorization"), client);
  switch (verdict.result) {
    case LoginResult::kOk:
      return true;
    case LoginResult::kDenied:
      res.Set("WWW-Authenticate", std::string(kChallenge));
      WriteError(res, 401, "Unauthorized");
      return false;
    case LoginResult::kThrottled:
      res.Set("Retry-After", std::to_string(verdict.retry_after));
      WriteError(res, 429, "Too many failed logins");
      return false;
    case LoginResult::kBusy:
      res.Set("Retry-After", std::to_string(verdict.retry_after));
      WriteError(res, 503, "Service Unavailable");
      return false;
  }
  // A result outside the cases above is refused, not admitted.
  return false;
}

void Dispatcher::Handle(Request& req, Response& res) {
  try {
    Route(req, res);
  } catch (const std::exception& e) {
    // Drops whatever was set before the exception, so the headers or body of a half-made answer do
    // not mix with the error.
    res = Response{};
    ResponseErrorHandler(res, Error::System(e.what()).Wrap("Failed to answer " + req.method + " " + req.path));
  } catch (...) {
    res = Response{};
    ResponseErrorHandler(res, Error::System("unknown exception").Wrap("Failed to answer " + req.method + " " + req.path));
  }
}

void Dispatcher::Route(Request& req, Response& res) {
  std::vector<std::string> params;
  const size_t route = Match(req, params);
  // With no match the index equals the number of operations and op is null. The two fixed paths
  // below are tested before op is used, so they win over an operation with the same path, whatever
  // the method.
  const Operation* op = route < api_.operations.size() ? &api_.operations[route] : nullptr;
  if (req.path == "/docs") {
    res.status = 200;
    res.Set("Content-Type", "text/html; charset=utf-8");
    res.shared_body = docs_;
    return;
  }
  if (req.path == "/logo-custom.png") {
    res.Set("Cache-Control", "no-cache, no-store, must-revalidate");
    res.Set("Pragma", "no-cache");
    res.Set("Expires", "0");
    files_.Serve(req, res, "/logo-custom.png");
    return;
  }
  if (op == nullptr) {
    files_.Serve(req, res, req.path);
    return;
  }
  std::optional<json::Value> body;
  if (auto f = validator_.Validate(req, route, &body)) {
    // Only the first line of the message reaches the client. Without a line break find returns
    // npos, and substr then keeps the whole text.
    std::string msg = f->message.substr(0, f->message.find('\n'));
    WriteError(res, f->status, msg);
    return;
  }
  // The pointer is to a local of this call, so it is good only until Route returns; it is null
  // when Validate left body empty.
  Context ctx(req, body ? &*body : nullptr);
  op->handler(ctx, params, res);
}

size_t Dispatcher::Match(const Request& req, std::vector<std::string>& params) const {
  auto segs = SplitPath(req.path);
  // The first match wins: when two templates fit the same method and path, the operation listed
  // earlier answers.
  for (size_t i = 0; i < routes_.size(); i++) {
    const RouteEntry& r = routes_[i];
    if (r.op->method == req.method && MatchTemplate(r.segments, segs, &params)) return i;
  }
  return routes_.size();
}

void Dispatcher::LogRequest(const Request& req, const Response& res, size_t bytes, int64_t nanos) {
  // Formatted straight into a buffer of the connection's thread: no allocation per line.
  thread_local std::string line;
  line.clear();
  const std::string_view host = req.Header("Host");
  if (!color_) {
    // Plain appends: this line is written for every request.
    line += '"';
    line += req.method;
    line += ' ';
    line += scheme_;
    line += host;
    line += req.target;
    line += ' ';
    line += req.proto;
    line += "\" from ";
    line += req.remote;
    line += " - ";
    AppendStatus(line, res.status);
    line += ' ';
    AppendNumber(line, bytes);
    line += "B in ";
    AppendDuration(line, nanos);
    log::Line(line);
    return;
  }
  auto out = std::back_inserter(line);
  // The hundreds of the status pick the colour: 204 is green, 304 cyan, 404 yellow and 500 red.
  const char* sc = res.status < 200   ? "\033[34;1m"
                   : res.status < 300 ? "\033[32;1m"
                   : res.status < 400 ? "\033[36;1m"
                   : res.status < 500 ? "\033[33;1m"
                                      : "\033[31;1m";
  // Under half a second is green, under five seconds yellow, the rest red: 120 ms is green and 2 s
  // yellow.
  const char* tc = nanos < 500'000'000 ? "\033[32m" : nanos < 5'000'000'000 ? "\033[33m" : "\033[31m";
  fmt::format_to(out, "\"\033[35;1m{} \033[36;1m{}{}{} {}\"\033[0m from {} - {}{:03d}\033[0m \033[34;1m{}B\033[0m in {}",
                 req.method, scheme_, host, req.target, req.proto, req.remote, sc, res.status, bytes, tc);
  // The format above ends by opening the colour tc, so the duration must follow directly and the
  // reset after it.
  AppendDuration(line, nanos);
  line += "\033[0m";
  log::Line(line);
}

}  // namespace cord::http
