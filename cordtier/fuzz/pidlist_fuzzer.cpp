// Arbitrary text as a PID list: either a parse error, a rejection, or a list
// of valid PIDs.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "cordtier/src/common.hpp"

using namespace cordtier;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  text = text.c_str();  // the C interface sees NUL-terminated texts
  json list;
  try {
    if (TargetListToJsonArray(text.c_str(), list, true) != 0) return 0;
  } catch (const std::exception&) {
    return 0;
  }
  if (!list.is_array()) abort();
  for (const auto& e : list) {
    if (!e.is_number_integer() || (e.get<uint64_t>() & 0xffffffffu) == 0) abort();
  }
  return 0;
}
