// Machinery shared by every part of the control library: configuration
// directory, per-thread messages, file names, locking and document access.
#pragma once

#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cordtier/include/cordtier_cfg.h"
#include "cordtier/src/keyscan.hpp"

namespace cordtier {

using json = nlohmann::json;

inline constexpr const char* kConfigFile = "cordtier_cfg.json";
inline constexpr const char* kLockFile = "cordtier_cfg.lock";
// The NUMA nodes that the agent's topology discovery found CXL memory on, for the engine.
inline constexpr const char* kCxlNodesFile = "cxl_nodes";
inline constexpr const char* kNumaBalancing = "/proc/sys/kernel/numa_balancing";
// Top-level member of the document: the package version of the library that last rewrote it.
// A document without one was written before versions were recorded. Named for this library, as
// other engines' documents may carry members of their own, a plain "version" among them.
inline constexpr const char* kVersionMember = "cordtier_version";

extern char config_dir[1024];
extern thread_local char errmsg[512];
extern thread_local int errkind;
extern thread_local int errnum;
extern thread_local const char* function_name;

// Forgets the calling thread's last failure, at the start of an exported call.
void ClearError();
// Formats into the calling thread's message buffer, records the failure's kind (a
// cordtier_errkind) and system error number, and returns -1.
int Failure(int kind, int err, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
// A failure with no more meaning than its text.
int ErrorMessage(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
const char* errno_text(int n);
std::string ShortName(std::string_view path);
std::string ConfigName(std::string_view name);
std::string ConfigName();

// Buffer protocol: copies text bounded by size, returns the full length
// (or -1 when it does not fit the signed result).
int64_t BufPrint(char* buf, uint32_t size, std::string_view text);

// Parses exactly one JSON text; rejects nesting that the recursive
// serialiser could not print back without exhausting the stack.
json ParseJson(std::string_view text);
// A value from the caller that does not parse: the caller's mistake, not the document's.
struct InvalidValue : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// A system call that failed, with its error number, for the exported call to report.
struct SystemFailure : std::runtime_error {
  SystemFailure(const std::string& what, int e) : std::runtime_error(what), err(e) {}
  int err;
};
// Throws what failed, with " errno N" after it, as a SystemFailure of error number e.
[[noreturn]] void ThrowErrno(const std::string& what, int e = errno);
// ParseJson for a caller's value: a failure is thrown as InvalidValue.
json ParseValue(std::string_view text);
template <typename It>
json ParseJsonRange(It first, It last);

struct Flock {
  int fd = -1;
  Flock() = default;
  Flock(const Flock&) = delete;
  Flock& operator=(const Flock&) = delete;
  ~Flock();
  int Lock(bool exclusive);
};

// Both readers refuse a document that a newer version wrote ("... newer than this version").
int ReadConfig(json& doc);
// The value at key (as NestedKeyLookup finds it) without building the rest of the document;
// found is false when there is none. Fails as ReadConfig does on an unreadable or broken file.
int ReadConfigKey(std::string_view key, json& out, bool& found);
// The member names a key walks from the root: ".a.b" gives a, b; a key without a leading dot
// names one top-level member. Empty when nothing can match ("." or an empty name).
std::vector<std::string_view> KeyPath(std::string_view key);
int NestedKeyLookup(std::string_view key, json& doc, json*& out);
// 0 when this library may read and rewrite the document text, else -1 with the message.
int CheckWriter(std::string_view text);
std::string CommName(int pid);
std::string CmdlineName(int pid);
uint64_t NowMs();

// Element walk shared by PID and cgroup lists: an array gives its elements,
// an object its member values, null nothing, anything else itself.
template <typename F>
void ForEachElement(const json& v, F&& f) {
  if (v.is_null()) return;
  if (v.is_array() || v.is_object()) {
    for (const auto& e : v) f(e);
    return;
  }
  f(v);
}

// Special keys handled outside the store (targets.cpp, wss.cpp).
int TargetListToJsonArray(const char* text, json& list, bool verbose);
// kind: what an invalid element means (a caller's list, or a damaged document).
int ValidateJsonTargetList(const json& list, bool verbose, int kind = CORDTIER_ERR_INVALID);
int ProcessTargetUpdate(std::string_view key, const char* value, json& doc);
void ProcessCgroupUpdate(std::string_view key, const char* value, json& doc);
int ProcessWssUpdate(std::string_view key, const char* value, json& doc);
int GetWssTargetsArray(json& doc, char* buf, uint32_t size);

// History file (history.cpp).
void CpObjects(const json& objects, const std::string& path);
int FileIsSmall(const std::string& path);

template <typename It>
json ParseJsonRange(It first, It last) {
  json::parser_callback_t cb = [](int depth, json::parse_event_t, json&) {
    if (depth > kMaxJsonDepth) throw std::runtime_error("JSON nesting deeper than 512 levels");
    return true;
  };
  return json::parse(first, last, cb, true, false);
}

}  // namespace cordtier
