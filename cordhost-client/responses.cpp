/*
 * Turns raw agent responses into typed records paired with an optional error. Each WithResponse
 * method hands Typed a lambda that performs the raw call. A failed call ends there with its error
 * alone, and a completed one goes to ParseResponse, which moves the text into Body, decodes JSON
 * by content type and status, and asks the record for its error. The raw methods skip all this and
 * pass straight to the same client_. The templates are defined here rather than in the header, so
 * each body type has to be instantiated in this file.
 */
#include "cordhost-client/responses.h"

#include <fmt/format.h>

#include "lib/config/flags.h"
#include "lib/json/json.h"

namespace cord::client {

namespace {

Result<json::Value> ParseJson(const std::string& body) { return json::Decode(body); }

// A record by its member table; the other shapes below.
template <class T>
Result<T> Decode(const json::Value& v) {
  return json::DecodeRecord<T>(v);
}
// Numbers, strings and lists have no member table, so each gets its own specialisation. A type
// without one falls back to the record version above.
template <>
Result<uint32_t> Decode(const json::Value& v) {
  if (auto n = json::As<uint32_t>(v)) return *n;
  return Fail(Error::System(json::Mismatch("", json::Expected<uint32_t>(), v)));
}
template <>
Result<std::string> Decode(const json::Value& v) {
  if (auto s = json::As<std::string>(v)) return std::move(*s);
  return Fail(Error::System(json::Mismatch("", json::Expected<std::string>(), v)));
}
// A list; null gives an empty one.
template <class T>
Result<std::vector<T>> DecodeList(const json::Value& v) {
  std::vector<T> out;
  // Has to come before the array check, which would reject null. So null gives an empty list,
  // [1,2] gives two elements, and an object gives a mismatch error.
  if (v.is_null()) return out;
  if (!v.is_array()) return Fail(Error::System(json::Mismatch("", "a list", v)));
  for (const auto& e : v) {
    auto item = Decode<T>(e);
    // The first element that does not decode fails the whole list, so a caller is not handed a
    // partial one.
    if (!item) return Fail(item.error());
    out.push_back(std::move(*item));
  }
  return out;
}
// C++ has no partial specialisation of function templates, so a single version for every vector<T>
// is not possible. A new element type needs its own forwarding specialisation like these, or its
// list would be decoded as a record.
template <>
Result<std::vector<api::Process>> Decode(const json::Value& v) {
  return DecodeList<api::Process>(v);
}
template <>
Result<std::vector<api::WSSEntry>> Decode(const json::Value& v) {
  return DecodeList<api::WSSEntry>(v);
}
template <>
Result<std::vector<uint32_t>> Decode(const json::Value& v) {
  return DecodeList<uint32_t>(v);
}

// Runs the raw call and parses what it returns. R is the response alias and its Body200 picks the
// parser, so GetNumaBalancingResponse leads to ParseResponse<uint32_t>. When the call itself fails
// there is no record, only the error.
template <class R, class Raw>
Answer<R> Typed(Raw&& raw) {
  auto rsp = raw();
  if (!rsp) return {std::nullopt, rsp.error()};
  return ParseResponse<typename R::Body200>(std::move(*rsp));
}

}  // namespace

template <class T>
std::optional<Error> TypedResponse<T>::Error() const {
  // A decoded error body wins over the status, whatever that status is. The type is written
  // cord::Error because plain Error names this method here.
  if (JSONDefault) return cord::Error::System(fmt::format("code: {}, message: {}", JSONDefault->code, JSONDefault->message));
  if (!HTTPResponse || HTTPResponse->status_code < 400) return std::nullopt;
  // Works on a copy, so Body keeps its trailing newlines. A 404 with the body "no such process\n"
  // reads "404 Not Found: no such process".
  std::string body = Body;
  while (!body.empty() && body.back() == '\n') body.pop_back();
  return cord::Error::System(fmt::format("{}: {}", Status(), body));
}

template <class T>
std::string TypedResponse<T>::String() const {
  // Doubled braces print as single ones. The closing brace is added last so that JSONDefault can
  // still go inside. A body of 600 bytes is cut to its first 512 plus "...", while one of exactly
  // 512 is shown whole.
  std::string s = fmt::format("{{Status: {}, Content-Type: {}, Body: {}", cli::Quote(Status()),
                              cli::Quote(HTTPResponse ? HeaderValue(HTTPResponse->headers, "Content-Type") : ""),
                              cli::Quote(Body.size() > 512 ? Body.substr(0, 512) + "..." : Body));
  if (JSONDefault) s += fmt::format(", JSONDefault: {{code: {}, message: {}}}", JSONDefault->code, cli::Quote(JSONDefault->message));
  return s + "}";
}

template <class T>
Answer<TypedResponse<T>> ParseResponse(Response rsp) {
  TypedResponse<T> r;
  // The text is moved out before rsp itself is moved into HTTPResponse. A moved-from string has no
  // guaranteed content, so the clear below makes it certainly empty.
  r.Body = std::move(rsp.body);
  r.HTTPResponse = std::move(rsp);
  r.HTTPResponse->body.clear();  // the body lives in Body only
  // A substring test, so "application/json; charset=utf-8" and "application/problem+json" both
  // count. Other content types are not decoded and stay as text in Body.
  if (HeaderValue(r.HTTPResponse->headers, "Content-Type").find("json") != std::string::npos) {
    // U is deduced from the member passed in, so one lambda serves both JSON200 and JSONDefault.
    // The member is set only after both the parse and the decode succeed.
    auto decode = [&]<class U>(std::optional<U>& into) -> Result<void> {
      auto v = ParseJson(r.Body);
      if (!v) return Fail(v.error());
      auto d = Decode<U>(*v);
      if (!d) return Fail(d.error());
      into = std::move(*d);
      return {};
    };
    Result<void> done;
    // Must be if constexpr, since the void record has no JSON200 and the first branch would not
    // compile for it. With uint32_t, a 200 whose body is 2 sets JSON200 to 2, while a 500 is
    // decoded into JSONDefault.
    if constexpr (!std::is_void_v<T>) {
      done = r.StatusCode() == 200 ? decode(r.JSON200) : decode(r.JSONDefault);
    } else {
      done = decode(r.JSONDefault);
    }
    // A body that fails to decode drops the whole record, so the caller loses the status and the
    // text as well.
    if (!done) return {std::nullopt, done.error()};
  }
  // Taken before r is moved. Braced initialisers run left to right, so calling r.Error() inside
  // the return would read a moved-from record.
  auto err = r.Error();
  return {std::move(r), std::move(err)};
}

// The header only declares these templates, so other source files link against the instantiations
// made here. A response alias with a new body type needs a line in this list, or its users fail to
// link.
#define CORD_TYPED(T)              \
  template struct TypedResponse<T>; \
  template Answer<TypedResponse<T>> ParseResponse<T>(Response);
// Serves the operations that have no decoded 200 body.
CORD_TYPED(void)
CORD_TYPED(api::Machine)
CORD_TYPED(std::vector<api::Process>)
CORD_TYPED(api::TieringConfig)
CORD_TYPED(uint32_t)
CORD_TYPED(std::vector<uint32_t>)
CORD_TYPED(std::vector<api::WSSEntry>)
CORD_TYPED(std::string)
#undef CORD_TYPED

Result<std::unique_ptr<ClientWithResponses>> NewClientWithResponses(std::string server,
                                                                    const std::vector<ClientOption>& options) {
  auto c = NewClient(std::move(server), options);
  // No wrapper is built around a failed client, so client_ is not created from an error.
  if (!c) return Fail(c.error());
  return std::make_unique<ClientWithResponses>(std::move(*c));
}

// --- typed operations ---

Answer<PingResponse> ClientWithResponses::PingWithResponse(const Context& ctx, const Editors& e) {
  // The lambda captures by reference, which holds because Typed runs it before returning. The
  // other typed operations follow the same pattern.
  return Typed<PingResponse>([&] { return client_->Ping(ctx, e); });
}
Answer<GetSystemMetricsResponse> ClientWithResponses::GetSystemMetricsWithResponse(const Context& ctx,
                                                                                   const Editors& e) {
  return Typed<GetSystemMetricsResponse>([&] { return client_->GetSystemMetrics(ctx, e); });
}
Answer<GetTopologyResponse> ClientWithResponses::GetTopologyWithResponse(const Context& ctx, const Editors& e) {
  return Typed<GetTopologyResponse>([&] { return client_->GetTopology(ctx, e); });
}
// A JSON null in a 200 answer gives a present but empty list, not an error.
Answer<GetProcessesResponse> ClientWithResponses::GetProcessesWithResponse(const Context& ctx, const Editors& e) {
  return Typed<GetProcessesResponse>([&] { return client_->GetProcesses(ctx, e); });
}
Answer<GetTieringConfigResponse> ClientWithResponses::GetTieringConfigWithResponse(const Context& ctx,
                                                                                   const Editors& e) {
  return Typed<GetTieringConfigResponse>([&] { return client_->GetTieringConfig(ctx, e); });
}
// There is no JSON200 to look at here, so success shows only as an absent error.
Answer<SetTieringConfigResponse> ClientWithResponses::SetTieringConfigWithResponse(
    const Context& ctx, const SetTieringConfigJSONRequestBody& body, const Editors& e) {
  return Typed<SetTieringConfigResponse>([&] { return client_->SetTieringConfig(ctx, body, e); });
}
Answer<GetTieringMetricsResponse> ClientWithResponses::GetTieringMetricsWithResponse(const Context& ctx,
                                                                                     const Editors& e) {
  return Typed<GetTieringMetricsResponse>([&] { return client_->GetTieringMetrics(ctx, e); });
}
// Zero is a valid decoded value. Test whether JSON200 is present, not whether it is nonzero.
Answer<GetNumaBalancingResponse> ClientWithResponses::GetNumaBalancingWithResponse(const Context& ctx,
                                                                                   const Editors& e) {
  return Typed<GetNumaBalancingResponse>([&] { return client_->GetNumaBalancing(ctx, e); });
}
Answer<SetNumaBalancingResponse> ClientWithResponses::SetNumaBalancingWithResponse(
    const Context& ctx, const SetNumaBalancingJSONRequestBody& body, const Editors& e) {
  return Typed<SetNumaBalancingResponse>([&] { return client_->SetNumaBalancing(ctx, body, e); });
}
Answer<UntierProcessResponse> ClientWithResponses::UntierProcessWithResponse(const Context& ctx, uint32_t PID,
                                                                             const Editors& e) {
  return Typed<UntierProcessResponse>([&] { return client_->UntierProcess(ctx, PID, e); });
}
Answer<TierProcessResponse> ClientWithResponses::TierProcessWithResponse(const Context& ctx, uint32_t PID,
                                                                         const Editors& e) {
  return Typed<TierProcessResponse>([&] { return client_->TierProcess(ctx, PID, e); });
}
Answer<GetTieringProcessesResponse> ClientWithResponses::GetTieringProcessesWithResponse(const Context& ctx,
                                                                                         const Editors& e) {
  return Typed<GetTieringProcessesResponse>([&] { return client_->GetTieringProcesses(ctx, e); });
}
// Unlike the single-process call, the tree form answers with a list of numbers, found in JSON200
// after a 200 with a JSON body.
Answer<UntierProcessTreeResponse> ClientWithResponses::UntierProcessTreeWithResponse(const Context& ctx, uint32_t PID,
                                                                                     const Editors& e) {
  return Typed<UntierProcessTreeResponse>([&] { return client_->UntierProcessTree(ctx, PID, e); });
}
Answer<TierProcessTreeResponse> ClientWithResponses::TierProcessTreeWithResponse(const Context& ctx, uint32_t PID,
                                                                                 const Editors& e) {
  return Typed<TierProcessTreeResponse>([&] { return client_->TierProcessTree(ctx, PID, e); });
}
// params is handed on as a pointer and not read here, so the meaning of null is left to client_.
Answer<GetWSSHistoryResponse> ClientWithResponses::GetWSSHistoryWithResponse(const Context& ctx,
                                                                             const GetWSSHistoryParams* params,
                                                                             const Editors& e) {
  return Typed<GetWSSHistoryResponse>([&] { return client_->GetWSSHistory(ctx, params, e); });
}
Answer<GetWSSMetricsResponse> ClientWithResponses::GetWSSMetricsWithResponse(const Context& ctx, const Editors& e) {
  return Typed<GetWSSMetricsResponse>([&] { return client_->GetWSSMetrics(ctx, e); });
}
Answer<GetWSSProcessesResponse> ClientWithResponses::GetWSSProcessesWithResponse(const Context& ctx,
                                                                                 const Editors& e) {
  return Typed<GetWSSProcessesResponse>([&] { return client_->GetWSSProcesses(ctx, e); });
}
Answer<UnWSSProcessTreeResponse> ClientWithResponses::UnWSSProcessTreeWithResponse(const Context& ctx, uint32_t PID,
                                                                                   const Editors& e) {
  return Typed<UnWSSProcessTreeResponse>([&] { return client_->UnWSSProcessTree(ctx, PID, e); });
}
Answer<WSSProcessTreeResponse> ClientWithResponses::WSSProcessTreeWithResponse(const Context& ctx, uint32_t PID,
                                                                               const WSSProcessTreeParams* params,
                                                                               const Editors& e) {
  return Typed<WSSProcessTreeResponse>([&] { return client_->WSSProcessTree(ctx, PID, params, e); });
}
// For a JSON string, JSON200 holds the decoded text while Body still has the quotes. If the
// content type is not JSON, JSON200 stays empty and the text is in Body alone.
Answer<GetWSSVersionResponse> ClientWithResponses::GetWSSVersionWithResponse(const Context& ctx, const Editors& e) {
  return Typed<GetWSSVersionResponse>([&] { return client_->GetWSSVersion(ctx, e); });
}

// --- raw operations, forwarded ---

Result<Response> ClientWithResponses::GetSystemMetrics(const Context& c, const Editors& e) {
  // The raw forms neither check the status nor decode. Whatever client_ returns reaches the caller
  // as it is.
  return client_->GetSystemMetrics(c, e);
}
Result<Response> ClientWithResponses::GetProcesses(const Context& c, const Editors& e) {
  return client_->GetProcesses(c, e);
}
Result<Response> ClientWithResponses::GetTopology(const Context& c, const Editors& e) {
  return client_->GetTopology(c, e);
}
Result<Response> ClientWithResponses::Ping(const Context& c, const Editors& e) { return client_->Ping(c, e); }
Result<Response> ClientWithResponses::GetTieringConfig(const Context& c, const Editors& e) {
  return client_->GetTieringConfig(c, e);
}
// body is taken by value and moved on, so forwarding makes no extra copy. ct is only a view, and
// its text must stay alive during the call.
Result<Response> ClientWithResponses::SetTieringConfigWithBody(const Context& c, std::string_view ct, std::string body,
                                                               const Editors& e) {
  return client_->SetTieringConfigWithBody(c, ct, std::move(body), e);
}
Result<Response> ClientWithResponses::SetTieringConfig(const Context& c, const SetTieringConfigJSONRequestBody& body,
                                                       const Editors& e) {
  return client_->SetTieringConfig(c, body, e);
}
Result<Response> ClientWithResponses::GetTieringMetrics(const Context& c, const Editors& e) {
  return client_->GetTieringMetrics(c, e);
}
Result<Response> ClientWithResponses::GetNumaBalancing(const Context& c, const Editors& e) {
  return client_->GetNumaBalancing(c, e);
}
// A body sent this way has no typed counterpart. A caller who wants a record can pass the Response
// to ParseResponse<void>.
Result<Response> ClientWithResponses::SetNumaBalancingWithBody(const Context& c, std::string_view ct, std::string body,
                                                               const Editors& e) {
  return client_->SetNumaBalancingWithBody(c, ct, std::move(body), e);
}
Result<Response> ClientWithResponses::SetNumaBalancing(const Context& c, const SetNumaBalancingJSONRequestBody& body,
                                                       const Editors& e) {
  return client_->SetNumaBalancing(c, body, e);
}
Result<Response> ClientWithResponses::UntierProcess(const Context& c, uint32_t PID, const Editors& e) {
  return client_->UntierProcess(c, PID, e);
}
Result<Response> ClientWithResponses::TierProcess(const Context& c, uint32_t PID, const Editors& e) {
  return client_->TierProcess(c, PID, e);
}
Result<Response> ClientWithResponses::GetTieringProcesses(const Context& c, const Editors& e) {
  return client_->GetTieringProcesses(c, e);
}
Result<Response> ClientWithResponses::UntierProcessTree(const Context& c, uint32_t PID, const Editors& e) {
  return client_->UntierProcessTree(c, PID, e);
}
Result<Response> ClientWithResponses::TierProcessTree(const Context& c, uint32_t PID, const Editors& e) {
  return client_->TierProcessTree(c, PID, e);
}
Result<Response> ClientWithResponses::GetWSSHistory(const Context& c, const GetWSSHistoryParams* p, const Editors& e) {
  return client_->GetWSSHistory(c, p, e);
}
Result<Response> ClientWithResponses::GetWSSMetrics(const Context& c, const Editors& e) {
  return client_->GetWSSMetrics(c, e);
}
Result<Response> ClientWithResponses::GetWSSProcesses(const Context& c, const Editors& e) {
  return client_->GetWSSProcesses(c, e);
}
Result<Response> ClientWithResponses::UnWSSProcessTree(const Context& c, uint32_t PID, const Editors& e) {
  return client_->UnWSSProcessTree(c, PID, e);
}
Result<Response> ClientWithResponses::WSSProcessTree(const Context& c, uint32_t PID, const WSSProcessTreeParams* p,
                                                     const Editors& e) {
  return client_->WSSProcessTree(c, PID, p, e);
}
Result<Response> ClientWithResponses::GetWSSVersion(const Context& c, const Editors& e) {
  return client_->GetWSSVersion(c, e);
}

}  // namespace cord::client
