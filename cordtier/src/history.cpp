// WSS history file: in-place append of ended targets and the range read.
#include "cordtier/src/history.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "cordtier/src/common.hpp"

namespace cordtier {
namespace {

// Takes the error code from errno, so a caller that cleans up first has to put errno back, as
// AppendInPlace does.
[[noreturn]] void Fail(const std::string& what, const std::string& path) { ThrowErrno(what + path); }

// Closes its descriptor at scope exit, also when Fail throws. The result of a failed open may be
// stored as it is, since negative values are not closed. Copying is deleted because two owners
// would close the same descriptor.
struct Fd {
  int fd;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

// Writes the whole list through a temporary file and a rename, so that a
// writer killed half-way never leaves a torn history behind. A temporary file
// that failed goes again, or a full disk would keep it.
void WriteWhole(const json& list, const std::string& path) {
  const std::string text = list.dump(0);
  const std::string tmp = path + ".tmp";
  Fd f(open(tmp.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0664));
  if (f.fd < 0) Fail("MvObjects: fopen w ", path);
  // Set up after the open succeeded and before the first write, so each later throw removes the
  // temporary file. keep is set once the rename is done, when the temporary name no longer exists.
  struct Unlink {
    const std::string& tmp;
    bool keep = false;
    ~Unlink() {
      if (!keep) unlink(tmp.c_str());
    }
  } cleanup{tmp};
  ssize_t n = write(f.fd, text.data(), text.size());
  if (n != static_cast<ssize_t>(text.size()))
    throw std::runtime_error("MvObjects: fprintf " + path + " rc " + std::to_string(n) +
                             (n < 0 ? " errno " + std::to_string(errno) : ""));
  // The sync has to come before the rename: otherwise a crash could leave the real name on data
  // that had not reached the disk.
  if (fsync(f.fd) != 0) Fail("MvObjects: fsync ", path);
  if (rename(tmp.c_str(), path.c_str()) != 0) Fail("MvObjects: rename ", path);
  cleanup.keep = true;
}

// Offset of the last "}" before end, searching the whole file backwards.
off_t FindLastBrace(int fd, off_t end, const std::string& path) {
  char chunk[4096];
  while (end > 0) {
    // Windows of up to 4096 bytes, taken from the end. With end 5000 the first read covers 904 to
    // 4999 and the next 0 to 903.
    off_t start = end > static_cast<off_t>(sizeof chunk) ? end - static_cast<off_t>(sizeof chunk) : 0;
    ssize_t n = pread(fd, chunk, static_cast<size_t>(end - start), start);
    if (n < 0) Fail("MvObjects: pread ", path);
    if (n == 0) break;
    const void* hit = memrchr(chunk, '}', static_cast<size_t>(n));
    if (hit != nullptr) return start + (static_cast<const char*>(hit) - chunk);
    end = start;
  }
  throw std::runtime_error("MvObjects: can't find last } in " + path);
}

// Puts each object after the last "}" of the file, overwriting the old closing "]" and writing a
// new one. The file must already hold an entry, or FindLastBrace throws; CpObjects sends small and
// missing files to WriteWhole instead.
void AppendInPlace(const json& objects, const std::string& path) {
  Fd f(open(path.c_str(), O_RDWR | O_CLOEXEC));
  if (f.fd < 0) Fail("MvObjects: open ", path);
  for (const auto& obj : objects) {
    const std::string text = obj.dump(0);
    // Asked again for each object, because the previous pass made the file longer.
    struct stat st {};
    if (fstat(f.fd, &st) != 0) Fail("MvObjects: fstat ", path);
    const off_t size = st.st_size;
    // The new tail is text plus 6 bytes and starts no later than the old end, so 8 spare bytes
    // cover it. With size 300, the brace at 295 and 100 bytes of text, the file grows to 408, the
    // tail fills 296 to 401, and 402 to 407 stay NUL. The next search runs backwards over those
    // NULs.
    const off_t grown = size + static_cast<off_t>(text.size()) + 8;
    if (ftruncate(f.fd, grown) != 0) Fail("MvObjects: ftruncate ", path);
    if (fsync(f.fd) != 0) Fail("MvObjects: fsync ", path);
    const off_t brace = FindLastBrace(f.fd, size, path);
    // One positioned write: the new tail lands whole or not at all when the
    // writer is killed, unlike stores into a shared mapping.
    std::string piece = ",\n" + text + "\n]\n";
    piece.push_back('\0');
    // The old end, put back when the disk fills up half-way through the new one.
    std::string old(static_cast<size_t>(size - brace - 1), '\0');
    if (!old.empty() && pread(f.fd, old.data(), old.size(), brace + 1) != static_cast<ssize_t>(old.size()))
      Fail("MvObjects: pread ", path);
    ssize_t n = pwrite(f.fd, piece.data(), piece.size(), brace + 1);
    if (n != static_cast<ssize_t>(piece.size())) {
      // Saved before the rollback, whose calls may change errno. A short write sets no errno, so
      // it is reported as a full disk.
      const int e = n < 0 ? errno : ENOSPC;
      // Within the file's old size: blocks it already had.
      if (!old.empty()) (void)!pwrite(f.fd, old.data(), old.size(), brace + 1);
      (void)!ftruncate(f.fd, size);
      fsync(f.fd);
      errno = e;
      Fail("MvObjects: pwrite ", path);
    }
  }
  // The sync inside the loop runs before that pass's write, so the last tail still needs this one.
  if (fsync(f.fd) != 0) Fail("MvObjects: fsync ", path);
}

}  // namespace

// Returns -1 for a missing file, 1 for up to 64 bytes and 0 for more. CpObjects picks its way of
// writing by this.
int FileIsSmall(const std::string& path) {
  Fd f(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (f.fd < 0) {
    // Only a missing file may be written from scratch; any other failure
    // would otherwise truncate an existing history.
    if (errno == ENOENT) return -1;
    Fail("resetifempty: open ", path);
  }
  struct stat st {};
  if (fstat(f.fd, &st) != 0) Fail("resetifempty: fstat ", path);
  return st.st_size <= 64 ? 1 : 0;
}

void CpObjects(const json& objects, const std::string& path) {
  int small = FileIsSmall(path);
  if (small == 0) {
    AppendInPlace(objects, path);
    return;
  }
  // Old entries go behind the new ones here, while AppendInPlace puts new ones last. Readers must
  // not rely on file order; cordtier_get_wss_history sorts by stamp.
  json list = objects;
  if (small == 1) {
    Fd f(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (f.fd < 0) Fail("MvObjects: fopen r ", path);
    std::string text;
    char chunk[4096];
    ssize_t n;
    while ((n = read(f.fd, chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<size_t>(n));
    if (n < 0) Fail("MvObjects: read ", path);
    json old = ParseJson(text);
    ForEachElement(old, [&](const json& e) { list.push_back(e); });
  }
  WriteWhole(list, path);
}

// Searches the raw bytes instead of parsing, so it depends on the layout that dump(0) writes.
// Records come out in file order, and a last entry without its key or closing brace is dropped.
void ScanHistory(const char* data, size_t n, std::vector<StampInfo>& out) {
  static constexpr char kKey[] = "start_time_ms";
  constexpr size_t kKeyLen = sizeof kKey - 1;
  const char* p = data;
  const char* const end = data + n;
  while (p < end) {
    const char* open = static_cast<const char*>(std::memchr(p, '{', static_cast<size_t>(end - p)));
    if (open == nullptr) return;
    uint64_t stamp = 0;
    const char* q = open + 1;
    while (stamp == 0) {
      const char* hit = static_cast<const char*>(memmem(q, static_cast<size_t>(end - q), kKey, kKeyLen));
      if (hit == nullptr) return;
      // The value starts 16 bytes after the key's first letter: 13 letters, the quote, the colon
      // and one space. At most 20 digits are read, the length of the largest uint64_t. A stamp of
      // 0 counts as unreadable, and the search goes on to the next key.
      for (size_t i = 16; i < 36 && i < static_cast<size_t>(end - hit) && hit[i] >= '0' && hit[i] <= '9'; ++i)
        stamp = stamp * 10 + static_cast<uint64_t>(hit[i] - '0');
      q = hit + 1;
    }
    // The first "}" after the key ends the entry, so an entry must hold no nested object behind
    // its start time.
    const char* close =
        static_cast<const char*>(std::memchr(q, '}', static_cast<size_t>(end - q)));
    if (close == nullptr) return;
    out.push_back({stamp, static_cast<size_t>(open - data), static_cast<size_t>(close - data)});
    p = close + 1;
  }
}

}  // namespace cordtier

using namespace cordtier;

namespace {

// The result 3 counts "[]" and its NUL. The result 2 is used for a missing file, and no other
// successful call returns it.
int32_t EmptyHistory(char* buf, uint32_t size, int32_t result) {
  BufPrint(buf, size, "[]");
  return result;
}

}  // namespace

// Writes the entries whose start time lies in start_ms to end_ms, both included, newest first. The
// result is the size the complete text needs, even when buf is smaller. buf may be null only with
// size 0, because the copies below test size alone.
extern "C" int32_t cordtier_get_wss_history(uint64_t end_ms, uint64_t start_ms, char* buf,
                                            uint32_t size) {
  char dirbuf[4083];
  int32_t r = cordtier_get(".memory_profiler.soft_dirty.wss.directory", dirbuf, sizeof dirbuf);
  if (r < 0) return -1;
  if (r >= static_cast<int32_t>(sizeof dirbuf))
    return ErrorMessage("wss directory name is too large: %d", r);
  // The value arrives as JSON text, so the directory is what stands between the first two quotes.
  const char* q1 = std::strchr(dirbuf, '"');
  const char* q2 = q1 ? std::strchr(q1 + 1, '"') : nullptr;
  if (q2 == nullptr) return ErrorMessage("configured wss directory is not a string: %s", dirbuf);
  char path[4096];
  snprintf(path, sizeof path, "%.*s/history.json", static_cast<int>(q2 - q1 - 1), q1 + 1);

  Fd f(open(path, O_RDONLY | O_CLOEXEC));
  if (f.fd < 0) {
    if (errno == ENOENT) return EmptyHistory(buf, size, 2);
    return Failure(CORDTIER_ERR_SYSTEM, errno, "open '%.256s' errno %d", path, errno);
  }
  struct stat st {};
  if (fstat(f.fd, &st) != 0) return Failure(CORDTIER_ERR_SYSTEM, errno, "fstat '%.256s' errno %d", path, errno);
  // Has to be tested before mmap, which refuses a length of zero.
  if (st.st_size == 0) return EmptyHistory(buf, size, 3);

  const size_t n = static_cast<size_t>(st.st_size);
  void* map = mmap(nullptr, n, PROT_READ, MAP_PRIVATE, f.fd, 0);
  if (map == MAP_FAILED)
    return Failure(CORDTIER_ERR_SYSTEM, errno, "mmap '%.256s' size %lu offset %lu errno %d", path,
                        static_cast<unsigned long>(n), 0UL, errno);
  struct Unmap {
    void* p;
    size_t n;
    ~Unmap() { munmap(p, n); }
  } guard{map, n};
  madvise(map, n, MADV_SEQUENTIAL);
  const char* data = static_cast<const char*>(map);

  std::vector<StampInfo> records;
  ScanHistory(data, n, records);
  std::stable_sort(records.begin(), records.end(),
                   [](const StampInfo& a, const StampInfo& b) { return a.stamp > b.stamp; });

  // The complete text is "[" + entries joined by "," + "]"; the result
  // counts the terminating NUL as well.
  uint64_t pos = 1;
  if (buf != nullptr) BufPrint(buf, size, "[");
  bool any = false;
  for (const auto& rec : records) {
    if (rec.stamp > end_ms) continue;
    // The records are sorted newest first, so all that follow are too old as well.
    if (rec.stamp < start_ms) break;
    const size_t len = rec.end - rec.begin + 1;
    // Two 10-byte entries with size 24: the first fills 1 to 10 with a comma at 11, the second 12
    // to 21 with a comma at 22, which then becomes "]". The result is 24. With size 16 the second
    // entry is cut after 3 bytes and the NUL goes to 15, while pos still counts the full length.
    if (pos < size) {
      size_t room = size - pos - 1;
      size_t k = std::min(room, len);
      std::memcpy(buf + pos, data + rec.begin, k);
      if (k < room) buf[pos + k] = ',';
      buf[std::min<uint64_t>(pos + len + 1, size - 1)] = '\0';
    }
    pos += len + 1;
    any = true;
  }
  if (!any) return EmptyHistory(buf, size, 3);
  if (pos < size) buf[pos - 1] = ']';
  if (pos + 1 > static_cast<uint64_t>(INT32_MAX))
    return ErrorMessage("wss history too large: %lu bytes", static_cast<unsigned long>(pos));
  return static_cast<int32_t>(pos + 1);
}
