// The whole request path in memory: bytes in pieces, parsed, admitted, checked against the
// agent's document, bound to the agent's own routes, answered by handlers that echo what they
// were given, and written out. Every answer must be a well-formed status line of a status the
// frame gives for a client's input; nothing may throw, hang or grow without bound.
#include <fcntl.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cordhost/api/server.h"
#include "lib/http/dispatch.h"
#include "lib/http/exchange.h"
#include "lib/log/log.h"

namespace {

using namespace cord;

// Handlers that answer from what was bound, so that binding and encoding run for real.
struct Echo : api::StrictServerInterface {
  Result<api::GetSystemMetrics200TextResponse> GetSystemMetrics(http::Context&, api::EmptyRequestObject) override {
    return api::GetSystemMetrics200TextResponse{{"metric 1\n"}};
  }
  Result<api::GetProcesses200JSONResponse> GetProcesses(http::Context&, api::EmptyRequestObject) override { return {}; }
  Result<api::GetTopology200JSONResponse> GetTopology(http::Context&, api::EmptyRequestObject) override { return {}; }
  Result<api::Ping204Response> Ping(http::Context&, api::EmptyRequestObject) override { return {}; }
  Result<api::GetTieringConfig200JSONResponse> GetTieringConfig(http::Context&, api::EmptyRequestObject) override {
    return {};
  }
  Result<api::SetTieringConfig204Response> SetTieringConfig(http::Context&, api::SetTieringConfigRequestObject) override {
    return {};
  }
  Result<api::GetTieringMetrics200TextResponse> GetTieringMetrics(http::Context&, api::EmptyRequestObject) override {
    return {};
  }
  Result<api::GetNumaBalancing200JSONResponse> GetNumaBalancing(http::Context&, api::EmptyRequestObject) override {
    return {};
  }
  Result<api::SetNumaBalancing204Response> SetNumaBalancing(http::Context&, api::SetNumaBalancingRequestObject) override {
    return {};
  }
  Result<api::UntierProcess204Response> UntierProcess(http::Context&, api::PIDRequestObject) override { return {}; }
  Result<api::TierProcess204Response> TierProcess(http::Context&, api::PIDRequestObject) override { return {}; }
  Result<api::GetTieringProcesses200JSONResponse> GetTieringProcesses(http::Context&, api::EmptyRequestObject) override {
    return {};
  }
  Result<api::UntierProcessTree200JSONResponse> UntierProcessTree(http::Context&, api::PIDRequestObject r) override {
    return api::UntierProcessTree200JSONResponse{{std::vector<uint32_t>{r.PID}}};
  }
  Result<api::TierProcessTree200JSONResponse> TierProcessTree(http::Context&, api::PIDRequestObject r) override {
    return api::TierProcessTree200JSONResponse{{std::vector<uint32_t>{r.PID}}};
  }
  Result<api::GetWSSHistory200JSONResponse> GetWSSHistory(http::Context&, api::GetWSSHistoryRequestObject) override {
    return {};
  }
  Result<api::GetWSSMetrics200TextResponse> GetWSSMetrics(http::Context&, api::EmptyRequestObject) override { return {}; }
  Result<api::GetWSSProcesses200JSONResponse> GetWSSProcesses(http::Context&, api::EmptyRequestObject) override {
    return {};
  }
  Result<api::UnWSSProcessTree200JSONResponse> UnWSSProcessTree(http::Context&, api::PIDRequestObject r) override {
    return api::UnWSSProcessTree200JSONResponse{{std::vector<uint32_t>{r.PID}}};
  }
  Result<api::WSSProcessTree200JSONResponse> WSSProcessTree(http::Context&, api::WSSProcessTreeRequestObject r) override {
    return api::WSSProcessTree200JSONResponse{{std::vector<uint32_t>{r.PID}}};
  }
  Result<api::GetWSSVersion200JSONResponse> GetWSSVersion(http::Context&, api::EmptyRequestObject) override {
    return api::GetWSSVersion200JSONResponse{{"fuzz"}};
  }
};

http::Dispatcher& Frame() {
  static Echo echo;
  static http::Api api{&api::SwaggerBytes(), api::Operations(echo), "/v1"};
  static std::unique_ptr<http::Dispatcher> d = [] {
    // The request lines would only slow the run down.
    log::ToFile(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    auto built = http::Dispatcher::Build(api, "/nonexistent/frontend", nullptr, false);
    if (!built) __builtin_trap();
    return std::move(*built);
  }();
  return *d;
}

bool Allowed(int status) {
  switch (status) {
    case 100: case 200: case 204: case 301: case 400: case 404: case 413: case 414: case 431: case 501: case 505:
      return true;
    default:
      return false;
  }
}

// Checks every answer in what the exchange sent.
void CheckAnswers(std::string_view out) {
  while (!out.empty()) {
    if (!out.starts_with("HTTP/1.1 ") || out.size() < 12) __builtin_trap();
    const int status = (out[9] - '0') * 100 + (out[10] - '0') * 10 + (out[11] - '0');
    if (!Allowed(status)) __builtin_trap();
    const size_t end = out.find("\r\n\r\n");
    if (end == std::string_view::npos) __builtin_trap();
    size_t len = 0;
    if (auto cl = out.substr(0, end).find("\r\nContent-Length: "); cl != std::string_view::npos) {
      len = std::strtoul(out.data() + cl + 18, nullptr, 10);
    }
    // An answer to HEAD announces its length and sends no body.
    const std::string_view rest = out.substr(end + 4);
    if (rest.empty() || rest.starts_with("HTTP/1.1 ")) len = 0;
    if (out.size() < end + 4 + len) __builtin_trap();
    out.remove_prefix(end + 4 + len);
  }
}

}  // namespace

// The first byte sets how the rest is cut into the pieces a connection would read.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = 1 + data[0] % 64;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  http::Exchange ex(Frame(), "127.0.0.1:1", "127.0.0.1");
  std::string out;
  bool open = true;
  while (open) {
    const auto want = ex.Advance();
    if (want == http::Exchange::Want::kRead) {
      if (in.empty()) break;
      ex.Received(in.substr(0, piece));
      in.remove_prefix(std::min(piece, in.size()));
    } else {
      size_t n = 0;
      for (auto p : ex.Pending()) {
        out.append(p);
        n += p.size();
      }
      ex.Sent(n);
      open = want == http::Exchange::Want::kWrite;
    }
    // What a client holds the server to stays within its limits.
    if (ex.Held() > (4u << 20)) __builtin_trap();
  }
  CheckAnswers(out);
  return 0;
}
