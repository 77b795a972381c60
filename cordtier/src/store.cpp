// Generic read and write of configuration keys and the atomic rewrite.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include "cordtier/src/common.hpp"
#include "lib/version/version.h"

namespace cordtier {
namespace {

// Reads errno, so it must be called before a close or another call can change it.
std::string ErrnoSuffix(const char* path) {
  return std::string(path) + " errno " + std::to_string(errno);
}

std::string GetNumaBalancing() {
  int fd = open(kNumaBalancing, O_RDONLY | O_CLOEXEC);
  if (fd < 0) ThrowErrno(std::string("get_numa_balancing: open ") + kNumaBalancing);
  char b[8];
  ssize_t n = read(fd, b, sizeof b);
  if (n <= 0) {
    const int e = errno;
    close(fd);
    ThrowErrno(std::string("get_numa_balancing: read ") + kNumaBalancing, e);
  }
  close(fd);
  // Keeps the leading digits, so "2\n" gives "2". The buffer has no terminating NUL, which is why
  // n bounds the loop.
  size_t digits = 0;
  while (digits < static_cast<size_t>(n) && b[digits] >= '0' && b[digits] <= '9') ++digits;
  return std::string(b, digits);
}

void SetNumaBalancing(const char* value) {
  int fd = open(kNumaBalancing, O_WRONLY | O_CLOEXEC);
  if (fd < 0) ThrowErrno(std::string("process_numa_balancing: open ") + kNumaBalancing);
  // Exactly one digit is accepted; "12" and an empty value are refused before anything is written.
  if (std::strlen(value) != 1 || value[0] < '0' || value[0] > '9') {
    close(fd);
    throw InvalidValue("process_numa_balancing: invalid numa_balancing value");
  }
  ssize_t n = write(fd, value, 1);
  if (n != 1) {
    // Both the code and the message are taken before close, which may overwrite errno.
    const int e = n < 0 ? errno : 0;
    std::string msg = "process_numa_balancing: write " + ErrnoSuffix(kNumaBalancing);
    close(fd);
    throw SystemFailure(msg, e);
  }
  close(fd);
}

// Replaces dest with text through a synced temporary file and a rename: a reader sees the old
// file or the new one, never a part. A failed temporary file is removed, so a full disk keeps
// no half copy that takes the room the next try needs.
int WriteWhole(const std::string& dest, const std::string& text) {
  const std::string tmp = dest + ".tmp";
  int fd = open(tmp.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0664);
  if (fd < 0) {
    int e = errno;
    return Failure(CORDTIER_ERR_SYSTEM, e, "%s: create file %s failed: %d %s", function_name, ShortName(tmp).c_str(),
                        e, errno_text(e));
  }
  // Captures fd by reference and so sees the -1 set before the explicit close. Its argument, the
  // Failure call, is evaluated first, so the error is recorded before the cleanup runs.
  auto fail = [&](int r) {
    if (fd >= 0) close(fd);
    unlink(tmp.c_str());
    return r;
  };
  ssize_t n = write(fd, text.data(), text.size());
  if (n < 0) {
    int e = errno;
    return fail(Failure(CORDTIER_ERR_SYSTEM, e, "%s: write %s failed: %d %s", function_name, ShortName(tmp).c_str(), e,
                             errno_text(e)));
  }
  if (static_cast<size_t>(n) != text.size()) {
    return fail(ErrorMessage("%s: write %s incomplete (%ld of %ld)", function_name,
                             ShortName(tmp).c_str(), static_cast<long>(n),
                             static_cast<long>(text.size())));
  }
  if (fsync(fd) != 0) {
    int e = errno;
    return fail(Failure(CORDTIER_ERR_SYSTEM, e, "%s: file sync %s failed %d %s", function_name, ShortName(tmp).c_str(),
                             e, errno_text(e)));
  }
  int closing = fd;
  // Cleared before the close, so that fail does not close the descriptor a second time when close
  // reports an error. By then the number may belong to another file.
  fd = -1;
  if (close(closing) != 0) {
    int e = errno;
    return fail(Failure(CORDTIER_ERR_SYSTEM, e, "%s: close %s failed: %d %s", function_name, ShortName(tmp).c_str(), e,
                             errno_text(e)));
  }
  if (rename(tmp.c_str(), dest.c_str()) != 0) {
    int e = errno;
    return fail(Failure(CORDTIER_ERR_SYSTEM, e, "%s: rename %s->%s failed: %d %s", function_name,
                             ShortName(tmp).c_str(), ShortName(dest).c_str(), e, errno_text(e)));
  }
  return 0;
}

// The document records who wrote it last (see CheckWriter).
int RewriteConfig(json& doc) {
  // Only an object can take a named member; for a document of another kind the subscript would
  // throw.
  if (doc.is_object()) doc[kVersionMember] = std::string(cord::version::Package());
  return WriteWhole(ConfigName(), doc.dump(2) + "\n");
}

// Returns what BufPrint reports for the value's text. Callers such as cordtier_get_wss_history
// take a result not below size as a sign that the text was cut.
int32_t GetLocked(const std::string& key, char* buf, uint32_t size) {
  Flock lock;
  if (lock.Lock(false) != 0) return -1;

  std::string out;
  if (key == "wss_targets" || key == "numa_balancing" || key == ".") {
    json doc;
    if (ReadConfig(doc) != 0) return -1;
    if (key == "wss_targets") return GetWssTargetsArray(doc, buf, size);
    // The whole document and the single values below end in a newline, the numa_balancing digits
    // do not. That value comes from the kernel file, yet a config that cannot be read still fails
    // the call.
    out = key == "." ? doc.dump() + "\n" : GetNumaBalancing();
  } else {
    // The short names stand for full paths, and any other key is used as a path unchanged. A
    // failed lookup reports the full path, not the short name.
    std::string path = key;
    if (key == "targets")
      path = ".memory_profiler.targets";
    else if (key == "wss_targets_objects")
      path = ".memory_profiler.soft_dirty.wss.targets";
    else if (key == "wss_version")
      path = ".memory_profiler.soft_dirty.wss.version";
    // One key is read without building the whole document.
    json value;
    bool found = false;
    if (ReadConfigKey(path, value, found) != 0) return -1;
    if (!found) return Failure(CORDTIER_ERR_NOT_FOUND, 0, "cordtier_get: key not found: %s", path.c_str());
    out = value.dump() + "\n";
  }
  int64_t r = BufPrint(buf, size, out);
  if (r < 0) return ErrorMessage("cordtier_get: key: %s length invalid %d", key.c_str(), -1);
  return static_cast<int32_t>(r);
}

// Reading, changing and rewriting the document happen under one lock. If it were given up in
// between, two setters could each write back a document without the other's change.
int32_t SetLocked(const std::string& key, const char* value) {
  Flock lock;
  if (lock.Lock(true) != 0) return -1;
  json doc;
  if (ReadConfig(doc) != 0) return -1;

  int r = 0;
  if (key == "add_targets" || key == "rm_targets" || key == "targets" ||
      key == ".memory_profiler.targets") {
    r = ProcessTargetUpdate(key, value, doc);
  } else if (key == "add_wss_targets" || key == "rm_wss_targets" || key == "wss_targets" ||
             key == "wss_status") {
    r = ProcessWssUpdate(key, value, doc);
  } else if (key == "numa_balancing") {
    // This changes the kernel setting and not the document, but the rewrite below still runs.
    SetNumaBalancing(value);
  } else if (key == "add_cgroups" || key == "rm_cgroups" || key == "cgroups") {
    ProcessCgroupUpdate(key, value, doc);
  } else {
    // Points into doc, so assigning through it edits the document that is written back. If
    // ParseValue throws, nothing has been written.
    json* found = nullptr;
    if (NestedKeyLookup(key, doc, found) != 0)
      return Failure(CORDTIER_ERR_NOT_FOUND, 0, "cordtier_set: key not found: %s", key.c_str());
    *found = ParseValue(value);
  }
  // A refused update leaves here, before the rewrite, so the stored file stays as it was.
  if (r != 0) return r;
  return RewriteConfig(doc);
}

}  // namespace
}  // namespace cordtier

using namespace cordtier;

extern "C" {

// Exceptions must not cross the C boundary, so each becomes an error result here. A null key is
// treated as an empty one.
int32_t cordtier_get(const char* key, char* buf, uint32_t size) {
  ClearError();
  // WriteWhole puts this name in its messages, so it is set before any work starts.
  function_name = "cordtier_get";
  try {
    return GetLocked(key ? key : "", buf, size);
  } catch (const SystemFailure& e) {
    return Failure(CORDTIER_ERR_SYSTEM, e.err, "cordtier_get: exception %s", e.what());
  } catch (const std::exception& e) {
    return ErrorMessage("cordtier_get: exception %s", e.what());
  }
}

int32_t cordtier_set(const char* key, const char* value) {
  ClearError();
  function_name = "cordtier_set";
  try {
    // Null arguments become empty strings, since a std::string cannot be built from a null
    // pointer.
    return SetLocked(key ? key : "", value ? value : "");
  } catch (const InvalidValue& e) {
    return Failure(CORDTIER_ERR_INVALID, 0, "cordtier_set: exception %s", e.what());
  } catch (const SystemFailure& e) {
    return Failure(CORDTIER_ERR_SYSTEM, e.err, "cordtier_set: exception %s", e.what());
  } catch (const std::exception& e) {
    return ErrorMessage("cordtier_set: exception %s", e.what());
  }
}

// Hands out errmsg itself and no copy, so a caller that needs the text after further calls has to
// copy it.
const char* cordtier_errormsg(void) { return errmsg; }

// The kind is the result; the error number is stored as well unless err is null.
int32_t cordtier_errorkind(int32_t* err) {
  if (err != nullptr) *err = errnum;
  return errkind;
}

// Returns the full length of dir. A result of sizeof config_dir or more means the stored name was
// cut. Null sets an empty directory.
int32_t cordtier_set_config_dir(const char* dir) {
  if (dir == nullptr) dir = "";
  size_t n = std::strlen(dir);
  snprintf(config_dir, sizeof config_dir, "%s", dir);
  return static_cast<int32_t>(n);
}

int32_t cordtier_set_cxl_nodes(const char* list) {
  ClearError();
  function_name = "cordtier_set_cxl_nodes";
  const std::string_view l = list ? list : "";
  // A kernel node list ("1", "1,3-4") or nothing: no other text reaches the engine's file.
  if (l.find_first_not_of("0123456789,-") != std::string_view::npos) {
    // list cannot be null here, because a null list became an empty text, which has no wrong
    // character.
    return Failure(CORDTIER_ERR_INVALID, 0, "cordtier_set_cxl_nodes: not a node list: %.64s", list);
  }
  // Only beside an engine's document: a directory without one has no engine to tell.
  if (access(ConfigName().c_str(), F_OK) != 0) return 0;
  const std::string dest = ConfigName(kCxlNodesFile);
  const std::string text = std::string(l) + "\n";
  // Stays empty when the file cannot be opened. text holds at least the newline, so the two then
  // differ and the file gets written.
  std::string now;
  if (FILE* f = fopen(dest.c_str(), "re")) {
    // An equal file is left alone. At most 256 bytes are compared, so a longer list counts as
    // changed and is written on each call.
    char buf[256];
    size_t n = fread(buf, 1, sizeof buf, f);
    now.assign(buf, n);
    fclose(f);
  }
  if (now == text) return 0;
  try {
    return WriteWhole(dest, text);
  } catch (const std::exception& e) {
    return ErrorMessage("cordtier_set_cxl_nodes: exception %s", e.what());
  }
}

}  // extern "C"
