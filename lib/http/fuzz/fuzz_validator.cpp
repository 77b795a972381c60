// Feeds arbitrary requests through the validator and the parameter binders.
#include <cstddef>
#include <cstdint>
#include <fstream>

#include "lib/http/http.h"
#include "lib/http/validator.h"

namespace {

// The validator is built on the first call and kept for later inputs, so the document is parsed
// once per process. The Build result is dereferenced unchecked, so CORD_AGENT_DOC must name a
// document that builds.
const cord::http::Validator& Agent() {
  static const cord::http::Validator v = [] {
    std::ifstream in(CORD_AGENT_DOC);
    return *cord::http::Validator::Build(cord::json::Value::parse(in), "/v1");
  }();
  return v;
}

}  // namespace

// Input: method \n target \n content-type \n body
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  std::string parts[3];
  size_t pos = 0;
  for (auto& p : parts) {
    size_t nl = in.find('\n', pos);
    if (nl == std::string::npos) nl = in.size();
    p = in.substr(pos, nl - pos);
    // Without a newline the part runs to the end and pos stays at in.size(), leaving later parts
    // and the body empty.
    pos = nl < in.size() ? nl + 1 : in.size();
  }
  cord::http::Request req;
  req.method = parts[0];
  req.target = parts[1];
  auto q = parts[1].find('?');
  req.path = parts[1].substr(0, q);
  if (q != std::string::npos) req.query = parts[1].substr(q + 1);
  req.headers.emplace_back("Content-Type", parts[2]);
  req.body = in.substr(pos);
  auto f = Agent().Validate(req);
  // A refusal may carry only 400 or 404; another status traps, which the fuzzer reports as a
  // crash.
  if (f && f->status != 400 && f->status != 404) __builtin_trap();
  (void)cord::http::BindPathUint("PID", req.path, 32);
  (void)cord::http::BindQueryUint("duration", req.query, 64);
  return 0;
}
