// Arbitrary text as a configuration document: wherever the scanner answers, the full parser
// must agree, both on whether the document is valid and on the value found.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "cordtier/src/common.hpp"
#include "cordtier/src/keyscan.hpp"

using namespace cordtier;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  static const std::vector<std::vector<std::string_view>> kPaths = {
      {"a"}, {"a", "b"}, {"a", "b", "c"}, {"global", "tiering_mode"}, {""}, {}};
  json doc;
  bool valid = true;
  try {
    doc = ParseJson(text);
  } catch (const std::exception&) {
    valid = false;
  }
  for (const auto& path : kPaths) {
    std::string_view span;
    const ScanResult r = ScanForKey(text, path, span);
    if (r == ScanResult::kUnsure) continue;
    if (!valid) abort();  // the scanner vouched for a document the parser refuses
    const json* at = &doc;
    for (auto name : path) {
      if (at == nullptr || !at->is_object()) {
        at = nullptr;
        break;
      }
      auto it = at->find(name);
      at = it == at->end() ? nullptr : &*it;
    }
    if (path.empty()) at = nullptr;
    if ((r == ScanResult::kFound) != (at != nullptr)) abort();
    if (r == ScanResult::kFound && json::parse(span.begin(), span.end()) != *at) abort();
  }
  return 0;
}
