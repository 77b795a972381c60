// Reading the text of files and tool fields. Numbers are base 10, the whole text, range-checked,
// with errors that quote the text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/error/error.h"

namespace cord::topology {

// Plain decimal digits only (no sign, prefix or blank), within bits.
Result<uint64_t> ParseUint(std::string_view s, int bits = 64);
Result<int64_t> ParseInt(std::string_view s);
// Finite values only: NaN and infinities cannot be written as JSON numbers.
Result<double> ParseDouble(std::string_view s);

// The kernel reports process and CPU times in clock ticks of a fixed 100 per second (USER_HZ).
inline constexpr double kClockTicksPerSecond = 100;

}  // namespace cord::topology
