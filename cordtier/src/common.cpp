/*
 * Holds what the library's calls share: a failure record per thread, paths under one process-wide
 * configuration directory, an advisory lock, and checked access to the JSON document. The readers
 * load the whole text, pass it through CheckWriter, then parse all of it or just the span that the
 * key scanner found. Failures surface in two ways, as -1 with a recorded message or as a C++
 * exception, so callers have to handle both. The readers take no lock themselves; a caller that
 * needs one holds a Flock around them.
 */
#include "cordtier/src/common.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "cordtier/src/keyscan.hpp"
#include "lib/version/version.h"

namespace cordtier {

// One directory for the whole process, unlike the thread-local failure state below it.
char config_dir[1024] = "/etc/quanfeld/";
thread_local char errmsg[512];
thread_local int errkind = CORDTIER_ERR_NONE;
thread_local int errnum = 0;
// Prefix of the failure messages. Just the pointer is kept, so it has to refer to text that
// outlives its use, such as a literal.
thread_local const char* function_name = "cordtier_get";

void ClearError() {
  errmsg[0] = '\0';
  errkind = CORDTIER_ERR_NONE;
  errnum = 0;
}

namespace {
// Overwrites the thread's previous failure. Text beyond 511 characters is cut, and no argument may
// point into errmsg, because vsnprintf must not read from the buffer it is writing.
int Record(int kind, int err, const char* fmt, va_list ap) {
  vsnprintf(errmsg, sizeof errmsg, fmt, ap);
  errkind = kind;
  errnum = err;
  return -1;
}
}  // namespace

int Failure(int kind, int err, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  Record(kind, err, fmt, ap);
  va_end(ap);
  return -1;
}

int ErrorMessage(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  Record(CORDTIER_ERR_INTERNAL, 0, fmt, ap);
  va_end(ap);
  return -1;
}

namespace {
// Linux x86-64 error names 1..133; where two names share a number the first wins.
constexpr const char* kErrnoNames[] = {
    nullptr,         "EPERM",        "ENOENT",       "ESRCH",           "EINTR",
    "EIO",           "ENXIO",        "E2BIG",        "ENOEXEC",         "EBADF",
    "ECHILD",        "EAGAIN",       "ENOMEM",       "EACCES",          "EFAULT",
    "ENOTBLK",       "EBUSY",        "EEXIST",       "EXDEV",           "ENODEV",
    "ENOTDIR",       "EISDIR",       "EINVAL",       "ENFILE",          "EMFILE",
    "ENOTTY",        "ETXTBSY",      "EFBIG",        "ENOSPC",          "ESPIPE",
    "EROFS",         "EMLINK",       "EPIPE",        "EDOM",            "ERANGE",
    "EDEADLK",       "ENAMETOOLONG", "ENOLCK",       "ENOSYS",          "ENOTEMPTY",
    "ELOOP",         nullptr,        "ENOMSG",       "EIDRM",           "ECHRNG",
    "EL2NSYNC",      "EL3HLT",       "EL3RST",       "ELNRNG",          "EUNATCH",
    "ENOCSI",        "EL2HLT",       "EBADE",        "EBADR",           "EXFULL",
    "ENOANO",        "EBADRQC",      "EBADSLT",      nullptr,           "EBFONT",
    "ENOSTR",        "ENODATA",      "ETIME",        "ENOSR",           "ENONET",
    "ENOPKG",        "EREMOTE",      "ENOLINK",      "EADV",            "ESRMNT",
    "ECOMM",         "EPROTO",       "EMULTIHOP",    "EDOTDOT",         "EBADMSG",
    "EOVERFLOW",     "ENOTUNIQ",     "EBADFD",       "EREMCHG",         "ELIBACC",
    "ELIBBAD",       "ELIBSCN",      "ELIBMAX",      "ELIBEXEC",        "EILSEQ",
    "ERESTART",      "ESTRPIPE",     "EUSERS",       "ENOTSOCK",        "EDESTADDRREQ",
    "EMSGSIZE",      "EPROTOTYPE",   "ENOPROTOOPT",  "EPROTONOSUPPORT", "ESOCKTNOSUPPORT",
    "EOPNOTSUPP",    "EPFNOSUPPORT", "EAFNOSUPPORT", "EADDRINUSE",      "EADDRNOTAVAIL",
    "ENETDOWN",      "ENETUNREACH",  "ENETRESET",    "ECONNABORTED",    "ECONNRESET",
    "ENOBUFS",       "EISCONN",      "ENOTCONN",     "ESHUTDOWN",       "ETOOMANYREFS",
    "ETIMEDOUT",     "ECONNREFUSED", "EHOSTDOWN",    "EHOSTUNREACH",    "EALREADY",
    "EINPROGRESS",   "ESTALE",       "EUCLEAN",      "ENOTNAM",         "ENAVAIL",
    "EISNAM",        "EREMOTEIO",    "EDQUOT",       "ENOMEDIUM",       "EMEDIUMTYPE",
    "ECANCELED",     "ENOKEY",       "EKEYEXPIRED",  "EKEYREVOKED",     "EKEYREJECTED",
    "EOWNERDEAD",    "ENOTRECOVERABLE", "ERFKILL",   "EHWPOISON",
};
// Entries 0 to 133 make 134, so a name dropped from or added to the table stops the build instead
// of shifting the numbers after it.
static_assert(sizeof kErrnoNames / sizeof kErrnoNames[0] == 134);
}  // namespace

// The result is a static string, never null: 0, negatives, numbers above 133 and the two gaps at
// 41 and 58 all give UNKNOWN_ERROR.
const char* errno_text(int n) {
  if (n < 1 || n > 133 || kErrnoNames[n] == nullptr) return "UNKNOWN_ERROR";
  return kErrnoNames[n];
}

// Keeps both the start of the directory and the file name readable in a bounded message: a
// 100-character path becomes its first 31 characters, "..." and its last 30.
std::string ShortName(std::string_view path) {
  if (path.size() <= 63) return std::string(path);
  std::string s(path.substr(0, 31));
  s += "...";
  s += path.substr(path.size() - 30);
  return s;
}

std::string ConfigName(std::string_view name) {
  // An empty directory setting means the current one, which also keeps p non-empty for the back()
  // call below.
  std::string p(config_dir[0] != '\0' ? config_dir : ".");
  if (p.back() != '/') p += '/';
  p += name;
  return p;
}

// Follows symbolic links to the real document. When realpath fails, for instance because the file
// does not exist yet, the plain path is returned and the later open reports the error.
std::string ConfigName() {
  std::string p = ConfigName(kConfigFile);
  char resolved[PATH_MAX];
  if (realpath(p.c_str(), resolved) != nullptr) return resolved;
  return p;
}

// With "hello" and size 4, buf receives "hel" and a NUL and the result is 5. Size 0 skips the
// copy, as size - 1 would wrap around, yet still returns the length.
int64_t BufPrint(char* buf, uint32_t size, std::string_view text) {
  if (text.size() > static_cast<size_t>(INT32_MAX)) return -1;
  if (size > 0 && buf != nullptr) {
    size_t n = std::min<size_t>(text.size(), size - 1);
    std::memcpy(buf, text.data(), n);
    buf[n] = '\0';
  }
  return static_cast<int64_t>(text.size());
}

namespace {
// Rejects nesting deeper than the limit before the parser builds anything.
void CheckDepth(std::string_view text) {
  int depth = 0;
  // Brackets inside strings must not count, and an escaped quote must not end the string: in
  // "a\"[" the bracket is still text.
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth) throw std::runtime_error("JSON nesting deeper than 512 levels");
    } else if (c == ']' || c == '}') {
      // Unbalanced closers may take the depth below zero. That hides nothing from the limit, since
      // the parser stops at the first stray closer.
      --depth;
    }
  }
}
}  // namespace

json ParseJson(std::string_view text) {
  CheckDepth(text);
  return json::parse(text.begin(), text.end(), nullptr, true, false);
}

void ThrowErrno(const std::string& what, int e) { throw SystemFailure(what + " errno " + std::to_string(e), e); }

// Turns both a syntax error and too deep nesting into InvalidValue, keeping the message, so that a
// caller's bad value can be told from a damaged document.
json ParseValue(std::string_view text) {
  try {
    return ParseJson(text);
  } catch (const std::exception& e) {
    throw InvalidValue(e.what());
  }
}

// Closing the descriptor releases the lock, so the lock lasts as long as the object.
Flock::~Flock() {
  if (fd >= 0) close(fd);
}

// Blocks until the lock is granted. The file is created on demand in either mode, and it is
// separate from the document, so replacing the document does not disturb the lock. If flock fails,
// fd stays open until the destructor runs.
int Flock::Lock(bool exclusive) {
  std::string path = ConfigName(kLockFile);
  fd = open(path.c_str(), (exclusive ? O_RDWR : O_RDONLY) | O_CREAT | O_CLOEXEC, 0664);
  if (fd < 0) {
    int e = errno;
    return Failure(CORDTIER_ERR_SYSTEM, e, "%s: open lock file %s failed: %d %s", function_name,
                        ShortName(path).c_str(), e, errno_text(e));
  }
  int r;
  // A signal can interrupt the wait, which is no failure, so the call is repeated.
  do {
    r = flock(fd, exclusive ? LOCK_EX : LOCK_SH);
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    int e = errno;
    return Failure(CORDTIER_ERR_SYSTEM, e, "%s: lock %s failed: %d %s", function_name, ShortName(path).c_str(), e,
                        errno_text(e));
  }
  return 0;
}

namespace {

// A version member that is not a string is shown as its JSON text. Either form is cut at 64 bytes
// to leave room in the message.
std::string VersionShown(const json& v) {
  std::string s = v.is_string() ? v.get<std::string>() : v.dump();
  return s.size() > 64 ? s.substr(0, 64) + "..." : s;
}

// A failed open returns -1 with the message recorded, while a failed read throws SystemFailure. On
// success the result is CheckWriter's verdict, so a refused document also gives -1.
int ReadConfigText(std::string& text) {
  std::string path = ConfigName();
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    return Failure(CORDTIER_ERR_SYSTEM, e, "%s: fopen %s failed: %d %s", function_name, ShortName(path).c_str(), e,
                        errno_text(e));
  }
  char chunk[16384];
  ssize_t n;
  while ((n = read(fd, chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<size_t>(n));
  // Saved at once, because close may change errno.
  int e = errno;
  close(fd);
  if (n < 0) throw SystemFailure("read " + path + " failed: " + errno_text(e), e);
  return CheckWriter(text);
}

}  // namespace

int ReadConfig(json& doc) {
  std::string text;
  if (ReadConfigText(text) != 0) return -1;
  doc = ParseJson(text);
  return 0;
}

// A missing key is not a failure: the result is 0 with found false, and out is left alone.
int ReadConfigKey(std::string_view key, json& out, bool& found) {
  found = false;
  std::string text;
  if (ReadConfigText(text) != 0) return -1;
  const std::vector<std::string_view> path = KeyPath(key);
  std::string_view span;
  switch (ScanForKey(text, path, span)) {
    case ScanResult::kFound:
      out = json::parse(span.begin(), span.end(), nullptr, true, false);
      found = true;
      return 0;
    case ScanResult::kAbsent:
      return 0;
    case ScanResult::kUnsure: break;
  }
  // The scanner could not decide, so the full parser settles it and throws if the document is
  // broken.
  json doc = ParseJson(text);
  json* at = nullptr;
  if (NestedKeyLookup(key, doc, at) == 0) {
    // The document is local and about to be destroyed, so the value can be moved out instead of
    // copied.
    out = std::move(*at);
    found = true;
  }
  return 0;
}

// An equal or older version passes, as does a document without the member or whose root is not an
// object. When the scanner is unsure the text is fully parsed, so malformed JSON throws here.
int CheckWriter(std::string_view text) {
  json v;
  std::string_view span;
  switch (ScanForKey(text, {kVersionMember}, span)) {
    case ScanResult::kAbsent: return 0;
    case ScanResult::kFound: v = json::parse(span.begin(), span.end(), nullptr, true, false); break;
    case ScanResult::kUnsure: {
      json doc = ParseJson(text);
      if (!doc.is_object() || !doc.contains(kVersionMember)) return 0;
      v = doc[kVersionMember];
      break;
    }
  }
  const std::string_view mine = cord::version::Package();
  // What is not a version text cannot be told older: it is some later format.
  if (v.is_string() && cord::version::Compare(v.get<std::string>(), mine) <= 0) return 0;
  // The package version is a view with no promised NUL, hence its explicit length in the format.
  return Failure(CORDTIER_ERR_UNAVAILABLE, 0, "%s: %s was last written by version %s, newer than this version %.*s; it is left as it is",
                      function_name, ShortName(ConfigName()).c_str(), VersionShown(v).c_str(),
                      static_cast<int>(mine.size()), mine.data());
}

// The views point into key, which must outlive the result. "a.b" stays one member name, ".a..b"
// and ".a." give an empty path, and an empty key gives one empty name, which is a legal JSON
// member.
std::vector<std::string_view> KeyPath(std::string_view key) {
  if (key.empty() || key.front() != '.') return {key};  // one top-level member, dots and all
  std::vector<std::string_view> path;
  std::string_view rest = key.substr(1);
  while (true) {
    size_t dot = rest.find('.');
    std::string_view name = rest.substr(0, dot);
    if (name.empty()) return {};  // "." or an empty name: nothing can match
    path.push_back(name);
    if (dot == std::string_view::npos) return path;
    rest = rest.substr(dot + 1);
  }
}

// On success out points into doc and holds until doc is changed or destroyed. On failure out is
// untouched and no message is recorded, since absence may be normal to the caller.
int NestedKeyLookup(std::string_view key, json& doc, json*& out) {
  const auto path = KeyPath(key);
  if (path.empty()) return -1;
  json* cur = &doc;
  for (std::string_view name : path) {
    if (!cur->is_object()) return -1;
    auto it = cur->find(name);
    if (it == cur->end()) return -1;
    cur = &*it;
  }
  out = cur;
  return 0;
}

// Empty when the process has gone or its entry cannot be read.
std::string CommName(int pid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/comm", pid);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  char b[32];
  ssize_t n = read(fd, b, sizeof b);
  close(fd);
  if (n <= 0) return {};
  std::string_view s(b, static_cast<size_t>(n));
  return std::string(s.substr(0, s.find('\n')));
}

// "/usr/sbin/sshd -D" gives "sshd": each slash discards what was collected, and a NUL or space
// ends the word. An empty command line, as kernel threads have, gives an empty name.
std::string CmdlineName(int pid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/cmdline", pid);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  // The first word may span chunks; only the part after its last "/" is kept,
  // so the kept text never grows beyond one path component.
  std::string name;
  char chunk[512];
  off_t off = 0;
  bool done = false;
  while (!done) {
    ssize_t n = pread(fd, chunk, sizeof chunk, off);
    if (n < 0) {
      // A partly read name could pass for another program's, so it is dropped.
      name.clear();
      break;
    }
    if (n == 0) break;
    off += n;
    for (ssize_t i = 0; i < n; ++i) {
      char c = chunk[i];
      if (c == '\0' || c == ' ') {
        done = true;
        break;
      }
      if (c == '/')
        name.clear();
      else
        name += c;
    }
  }
  close(fd);
  return name;
}

// Wall-clock milliseconds since the epoch; the value can step backwards when the system clock is
// set.
uint64_t NowMs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

}  // namespace cordtier
