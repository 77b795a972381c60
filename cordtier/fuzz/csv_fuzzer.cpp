// Feeds arbitrary bytes to the telemetry CSV reader as a file, in each of the
// reader's row-selection modes, then through the page-movement sums.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

#include "cordtier/src/telemetry.hpp"

using namespace cordtier;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const std::string path = "/tmp/cordtier-csv-fuzz-" + std::to_string(getpid()) + ".csv";
  const uint8_t mode = data[0];
  std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
  // Grow some inputs past one page so the windowed read is exercised too.
  if ((mode & 0x10) != 0 && !body.empty())
    while (body.size() < 9000) body += body;
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(body.data(), static_cast<std::streamsize>(body.size()));
  }
  static Instance in;
  in.state = std::make_unique<TelemetryState>();
  in.state->files = {path};
  in.state->max_numa_node = mode & 0x3;
  in.latest_stamps = (mode & 0x4) != 0;
  in.single_row = (mode >> 3) & 1;
  in.default_expected = (mode & 0x20) != 0;
  in.window_start_ms = (mode & 0x40) != 0 ? 1000 : 0;
  in.window_end_ms = (mode & 0x80) != 0 ? 5000 : UINT64_MAX;
  if (ReadTelemetryFromCsv(in, path) == 0) {
    in.state->Summate(in.latest_stamps);
    in.state->Normalize(in.window_start_ms, in.window_end_ms);
    char buf[256];
    Dump(in, buf, sizeof buf);
  }
  return 0;
}
