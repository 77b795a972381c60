// The Prometheus text exposition format, version 0.0.4.
#pragma once

#include <string>
#include <vector>

#include "lib/error/error.h"
#include "lib/metrics/registry.h"

namespace cord::metrics {

inline constexpr const char* kTextContentType = "text/plain; version=0.0.4; charset=utf-8";

// Gathers the registry and encodes it; nothing partial on failure.
Result<std::string> FormatMetrics(const Registry& r);

// Appends the families (already gathered: sorted, none empty).
Result<void> Encode(std::string& out, const std::vector<Family>& families);

// Shortest text that reads back to v, exponent form below 1e-4 and from 1e6 on.
std::string FormatValue(double v);

}  // namespace cord::metrics
