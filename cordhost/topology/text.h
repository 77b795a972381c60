// Reading the text of files and tool fields. Numbers are base 10, the whole text, range-checked,
// with errors that quote the text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "error/error.h"

namespace cord::topology {

Result<uint64_t> ParseUint(std::string_view s, int bits = 64);
Result<int64_t> ParseInt(std::string_view s);
// Finite values only: NaN and infinities cannot be written as JSON numbers.
Result<double> ParseDouble(std::string_view s);

// The whole file; the error keeps the system's errno (ENOENT for a missing file).
Result<std::string> ReadFile(const std::string& path);

}  // namespace cord::topology
