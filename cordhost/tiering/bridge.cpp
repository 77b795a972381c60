/*
 * Turns calls to the engine control library into typed results. Reads, reports and history go
 * through ReadText, which runs the C call on a short-lived worker and grows the buffer, and the
 * returned JSON is then decoded through the member tables below. Writes are encoded first and then
 * take one attempt on such a worker. Library failures become Errors on the thread that made the
 * call, before it ends. The tiering configuration is built from single-key reads and writes, and a
 * process tree is walked under /proc before its PIDs are written.
 */
#include "cordhost/tiering/bridge.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include <fmt/format.h>

#include "cordtier/include/cordtier_cfg.h"
#include "lib/fs/fs.h"
#include "lib/json/record.h"
#include "lib/log/log.h"

// The shapes of the library's reports, in member tables like the agent's records. The library
// writes a figure it could not compute (NaN) as null: such a list item reads as zero.
namespace cord::json {

using tiering::PageMovement, tiering::Telemetry, tiering::WSSMetrics;

template <>
struct Table<Telemetry> {
  static constexpr const char* name = "Telemetry";
  static constexpr bool null_items = true;
  // Each member's C++ type sets the accepted JSON: the system-wide CXL write figure is a single
  // number, the others are lists. A figure missing from the report leaves its optional absent, so
  // a collector can tell "not reported" from zero.
  static constexpr auto members = std::make_tuple(
      Field{"dram_read_bytes/s", &Telemetry::DRAMReadTP}, Field{"dram_write_bytes/s", &Telemetry::DRAMWriteTP},
      Field{"cxl_read_bytes/s", &Telemetry::CXLReadTP}, Field{"cxl_write_system_wide_bytes/s", &Telemetry::CXLWriteSystemTP},
      Field{"dram_throughput_bytes/s", &Telemetry::DRAMTP}, Field{"cxl_throughput_bytes/s", &Telemetry::CXLTP},
      Field{"cache_throughput_bytes/s", &Telemetry::CacheTP});
};
template <>
struct Table<WSSMetrics> {
  static constexpr const char* name = "WSSMetrics";
  static constexpr bool null_items = true;
  // The integer widths are enforced in decoding: a pid of -1, 1.5 or 4294967296 fails the whole
  // report instead of being cut to 32 bits.
  static constexpr auto members =
      std::make_tuple(Field{"pid", &WSSMetrics::PID}, Field{"rss_bytes", &WSSMetrics::RSS}, Field{"vsz_bytes", &WSSMetrics::VSZ},
                      Field{"wss_bytes", &WSSMetrics::WSS}, Field{"wss_total_bytes", &WSSMetrics::WSSTotal});
};
template <>
struct Table<PageMovement> {
  static constexpr const char* name = "PageMovement";
  static constexpr bool null_items = true;
  static constexpr auto members =
      std::make_tuple(Field{"pid", &PageMovement::PID}, Field{"pages_moved_to", &PageMovement::PagesMovedTo},
                      Field{"total", &PageMovement::Total}, Field{"timestamp_ms", &PageMovement::Timestamp});
};

}  // namespace cord::json

namespace cord::tiering {

namespace {

using Clock = std::chrono::steady_clock;

// Runs fn on a worker of its own and waits for its single result. The library keeps its error
// text per thread, so the worker also reads that text.
template <class T, class F>
Result<T> OnWorker(F fn) {
  std::optional<Result<T>> out;
  try {
    // The jthread joins at the end of this block, so fn has finished and out is filled before the
    // return below reads it. That join is also what makes capturing the caller's locals by
    // reference valid. fn has to report failure through its Result, since an exception cannot
    // cross to the waiting thread.
    std::jthread worker([&] { out.emplace(fn()); });
  } catch (const std::system_error& e) {
    // Only a thread that could not be started lands here, so fn has not run and the library was
    // not called.
    return Fail(Error::System(e.what()).Wrap("Failed to start a library worker"));
  }
  return std::move(*out);
}

// The library's failure as it means it; called on the thread that made the call.
std::unexpected<Error> LibraryError() {
  int32_t errnum = 0;
  ErrorKind kind = ErrorKind::kInternal;
  switch (cordtier_errorkind(&errnum)) {
    case CORDTIER_ERR_INVALID: kind = ErrorKind::kInvalidArgument; break;
    case CORDTIER_ERR_NOT_FOUND: kind = ErrorKind::kNotFound; break;
    case CORDTIER_ERR_UNAVAILABLE: kind = ErrorKind::kUnavailable; break;
    // Kinds not listed keep kInternal; the system error number is passed on in either case.
    default: break;
  }
  return Fail(Error::System(cordtier_errormsg(), kind, errnum));
}
std::unexpected<Error> DeadlineExceeded() {
  return Fail(Error::System("context deadline exceeded", ErrorKind::kDeadlineExceeded));
}

template <class T>
Result<void> DecodeInto(std::string_view text, T& dst) {
  // The last argument turns exceptions off: malformed text gives a discarded value, which the next
  // line makes an ordinary failure.
  json::Value v = json::Value::parse(text, nullptr, false);
  if (v.is_discarded()) return Fail(fmt::format("Failed to decode library text {:?}: not one JSON value", text));
  return json::DecodeInto(v, dst);
}

template <class T>
Result<void> GetInto(std::string_view key, T& dst) {
  // A string_view need not end in a NUL, which the C call needs, so the key is copied. The copy
  // outlives the worker because ReadText waits for it.
  const std::string k(key);
  auto text = ReadText([&k](char* buf, uint32_t size) { return cordtier_get(k.c_str(), buf, size); });
  if (!text) return Fail(text.error());
  // Logged before decoding, so the log also shows an answer that then fails to decode.
  log::Line(fmt::format("CordtierGet key: {} returns {}", key, *text));
  return DecodeInto(*text, dst);
}

template <class T>
Result<void> Report(int32_t (*fn)(char*, uint32_t), T& dst) {
  auto text = ReadText(fn);
  if (!text) return Fail(text.error());
  log::Line("GetMetrics returns " + *text);
  return DecodeInto(*text, dst);
}

template <class T>
Result<T> DecodeAs(std::string_view text) {
  // Starts from zeros and absent optionals, which is what the caller gets for members the text
  // lacks.
  T t{};
  if (auto r = DecodeInto(text, t); !r) return Fail(r.error());
  return t;
}

}  // namespace

Result<std::string> ReadText(const Attempt& attempt, std::chrono::milliseconds deadline) {
  // The time starts before the worker does, so a slow thread start counts against it. The limit is
  // checked only between attempts: a call already running is waited for, however long it takes,
  // and a deadline of zero makes no attempt.
  const auto until = Clock::now() + deadline;
  return OnWorker<std::string>([&]() -> Result<std::string> {
    uint32_t size = 4096;
    // The size of later buffers comes from the library, so a failed allocation is returned as an
    // error rather than thrown on the worker.
    std::unique_ptr<char[]> buf(new (std::nothrow) char[size]);
    if (!buf) return Fail("Failed to allocate memory");
    for (;;) {
      if (Clock::now() >= until) return DeadlineExceeded();
      int32_t r = attempt(buf.get(), size);
      if (r < 0) return LibraryError();
      // The result is the text's length without its NUL, so it must be strictly below the size:
      // 4095 fits the first buffer, 4096 does not. strnlen keeps the scan inside the buffer.
      if (static_cast<uint32_t>(r) < size) return std::string(buf.get(), ::strnlen(buf.get(), size));
      // One more byte for the NUL: a result of 5000 gives a buffer of 5001. The sum is unsigned,
      // so the largest int32_t cannot overflow. The loop goes round again because the text may
      // have grown between two calls.
      size = static_cast<uint32_t>(r) + 1;
      buf.reset(new (std::nothrow) char[size]);
      if (!buf) return Fail("Failed to allocate memory");
    }
  });
}

// The overloads fix which destination types callers may use and keep the template private to this
// file. With a plain bool, number or string a JSON null cannot be told from the value already
// there; the optional ones show it.
Result<void> CordtierGet(std::string_view key, bool& dst) { return GetInto(key, dst); }
Result<void> CordtierGet(std::string_view key, uint32_t& dst) { return GetInto(key, dst); }
Result<void> CordtierGet(std::string_view key, std::string& dst) { return GetInto(key, dst); }
Result<void> CordtierGet(std::string_view key, std::optional<std::string>& dst) { return GetInto(key, dst); }
Result<void> CordtierGet(std::string_view key, std::optional<uint64_t>& dst) { return GetInto(key, dst); }
Result<void> CordtierGet(std::string_view key, std::optional<float>& dst) { return GetInto(key, dst); }
Result<void> CordtierGet(std::string_view key, PIDList& dst) { return GetInto(key, dst); }
Result<void> CordtierGet(std::string_view key, WSSEntries& dst) { return GetInto(key, dst); }

Result<void> CordtierSet(std::string_view key, const json::Value& value) {
  // A value that cannot be encoded fails here, before a worker is started or the engine touched.
  auto text = json::Encode(value);
  if (!text) return Fail(text.error());
  const std::string k(key);
  const auto until = Clock::now() + kDeadline;
  return OnWorker<void>([&]() -> Result<void> {
    // There is no retry, so this check only catches a worker that started too late; once begun,
    // the write runs to its end.
    if (Clock::now() >= until) return DeadlineExceeded();
    if (cordtier_set(k.c_str(), text->c_str()) < 0) return LibraryError();
    return {};
  });
}

void ShareCXLNodes(const std::set<uint32_t>& nodes) {
  std::string list;
  // The set is ordered, so the same nodes give the same text, such as "1,3".
  for (uint32_t n : nodes) {
    if (!list.empty()) list += ',';
    list += std::to_string(n);
  }
  auto done = OnWorker<void>([&]() -> Result<void> {
    if (cordtier_set_cxl_nodes(list.c_str()) < 0) return LibraryError();
    return {};
  });
  // Said once per cause: every scrape comes here.
  static std::mutex mu;
  static std::string said;
  // Guards only the remembered cause; the library call above is made without the lock.
  std::lock_guard lock(mu);
  if (done) {
    // Forgetting the cause on success lets it be logged again if it returns: failing twice,
    // succeeding, then failing the same way gives two lines, not one.
    said.clear();
    return;
  }
  if (done.error().Short() == said) return;
  said = done.error().Short();
  log::Line("Cannot tell the tiering engine which NUMA nodes hold CXL memory: " + said);
}

Result<void> GetMetrics(Telemetry& dst) { return Report(cordtier_get_telemetry, dst); }
Result<void> GetMetrics(std::vector<WSSMetrics>& dst) { return Report(cordtier_get_wss_metrics, dst); }
Result<void> GetMetrics(std::vector<PageMovement>& dst) { return Report(cordtier_get_page_movement_metrics, dst); }

Result<WSSEntries> GetWSSHistory(uint64_t start_ms, uint64_t end_ms) {
  // The library takes the end of the range first, the reverse of this function's parameters.
  auto text = ReadText(
      [=](char* buf, uint32_t size) { return cordtier_get_wss_history(end_ms, start_ms, buf, size); });
  if (!text) return Fail(text.error());
  log::Line("C.cordtier_get_wss_history returns " + *text);
  WSSEntries out;
  if (auto r = DecodeInto(*text, out); !r) return Wrapf(r.error(), "Failed to parse WSS history");
  return out;
}

Result<Telemetry> DecodeTelemetry(std::string_view text) { return DecodeAs<Telemetry>(text); }
Result<std::vector<WSSMetrics>> DecodeWSSMetrics(std::string_view text) {
  return DecodeAs<std::vector<WSSMetrics>>(text);
}
Result<std::vector<PageMovement>> DecodePageMovement(std::string_view text) {
  return DecodeAs<std::vector<PageMovement>>(text);
}

std::vector<uint32_t> findProcessDescendants(uint32_t pid, const std::string& proc_root) {
  const std::string task = fmt::format("{}/{}/task", proc_root, pid);
  std::vector<std::string> threads;
  DIR* d = ::opendir(task.c_str());
  if (d == nullptr) {
    // A process that has already ended is normal and stays silent. The empty result, without even
    // pid itself, is what drops a vanished child from its parent's list.
    if (errno != ENOENT) log::Line(Error::Errno(errno, "open " + task).Short());
    return {};
  }
  while (const dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") threads.emplace_back(n);
  }
  ::closedir(d);
  // The names sort as text, so thread "1000" comes before "999"; the sort only makes the order
  // independent of readdir. The directory is already closed, so deep recursion does not pile up
  // open descriptors.
  std::ranges::sort(threads);

  std::vector<uint32_t> out{pid};
  // The kernel lists a child under the thread that created it, so the main thread's file alone
  // would miss some.
  for (const auto& t : threads) {
    const std::string path = task + "/" + t + "/children";
    auto read = fs::ReadFile(path);
    if (!read) {
      if (read.error().Errnum() != ENOENT) log::Line(read.error().Short());
      continue;
    }
    const std::string text = std::move(*read);
    std::string_view rest = text;
    // Splits at single blanks: "200 300 " gives "200" and "300", and the trailing blank leaves
    // nothing to read.
    while (!rest.empty()) {
      size_t sp = rest.find(' ');
      std::string_view piece = rest.substr(0, sp);
      rest = sp == std::string_view::npos ? std::string_view() : rest.substr(sp + 1);
      if (piece.empty()) continue;
      uint32_t child = 0;
      auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), child);
      // The whole piece must be a number within 32 bits; "x1" or "12x" is logged and skipped while
      // its neighbours still count.
      if (ec != std::errc() || end != piece.data() + piece.size()) {
        log::Printf("Failed to parse child PID {:?} in {}", piece, path);
        continue;
      }
      auto sub = findProcessDescendants(child, proc_root);
      out.insert(out.end(), sub.begin(), sub.end());
    }
  }
  return out;
}

json::Value PIDListJson(const std::vector<uint32_t>& pids) {
  if (pids.empty()) return nullptr;
  return json::Value(pids);
}

Result<PIDList> SetProcessTree(std::string_view action, uint32_t pid) {
  auto pids = findProcessDescendants(pid);
  // An empty tree is still sent, as null, so the engine decides whether that is an error for this
  // action.
  if (auto r = CordtierSet(action, PIDListJson(pids)); !r) return Fail(r.error());
  if (pids.empty()) return PIDList{};
  return PIDList{std::move(pids)};
}

// Four separate reads, not one snapshot: a writer in between can mix old and new values. The first
// failure discards what was read so far.
Result<api::TieringConfig> GetTieringConfig() {
  api::TieringConfig c;
  if (auto r = CordtierGet(".memory_profiler.auto_targets.enabled", c.enable); !r) return Fail(r.error());
  if (auto r = CordtierGet(".global.tiering_mode", c.policy); !r) return Fail(r.error());
  if (auto r = CordtierGet(".memory_profiler.auto_targets.tiered_threshold_mb", c.threshold); !r) return Fail(r.error());
  if (auto r = CordtierGet(".bandwidth.target_dram", c.DRAMCXLRatio); !r) return Fail(r.error());
  return c;
}

// Each key is written on its own and nothing is rolled back: if the policy write fails, enable has
// already changed. An absent optional leaves the engine's value alone rather than clearing it.
Result<void> SetTieringConfig(const api::TieringConfig& c) {
  if (auto r = CordtierSet(".memory_profiler.auto_targets.enabled", c.enable); !r) return r;
  if (c.policy) {
    if (auto r = CordtierSet(".global.tiering_mode", *c.policy); !r) return r;
  }
  if (c.threshold) {
    if (auto r = CordtierSet(".memory_profiler.auto_targets.tiered_threshold_mb", *c.threshold); !r) return r;
  }
  if (c.DRAMCXLRatio) {
    // Keeps the float's short decimal form, so 0.3f is written as 0.3 and not as 0.30000001.
    if (auto r = CordtierSet(".bandwidth.target_dram", json::FloatAsDouble(*c.DRAMCXLRatio)); !r) return r;
  }
  return {};
}

}  // namespace cord::tiering
