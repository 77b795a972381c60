// Arbitrary bytes as the WSS history file: the index must stay inside the
// data, and the range read must keep to the caller's buffer.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "cordtier/include/cordtier_cfg.h"
#include "cordtier/src/history.hpp"

using namespace cordtier;

// Uses the first two bytes as buffer size and start time and the rest as history content, which
// ScanHistory indexes in memory and cordtier_get_wss_history then reads back from a file. A broken
// expectation calls abort(), which the fuzzer reports as a crash. The directory and its
// configuration are set up once per process, before the first read.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static const std::string dir = [] {
    std::string d = "/tmp/cordtier-history-fuzz-" + std::to_string(getpid());
    std::filesystem::create_directories(d);
    std::ofstream(d + "/cordtier_cfg.json")
        << "{\"memory_profiler\":{\"soft_dirty\":{\"wss\":{\"directory\":\"" << d << "\"}}}}";
    cordtier_set_config_dir(d.c_str());
    return d;
  }();
  const uint32_t bufsize = data[0];
  const uint64_t lo = data[1] * 100ull;
  data += 2;
  size -= 2;

  // Sized exactly to the content, so AddressSanitizer can catch a read even one byte past its end.
  std::unique_ptr<char[]> copy(new char[size ? size : 1]);
  std::memcpy(copy.get(), data, size);
  std::vector<StampInfo> recs;
  ScanHistory(copy.get(), size, recs);
  for (const auto& r : recs)
    if (r.begin >= r.end || r.end >= size || copy[r.begin] != '{' || copy[r.end] != '}') abort();

  {
    // The inner scope closes and so flushes the stream before the library opens the file.
    std::ofstream out(dir + "/history.json", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  std::unique_ptr<char[]> buf(new char[bufsize ? bufsize : 1]);
  int32_t rc = cordtier_get_wss_history(UINT64_MAX, lo, buf.get(), bufsize);
  if (rc < 0) abort();
  if (bufsize > 0 && std::strlen(buf.get()) >= bufsize) abort();
  return 0;
}
