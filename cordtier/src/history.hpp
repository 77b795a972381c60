// Index of the WSS history file, exposed for the fuzzer and benchmarks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace cordtier {

struct StampInfo {
  uint64_t stamp;  // start time in ms
  size_t begin;    // offset of "{"
  size_t end;      // offset of the closing "}"
};

// Finds every entry with a readable start time; bytes outside entries
// (brackets, commas, NUL runs of in-place appends) are ignored.
void ScanHistory(const char* data, size_t n, std::vector<StampInfo>& out);

}  // namespace cordtier
