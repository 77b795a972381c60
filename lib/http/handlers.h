// Handler adapters both servers build their route tables from. Each binds what an operation
// takes (nothing, one number in the path, a JSON body), calls one method of the server's handler
// set and writes its answer (Answer); a parameter that does not bind is a 400 (BindError).
#pragma once

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "lib/http/http.h"

namespace cord::http {

// The first path parameter, bound as BindPathUint does.
Result<uint64_t> PathUint(const std::vector<std::string>& params, std::string_view name, int bits);

// An operation without parameters; the method takes the context alone or an empty request record.
template <class S, class R>
OperationHandler Simple(S& s, Result<R> (S::*fn)(Context&)) {
  return [&s, fn](Context& ctx, const std::vector<std::string>&, Response& res) { Answer(res, (s.*fn)(ctx)); };
}
template <class S, class Req, class R>
OperationHandler Simple(S& s, Result<R> (S::*fn)(Context&, Req)) {
  return [&s, fn](Context& ctx, const std::vector<std::string>&, Response& res) { Answer(res, (s.*fn)(ctx, Req{})); };
}

// An operation on one unsigned number in its path, bound by the name the document gives it into
// a member of the request record, within the member's width.
template <class S, class Req, class R, class N>
OperationHandler WithPathUint(S& s, Result<R> (S::*fn)(Context&, Req), N Req::*member, std::string name) {
  static_assert(std::is_unsigned_v<N>);
  return [&s, fn, member, name = std::move(name)](Context& ctx, const std::vector<std::string>& params, Response& res) {
    auto v = PathUint(params, name, static_cast<int>(sizeof(N) * 8));
    if (!v) return BindError(res, v.error());
    Req req{};
    req.*member = static_cast<N>(*v);
    Answer(res, (s.*fn)(ctx, std::move(req)));
  };
}

// An operation with a JSON body that decode reads (json::Value -> Result<Body>); check, when
// given, refuses a decoded body as the client's error (Body -> Result<void>). The request record
// is the body or is made from it.
struct NoCheck {};
template <class S, class Req, class R, class Decode, class Check = NoCheck>
OperationHandler WithBody(S& s, Result<R> (S::*fn)(Context&, Req), Decode decode, Check check = {}) {
  using Body = typename std::invoke_result_t<Decode, const json::Value&>::value_type;
  return [&s, fn, decode, check](Context& ctx, const std::vector<std::string>&, Response& res) {
    auto body = BindBody<Body>(ctx, res, decode);
    if (!body) return;
    if constexpr (!std::is_same_v<Check, NoCheck>) {
      if (auto ok = check(*body); !ok) return RequestErrorHandler(res, ok.error());
    }
    if constexpr (std::is_same_v<Body, Req>) {
      Answer(res, (s.*fn)(ctx, std::move(*body)));
    } else {
      Answer(res, (s.*fn)(ctx, Req{std::move(*body)}));
    }
  };
}

}  // namespace cord::http
