// Working-set-size targets: start, renew, end and list measurements.
#include <map>
#include <set>
#include <stdexcept>

#include "cordtier/src/common.hpp"

namespace cordtier {
namespace {

// The result points into doc and is usable only as long as that part of doc isn't replaced. Null
// means the failure has been reported, so callers just return -1.
json* FindWssKey(json& doc, const char* path) {
  json* v = nullptr;
  if (NestedKeyLookup(path, doc, v) != 0) {
    Failure(CORDTIER_ERR_NOT_FOUND, 0, "%s: can't find '%s' key in %s", function_name, path,
                 ShortName(ConfigName()).c_str());
    return nullptr;
  }
  return v;
}

json* GetWssTargetsObject(json& doc) {
  return FindWssKey(doc, ".memory_profiler.soft_dirty.wss.targets");
}

json* GetWssDirectory(json& doc) {
  return FindWssKey(doc, ".memory_profiler.soft_dirty.wss.directory");
}

[[noreturn]] void MissingKey(const json& requests, const char* key) {
  throw std::runtime_error("process_wss_update: query " + requests.dump() +
                           " missing required key \"" + key + "\"");
}

// An element that isn't an object is reported as missing the first key, and the message quotes the
// whole request.
void CheckKeys(const json& requests, const char* first, const char* second) {
  ForEachElement(requests, [&](const json& r) {
    if (!r.is_object() || !r.contains(first)) MissingKey(requests, first);
    if (!r.contains(second)) MissingKey(requests, second);
  });
}

// Starts the measurement afresh even if the target was already running or had ended. An end time
// of 0 goes with the status "alive" until IntersectTargets sets a real one.
void Renew(json& target, const json& request, uint64_t now, uint64_t pid) {
  target["duration_ms"] = request.at("duration");
  target["start_time_ms"] = now;
  target["end_time_ms"] = 0;
  target["status"] = "alive";
  target["name"] = CommName(static_cast<int>(pid));
}

uint64_t PidOf(const json& v) { return v.get<uint64_t>(); }

// Returns false for an element without a numeric pid. Callers pass over such elements, so they
// stay in the list unchanged.
bool TargetPid(const json& target, uint64_t& pid) {
  if (!target.is_object()) return false;
  auto it = target.find("pid");
  if (it == target.end() || !it->is_number()) return false;
  pid = PidOf(*it);
  return true;
}

// Requests are indexed by PID, and the last one wins if a PID is repeated. A known PID is renewed
// in place, the others are appended in ascending order: with 5 stored, a request for 5 and 3
// renews 5 and appends 3. The map holds pointers into requests, which must stay unchanged
// meanwhile.
void AddTargetObjects(const json& requests, json& targets) {
  std::map<uint64_t, const json*> byPid;
  ForEachElement(requests, [&](const json& r) { byPid[PidOf(r.at("pid"))] = &r; });
  const uint64_t now = NowMs();
  if (targets.is_array()) {
    for (auto& t : targets) {
      uint64_t pid;
      if (!TargetPid(t, pid)) continue;
      auto it = byPid.find(pid);
      if (it == byPid.end()) continue;
      Renew(t, *it->second, now, pid);
      // Whatever remains in the map after this loop has no target yet.
      byPid.erase(it);
    }
  }
  for (const auto& [pid, req] : byPid) {
    json t = json::object();
    t["pid"] = req->at("pid");
    Renew(t, *req, now, pid);
    targets.push_back(std::move(t));
  }
}

// Takes the targets named in requests out of the list and returns them with their final state. An
// empty status means that each request brings its own, and only then must the requests be objects;
// otherwise bare PIDs will do.
json IntersectTargets(const json& requests, json& targets, const std::string& status) {
  std::map<uint64_t, const json*> byPid;
  ForEachElement(requests, [&](const json& r) {
    byPid[PidOf(r.is_number() ? r : r.at("pid"))] = &r;
  });
  const uint64_t now = NowMs();
  json ended = json::array();
  std::set<uint64_t> endedPids;
  if (!targets.is_array()) return ended;
  for (auto& t : targets) {
    uint64_t pid;
    if (!TargetPid(t, pid)) continue;
    auto it = byPid.find(pid);
    if (it == byPid.end()) continue;
    // UpdateTargetObjects: only a running measurement gets an end.
    if (t.value("status", json()) == "alive") {
      // A target that has already ended keeps its status and end time, but it is still moved out
      // with the rest.
      t["status"] = status.empty() ? it->second->at("status") : json(status);
      t["end_time_ms"] = now;
    }
    ended.push_back(t);
    endedPids.insert(pid);
  }
  // RmTargetObjects
  json kept = json::array();
  // This pass moves elements away, which is fine for ended because that array holds copies made
  // earlier.
  for (auto& t : targets) {
    uint64_t pid;
    if (TargetPid(t, pid) && endedPids.contains(pid)) continue;
    kept.push_back(std::move(t));
  }
  targets = std::move(kept);
  return ended;
}

std::string HistoryPath(const json& dir) {
  std::string d = dir.get_ref<const std::string&>();
  if (d.empty() || d.back() != '/') d += '/';
  return d + "history.json";
}

}  // namespace

int ProcessWssUpdate(std::string_view key, const char* value, json& doc) {
  json* targets = GetWssTargetsObject(doc);
  if (targets == nullptr) return -1;
  const bool ending = key == "rm_wss_targets" || key == "wss_status";
  std::string history;
  // Ending a measurement needs the history file, so its directory is looked up before any target
  // is changed.
  if (ending) {
    json* dir = GetWssDirectory(doc);
    if (dir == nullptr) return -1;
    history = HistoryPath(*dir);
  }

  json requests;
  if (key == "rm_wss_targets") {
    if (TargetListToJsonArray(value, requests, true) != 0) return -1;
  } else {
    requests = ParseValue(value);
    json pids;
    // A plain PID list is accepted in place of objects: "5" becomes [{"pid":5,"duration":0}]. An
    // array of objects fails the PID check, which is no error here and therefore silent, and is
    // used as parsed.
    if (key != "wss_status" && TargetListToJsonArray(value, pids, false) == 0) {
      requests = json::array();
      ForEachElement(pids, [&](const json& p) {
        requests.push_back({{"pid", p.get<int64_t>()}, {"duration", 0}});
      });
    }
  }

  if (key == "wss_status") {
    CheckKeys(requests, "pid", "status");
    // A status must be a text; refuse the whole request before anything changes.
    ForEachElement(requests, [&](const json& r) {
      if (!r.at("status").is_string())
        throw std::runtime_error("process_wss_update: query " + requests.dump() +
                                 " status is not a string");
    });
  } else if (key != "rm_wss_targets") {
    CheckKeys(requests, "pid", "duration");
  }

  if (key == "add_wss_targets" || key == "wss_targets") {
    // "wss_targets" replaces the list, while "add_wss_targets" keeps the targets that aren't
    // named.
    if (key == "wss_targets") targets->clear();
    AddTargetObjects(requests, *targets);
    return 0;
  }
  json ended = IntersectTargets(requests, *targets, key == "rm_wss_targets" ? "user_terminated" : "");
  // PIDs that match no target write nothing to the history, and the update still succeeds.
  if (!ended.empty()) CpObjects(ended, history);
  return 0;
}

// Lists only the targets that are still running, as in "[3,5]\n". Elements without a status or a
// pid are skipped.
int GetWssTargetsArray(json& doc, char* buf, uint32_t size) {
  json* targets = GetWssTargetsObject(doc);
  if (targets == nullptr) return -1;
  std::string out = "[";
  bool first = true;
  ForEachElement(*targets, [&](const json& t) {
    if (!t.is_object() || !t.contains("status") || !t.contains("pid")) return;
    if (t.at("status") != "alive") return;
    if (!first) out += ',';
    first = false;
    out += std::to_string(t.at("pid").get<int64_t>());
  });
  out += "]\n";
  int64_t r = BufPrint(buf, size, out);
  if (r < 0) return ErrorMessage("cordtier_get: key: %s length invalid %d", "wss_targets", -1);
  return static_cast<int>(r);
}

}  // namespace cordtier
