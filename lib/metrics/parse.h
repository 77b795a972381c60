// Reader of the Prometheus text exposition format (version 0.0.4): families with their help,
// type and samples, as written by FormatMetrics and by other exporters.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/error/error.h"

namespace cord::metrics {

// Named apart from the registry's Sample and Family, which hold what is being written.
struct ParsedSample {
  std::string name;  // differs from the family's for the _sum, _count and _bucket lines
  // Label names and values in the order of the text (FormatMetrics sorts them by name).
  std::vector<std::pair<std::string, std::string>> labels;
  double value = 0;
  std::optional<int64_t> timestamp_ms;

  // The value of the label called name, if the sample has it.
  const std::string* Label(std::string_view name) const;
};

struct ParsedFamily {
  std::string name;
  std::string help;
  std::string type = "untyped";  // counter, gauge, histogram, summary or untyped
  std::vector<ParsedSample> samples;
};

// Families in the order in which they first appear. Errors read
// "text format parsing error in line N: ...".
Result<std::vector<ParsedFamily>> ParseText(std::string_view text);

// The family called name, or nullptr.
const ParsedFamily* Find(const std::vector<ParsedFamily>& families, std::string_view name);

}  // namespace cord::metrics
