/*
 * Turns CSV telemetry files into JSON reports for C callers. An entry point sets the options of a
 * global Instance, Initialize finds the files, ReadTelemetryFromCsv walks each file from its last
 * line backwards and appends rows to the shared items, and Dump prints the items in reverse and
 * empties them. Initialize must have succeeded before a read or a dump, since both dereference
 * in.state. The report mutex is held for the whole report and taken before the lock mutex, which
 * the scan and the file reads take inside it. ProcessState searches /proc, so that a stopped
 * profiler is reported as zeros instead of its old rows.
 */
#include "cordtier/src/telemetry.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <unordered_set>

namespace cordtier {

Instance telemetry_instance;
Instance wss_instance;
Instance data_mover_instance;

namespace {

// The file window moves in steps of this size, because mmap takes only offsets that are multiples
// of the page size.
constexpr size_t kPage = 4096;
constexpr int kMaxNode = 1023;  // highest node number a kernel can have
constexpr const char* kWhitelist[] = {"gtest", "cordtier_cfg"};

// An empty string counts as all digits; NumaNode relies on this for a bare "_n" ending.
bool AllDigits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Parsing stops at the first non-digit, so "17x" gives 17. Without leading digits, or on overflow,
// from_chars leaves v alone and the result is 0.
uint64_t LeadingUnsigned(std::string_view s) {
  uint64_t v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

// The pieces are views into line and die with the mapping behind it. Empty fields are kept, so
// "a,,b" gives three pieces and an empty line gives one. Quotes have no special meaning.
void Split(std::string_view line, std::vector<std::string_view>& out) {
  out.clear();
  size_t start = 0;
  while (true) {
    size_t c = line.find(',', start);
    out.push_back(line.substr(start, c == std::string_view::npos ? std::string_view::npos : c - start));
    if (c == std::string_view::npos) return;
    start = c + 1;
  }
}

// Owns one read-only mapping. Copying is disabled so that a range is unmapped once, and Map
// releases the old range first, which invalidates every view into it.
struct Mapping {
  void* p = MAP_FAILED;
  size_t n = 0;
  Mapping() = default;
  Mapping(const Mapping&) = delete;
  ~Mapping() { Reset(); }
  void Reset() {
    if (p != MAP_FAILED) munmap(p, n);
    p = MAP_FAILED;
  }
  bool Map(int fd, size_t len, off_t off, int flags) {
    Reset();
    n = len;
    p = mmap(nullptr, len, PROT_READ, MAP_PRIVATE | flags, fd, off);
    return p != MAP_FAILED;
  }
  const char* data() const { return static_cast<const char*>(p); }
};

struct FdGuard {
  int fd;
  ~FdGuard() {
    if (fd >= 0) close(fd);
  }
};

// Live means that at least one of the listed names has a running process. A failed lookup counts
// as not live, so the reader then reports zeros rather than an error.
bool ProfilerLive() {
  for (const char* name : {kWhitelist[0], kWhitelist[1], "memory_profiler"}) {
    bool alive = false;
    if (ProcessState::GetLiveness(alive, name, false) != 0) return false;
    if (alive) return true;
  }
  return false;
}

}  // namespace

// Tries each "_n" until one is followed by digits up to the next '_' or the end, and cuts that
// part out. "hot_n1_bytes" gives node 1 and base "hot_bytes"; "hot_n" gives node 0 and base "hot".
// In "cold_new_n2" the first candidate "ew" fails and the second gives node 2 with base
// "cold_new". On -1 base is left unchanged.
int NumaNode(std::string_view name, std::string& base) {
  size_t p = name.find("_n");
  while (p != std::string_view::npos) {
    size_t u = name.find('_', p + 3);
    size_t stop = u == std::string_view::npos ? name.size() : u;
    std::string_view cand = name.substr(p + 2, stop - (p + 2));
    if (AllDigits(cand)) {
      int n = 0;
      if (!cand.empty()) {
        auto [ptr, ec] = std::from_chars(cand.data(), cand.data() + cand.size(), n);
        if (ec != std::errc() || n > kMaxNode) return -1;
      }
      base.assign(name.substr(0, p));
      base.append(name.substr(stop));
      return n;
    }
    if (u == std::string_view::npos) return -1;
    // The search resumes on the underscore itself, because that one may begin the next "_n".
    p = name.find("_n", u);
  }
  return -1;
}

// Folds per-node columns into one array per base name: with max_numa_node 1, "hot_n0": 5 and
// "hot_n1": 7 become "hot": [5,7]. The names are collected first because the loop adds keys to
// item, and the folded columns are erased only at the end.
void TelemetryState::ConsolidateNumaTelemetry(json& item) const {
  std::vector<std::string> names;
  for (auto it = item.begin(); it != item.end(); ++it) names.push_back(it.key());
  std::vector<std::string> folded;
  std::string base;
  for (const auto& name : names) {
    int n = NumaNode(name, base);
    if (n < 0) continue;
    json value = item[name];
    json& arr = item[base];
    // The first column of a base creates the array filled with zeros, so a node without a column
    // reads as 0.
    if (!arr.is_array()) arr = json::array_t(static_cast<size_t>(max_numa_node) + 1, json(0));
    arr[static_cast<size_t>(n)] = std::move(value);
    folded.push_back(name);
  }
  for (const auto& name : folded) item.erase(name);
}

// Builds one object from a row, which must have at least as many fields as the header; the reader
// compares the counts before calling. A value that isn't an integer fails the row, and nothing is
// added to items.
int TelemetryState::UpdateItemsFromVector(const std::vector<std::string_view>& header,
                                          const std::vector<std::string_view>& row) {
  json item = json::object();
  for (size_t i = 0; i < header.size(); ++i) {
    json v = ParseJson(row[i]);
    if (!v.is_number_integer()) {
      std::string h(header[i]);
      return ErrorMessage("bad telemetry value: heading %s value %s", h.c_str(), v.dump().c_str());
    }
    item[std::string(header[i])] = std::move(v);
  }
  ConsolidateNumaTelemetry(item);
  items.push_back(std::move(item));
  return 0;
}

// Once a scan has succeeded, later calls without rescan reuse its file list, so files created
// since then aren't seen. State is stored only at the very end; after a failure it stays null and
// the next call scans again. A directory without matching files returns -2, which callers can tell
// from other errors.
int Initialize(Instance& in, bool rescan) {
  if (in.state && !rescan) return 0;
  std::lock_guard g(in.lock);
  in.state.reset();

  char out[4096];
  int r = cordtier_get(in.dir_key.c_str(), out, sizeof out);
  if (r < 0) return r;
  if (r > 4095) return ErrorMessage("telemetry directory name is too large: %d", r);
  if (r < 2 || out[0] != '"' || out[1] != '/')
    return ErrorMessage("configured telemetry directory doesn't start with '/'");
  // The value arrives as quoted JSON text. The path is what lies between the first and the last
  // quote, with no escapes decoded.
  const char* last = std::strrchr(out, '"');
  std::string dir(out + 1, static_cast<size_t>(last - out - 1));
  if (dir.back() != '/') dir += '/';

  DIR* d = opendir(dir.c_str());
  if (d == nullptr) {
    int e = errno;
    return Failure(CORDTIER_ERR_SYSTEM, e, "configured telemetry directory %s can't be opened: %d %s", dir.c_str(), e,
                        errno_text(e));
  }
  auto state = std::make_unique<TelemetryState>();
  size_t newest = 0;
  time_t newest_mtime = 0;
  while (true) {
    // readdir returns null both at the end and on an error; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    dirent* ent = readdir(d);
    if (ent == nullptr) {
      int e = errno;
      if (e != 0) {
        closedir(d);
        return Failure(CORDTIER_ERR_SYSTEM, e, "error reading telemetry directory %s: %d %s", dir.c_str(), e,
                            errno_text(e));
      }
      break;
    }
    // The directory entry's own type decides, so symbolic links are passed over, as are hidden
    // files.
    if (ent->d_type != DT_REG || ent->d_name[0] == '.') continue;
    const char* dot = std::strrchr(ent->d_name, '.');
    if (dot == nullptr || std::strcmp(dot, ".csv") != 0) continue;
    std::string path = dir + ent->d_name;
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
      int e = errno;
      closedir(d);
      return Failure(CORDTIER_ERR_SYSTEM, e, "error on stat %s: %d %s", path.c_str(), e, errno_text(e));
    }
    // The index is taken before the push, so it names the file about to be added. Times are
    // compared in whole seconds, and on a tie the file found first stays the newest.
    if (state->files.empty() || st.st_mtim.tv_sec > newest_mtime) {
      newest = state->files.size();
      newest_mtime = st.st_mtim.tv_sec;
    }
    state->files.push_back(std::move(path));
  }
  closedir(d);
  if (state->files.empty()) {
    ErrorMessage("directory %s has no telemetry files", dir.c_str());
    return -2;
  }
  if (in.newest_only) state->files = {state->files[newest]};

  // Counts up until a node directory can't be opened; the last one that opened sets the length of
  // the per-node arrays.
  for (int n = 0;; ++n) {
    std::string node = "/sys/devices/system/node/node" + std::to_string(n);
    int fd = open(node.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) break;
    close(fd);
    state->max_numa_node = n;
  }
  in.state = std::move(state);
  return 0;
}

// Appends the rows of one file to in.state->items, newest first, so that a long file costs only
// the part near its end. Stopping early at a limit still returns 0.
int ReadTelemetryFromCsv(Instance& in, const std::string& path) {
  std::lock_guard g(in.lock);
  TelemetryState& st = *in.state;
  const bool live = ProfilerLive();
  const char* p = path.c_str();

  FdGuard f{open(p, O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) {
    int e = errno;
    return Failure(CORDTIER_ERR_SYSTEM, e, "open telemetry file %s failed: %d %s", p, e, errno_text(e));
  }
  struct stat sb {};
  if (fstat(f.fd, &sb) != 0) {
    int e = errno;
    return Failure(CORDTIER_ERR_SYSTEM, e, "fstat telemetry file %s failed: %d %s", p, e, errno_text(e));
  }
  const size_t size = static_cast<size_t>(sb.st_size);
  Mapping head;
  // An empty file asks for a length of 0, which mmap refuses, so the function returns here and
  // size - 1 further down can't wrap around.
  if (!head.Map(f.fd, std::min(size, kPage), 0, 0)) {
    int e = errno;
    return Failure(CORDTIER_ERR_SYSTEM, e, "mmap %s failed: %d %s", p, e, errno_text(e));
  }

  // The last byte of the file always ends the last line.
  const char* nl = static_cast<const char*>(std::memchr(head.data(), '\n', head.n));
  size_t h;  // offset of the byte that ends the header
  if (nl != nullptr)
    h = static_cast<size_t>(nl - head.data());
  else if (size <= kPage)
    h = size - 1;
  else
    return ErrorMessage("bad telemetry file %s header longer than %zu bytes", p, kPage);
  std::vector<std::string_view> header;
  Split(std::string_view(head.data(), h), header);

  // One reading of the clock stamps every row taken from this file.
  const uint64_t now = NowMs();
  const std::string now_text = std::to_string(now);
  const bool stamped = header[0].find("timestamp") != std::string_view::npos;
  const bool has_pid =
      in.latest_stamps && header.size() > 1 && header[1].find("pid") != std::string_view::npos;

  Mapping win;
  size_t win_off = 0;
  const char* base = head.data();  // data of file offset win_off
  if (size >= kPage) {
    // The window starts one page before the last page boundary: a file of 10000 bytes starts at
    // 8192 - 4096 = 4096 and maps 5904 bytes. Files shorter than a page are read through head,
    // which already covers them.
    win_off = (size / kPage) * kPage - kPage;
    if (!win.Map(f.fd, size - win_off, static_cast<off_t>(win_off), MAP_POPULATE)) {
      int e = errno;
      return Failure(CORDTIER_ERR_SYSTEM, e, "new_mmap %s failed: %d %s", p, e, errno_text(e));
    }
    base = win.data();
  }

  std::vector<std::string_view> row;
  std::unordered_set<uint64_t> pids;
  bool have_a = false, have_b = false;
  uint64_t stamp_a = 0, stamp_b = 0;
  try {
    // cur_end is the offset of the byte that ends the current line. Reaching h means that only the
    // header is left.
    size_t cur_end = size - 1;
    while (cur_end > h) {
      // Slides back until at least a page before cur_end is mapped or the window begins at 0. With
      // win_off 4096, a cur_end of 8000 is below 8192, so the window moves to 0 and maps up to
      // 8192 bytes, which still includes cur_end.
      while (size >= kPage && cur_end < win_off + kPage && win_off > 0) {
        win_off -= kPage;
        if (!win.Map(f.fd, std::min(2 * kPage, size - win_off), static_cast<off_t>(win_off),
                     MAP_POPULATE)) {
          int e = errno;
          return Failure(CORDTIER_ERR_SYSTEM, e, "new_mmap %s failed: %d %s", p, e, errno_text(e));
        }
        base = win.data();
      }
      // The search for the previous newline never enters the header. If none is found, the line
      // either starts right after the header or is too long for the window.
      const size_t lo = std::max(win_off, h + 1);
      const void* q = memrchr(base + (lo - win_off), '\n', cur_end - lo);
      size_t start;
      if (q != nullptr)
        start = static_cast<size_t>(static_cast<const char*>(q) - base) + win_off + 1;
      else if (lo == h + 1)
        start = h + 1;
      else
        return ErrorMessage("bad telemetry file %s line longer than %zu bytes", p, kPage - 1);
      std::string_view line(base + (start - win_off), cur_end - start);
      // Moved on before the checks below, so that a continue goes to the previous line and not to
      // this one again.
      cur_end = start - 1;

      Split(line, row);
      if (row.size() != header.size())
        return ErrorMessage("bad telemetry file %s column count head %lu tail %lu", p,
                            static_cast<unsigned long>(header.size()),
                            static_cast<unsigned long>(row.size()));
      if (stamped) {
        uint64_t ts = LeadingUnsigned(row[0]);
        if (!in.latest_stamps) {
          // In window mode rows later than the end are skipped and the first one at or before the
          // start ends the walk, which relies on timestamps rising through the file.
          if (ts > in.window_end_ms) continue;
          if (ts <= in.window_start_ms) break;
        } else if (!have_a) {
          have_a = true;
          stamp_a = ts;
        } else if (ts != stamp_a) {
          // Otherwise rows of the two newest distinct timestamps are taken. Reading 30, 30, 20,
          // 20, 10 from the end stops at 10.
          if (!have_b) {
            have_b = true;
            stamp_b = ts;
          } else if (ts != stamp_b) {
            break;
          }
        }
      }
      row[0] = now_text;
      // As the walk is newest first, the first row seen for a PID is its latest; older ones are
      // dropped.
      if (has_pid && !pids.insert(LeadingUnsigned(row[1])).second) continue;
      // The limit of 128 rows spans all files of a report, because items is shared between them.
      if (st.items.size() > 127) break;
      // Without a live profiler each column but the timestamp becomes 0, and one such row per file
      // is enough.
      if (!live)
        for (size_t i = 1; i < row.size(); ++i) row[i] = "0";
      if (st.UpdateItemsFromVector(header, row) != 0) return -1;
      if (!live || in.single_row == 1) break;
    }
    // Adds a row of zeros under the file's own headings. With single_row set, this happens only if
    // no row has been collected so far.
    if (in.default_expected && (in.single_row == 0 || st.items.empty())) {
      row.assign(header.size(), "0");
      row[0] = now_text;
      if (st.UpdateItemsFromVector(header, row) != 0) return -1;
    }
  } catch (const std::exception& e) {
    return ErrorMessage("telemetry value exception %s", e.what());
  }
  return 0;
}

// Rows were collected newest first, so printing them backwards puts the oldest of a file first.
// With single_row 1 the brackets are left out and an empty result is "null" instead of "[]".
int Dump(Instance& in, char* buf, uint32_t size) {
  std::vector<json>& items = in.state->items;
  try {
    std::string text;
    if (items.empty()) {
      text = in.single_row == 1 ? "null" : "[]";
    } else {
      if (in.single_row == 0) text += '[';
      for (size_t i = items.size(); i-- > 0;) {
        text += items[i].dump();
        if (i > 0) text += ',';
      }
      if (in.single_row == 0) text += ']';
      // Cleared before the copy to buf, so a copy that fails doesn't carry rows into the next
      // report.
      items.clear();
    }
    int64_t r = BufPrint(buf, size, text);
    if (r < 0) return ErrorMessage("telemetry dump exception %s", "text too large");
    return static_cast<int>(r);
  } catch (const std::exception& e) {
    return ErrorMessage("telemetry dump exception %s", e.what());
  }
}

namespace ProcessState {

// Stores the first process whose name equals name or is a beginning of it. Without a match pid is
// left untouched, so the caller must preset a value it can recognise.
int ReadProc(std::atomic<int>& pid, std::string_view name, bool by_cmdline) {
  DIR* d = opendir("/proc/");
  if (d == nullptr) {
    int e = errno;
    return Failure(CORDTIER_ERR_SYSTEM, e, "opendir /proc/: %d %s", e, errno_text(e));
  }
  int r = 0;
  while (true) {
    int old = errno;
    errno = 0;
    dirent* ent = readdir(d);
    if (ent == nullptr) {
      int e = errno;
      if (e != 0)
        r = Failure(CORDTIER_ERR_SYSTEM, e, "error reading /proc/: %d %s. old errno: %d %s", e, errno_text(e), old,
                         errno_text(old));
      break;
    }
    if (ent->d_name[0] < '0' || ent->d_name[0] > '9') continue;
    int candidate = std::atoi(ent->d_name);
    std::string got = by_cmdline ? CmdlineName(candidate) : CommName(candidate);
    if (!got.empty() && got.size() <= name.size() && name.compare(0, got.size(), got) == 0) {
      pid.store(candidate);
      break;
    }
  }
  closedir(d);
  return r;
}

// Check the return value before alive, which may already be true when opening or reading the stat
// file fails.
int GetLiveness(bool& alive, std::string_view name, bool by_cmdline) {
  std::atomic<int> pid{-1};
  int r = ReadProc(pid, name, by_cmdline);
  if (pid.load() == -1) {
    alive = false;
    return r;
  }
  alive = true;
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/stat", pid.load());
  FdGuard f{open(path, O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) {
    int e = errno;
    // The process ended between the scan and this open, which is an ordinary "not alive".
    if (e == ENOENT) {
      alive = false;
      return 0;
    }
    return Failure(CORDTIER_ERR_SYSTEM, e, "open %s: %d %s", path, e, errno_text(e));
  }
  char b[64];
  ssize_t n = read(f.fd, b, 63);
  if (n <= 0) {
    int e = errno;
    return Failure(CORDTIER_ERR_SYSTEM, e, "read %s: rc %d errno %d %s", path, static_cast<int>(n), e, errno_text(e));
  }
  b[n] = '\0';
  char state = 0;
  // Skips the PID and the name and takes the state letter: "412 (gtest) S 1" gives 'S'. Skipped
  // fields don't count, so success is 1.
  int sc = sscanf(b, "%*d %*s %c ", &state);
  if (sc != 1) {
    int e = errno;
    return Failure(CORDTIER_ERR_SYSTEM, e, "sscanf %s: rc %d errno %d %s", path, sc, e, errno_text(e));
  }
  // 'X' is a dead process and 'Z' a zombie that only waits to be reaped.
  alive = state != 'X' && state != 'Z';
  return 0;
}

}  // namespace ProcessState

}  // namespace cordtier

using namespace cordtier;

extern "C" int32_t cordtier_get_telemetry(char* buf, uint32_t size) {
  Instance& in = telemetry_instance;
  std::lock_guard g(in.report);
  in.dir_key = ".memory_profiler.telemetry.directory";
  in.newest_only = false;
  in.latest_stamps = true;
  in.default_expected = true;
  in.single_row = 1;
  int r = Initialize(in, false);
  if (r != 0) return r;
  // An earlier report that failed midway returned without Dump and may have left rows behind.
  in.state->items.clear();
  for (const auto& file : in.state->files)
    if (ReadTelemetryFromCsv(in, file) != 0) return -1;
  return Dump(in, buf, size);
}

extern "C" int32_t cordtier_get_wss_metrics(char* buf, uint32_t size) {
  Instance& in = wss_instance;
  std::lock_guard g(in.report);
  in.dir_key = ".memory_profiler.soft_dirty.wss.directory";
  in.newest_only = false;
  in.latest_stamps = true;
  in.default_expected = false;
  in.single_row = 0;
  int r = Initialize(in, false);
  // A directory without files is a valid empty report here, not an error.
  if (r == -2) return static_cast<int32_t>(BufPrint(buf, size, "[]"));
  if (r != 0) return r;
  for (const auto& file : in.state->files) {
    if (ReadTelemetryFromCsv(in, file) != 0) {
      // Rows of a failed report are dropped so the next report shows only its own.
      in.state->items.clear();
      return -1;
    }
  }
  return Dump(in, buf, size);
}
