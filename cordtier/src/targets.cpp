// Tiering target PID list and included cgroup list.
#include "cordtier/src/targets.hpp"

#include <algorithm>
#include <stdexcept>
#include <unordered_set>

#include "cordtier/src/common.hpp"

namespace cordtier {

// Null text gives the default iterator, which equals the end, so the parser sees an empty range.
// Text that already opens with '[' is passed through as it is in phase 0, and anything else starts
// in phase 1: "12,34" reads as "[12,34]".
CsvToJsonArray CsvToJsonArray::Begin(const char* text) {
  if (text == nullptr) return {};
  return {text, text[0] == '[' ? 0 : 1};
}

char CsvToJsonArray::operator*() const {
  switch (phase) {
    case 1:
      return '[';
    case 3:
      return ']';
    default:
      return *pos;
  }
}

CsvToJsonArray& CsvToJsonArray::operator++() {
  switch (phase) {
    case 0:
      if (*++pos == '\0') pos = nullptr;
      break;
    case 1:
      // Empty text skips phase 2, which would hand the terminating NUL to the parser. The result
      // is "[]".
      phase = *pos == '\0' ? 3 : 2;
      break;
    case 2:
      if (*++pos == '\0') phase = 3;
      break;
    default:
      pos = nullptr;
      break;
  }
  return *this;
}

// Two exhausted readers are equal whatever their phase. A wrapped text finishes in phase 3 while
// the default end has phase 0, so comparing phases there would never stop the parser.
bool CsvToJsonArray::operator==(const CsvToJsonArray& o) const {
  if (pos == nullptr && o.pos == nullptr) return true;
  return pos == o.pos && phase == o.phase;
}

namespace {

// Only the low 32 bits decide whether a positive number counts as zero: 4294967296 is refused,
// 4294967297 is accepted. Negative numbers, fractions and non-numbers are refused.
bool ValidPid(const json& e) {
  if (e.is_number_unsigned()) return (e.get<uint64_t>() & 0xffffffffu) != 0;
  if (e.is_number_integer()) {
    int64_t v = e.get<int64_t>();
    return v > 0 && (static_cast<uint64_t>(v) & 0xffffffffu) != 0;
  }
  return false;
}

}  // namespace

int ValidateJsonTargetList(const json& list, bool verbose, int kind) {
  int r = 0;
  // The callback can't stop the walk, so r turns the remaining calls into no-ops and only the
  // first bad element is reported.
  ForEachElement(list, [&](const json& e) {
    if (r != 0 || ValidPid(e)) return;
    r = -1;
    if (verbose)
      Failure(kind, 0, "%s: invalid target PID: %s", function_name, e.dump().c_str());
  });
  return r;
}

int TargetListToJsonArray(const char* text, json& list, bool verbose) {
  try {
    list = ParseJsonRange(CsvToJsonArray::Begin(text), CsvToJsonArray());
  } catch (const std::exception& e) {
    // Text that doesn't parse leaves as an exception, while a parsed list with a bad PID comes
    // back as -1. Callers have to deal with both.
    throw InvalidValue(e.what());
  }
  return ValidateJsonTargetList(list, verbose);
}

int ProcessTargetUpdate(std::string_view key, const char* value, json& doc) {
  json pids;
  // The request is parsed and checked before doc is looked at, so a bad value changes nothing.
  if (TargetListToJsonArray(value, pids, true) != 0) return -1;
  auto mp = doc.is_object() ? doc.find("memory_profiler") : doc.end();
  if (!doc.is_object() || mp == doc.end())
    return Failure(CORDTIER_ERR_NOT_FOUND, 0, "%s: can't find '.memory_profiler' key in %s", function_name,
                        ShortName(ConfigName()).c_str());
  auto tg = mp->is_object() ? mp->find("targets") : mp->end();
  if (!mp->is_object() || tg == mp->end())
    return Failure(CORDTIER_ERR_NOT_FOUND, 0, "%s: can't find '.memory_profiler.targets' key in %s", function_name,
                        ShortName(ConfigName()).c_str());
  json& list = *tg;

  if (key == "add_targets") {
    // The stored list is checked as well, under its own error kind, because here the bad element
    // is in the configuration and not in the request.
    if (ValidateJsonTargetList(list, true, CORDTIER_ERR_INTERNAL) != 0) return -1;
    ForEachElement(pids, [&](const json& p) { list.push_back(p); });
  } else if (key == "rm_targets") {
    if (ValidateJsonTargetList(list, true, CORDTIER_ERR_INTERNAL) != 0) return -1;
    ForEachElement(pids, [&](const json& p) {
      auto it = std::find(list.begin(), list.end(), p);
      // Removing a PID that isn't listed is not an error.
      if (it != list.end()) list.erase(it);
    });
  } else {
    list = pids;
  }
  if (list.is_array()) {
    // std::unique drops only neighbouring duplicates, so the sort must come first. Adding 7 to
    // [9,7] gives [9,7,7], then [7,7,9], then [7,9].
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
  }
  return 0;
}

namespace {

const std::string& NameOf(const json& e) { return e.get_ref<const std::string&>(); }

// Both lists are copied into the set before included is cleared, which merges them without
// duplicates. The resulting order is that of the hash set, so nothing may depend on it.
void AddCgroups(const json& names, json& included) {
  std::unordered_set<std::string> set;
  ForEachElement(names, [&](const json& e) { set.insert(NameOf(e)); });
  ForEachElement(included, [&](const json& e) { set.insert(NameOf(e)); });
  included.clear();
  for (const auto& n : set) included.push_back(n);
}

}  // namespace

void ProcessCgroupUpdate(std::string_view key, const char* value, json& doc) {
  json names = ParseValue(value);
  json* included = nullptr;
  if (NestedKeyLookup(".memory_profiler.auto_targets.included_cgroups", doc, included) != 0)
    throw std::runtime_error("processcgroupupdate: failed to get included_cgroups");
  if (key == "rm_cgroups") {
    std::unordered_set<std::string> drop;
    ForEachElement(names, [&](const json& e) { drop.insert(NameOf(e)); });
    json kept = json::array();
    ForEachElement(*included, [&](const json& e) {
      if (!drop.contains(NameOf(e))) kept.push_back(e);
    });
    *included = std::move(kept);
    return;
  }
  // "cgroups" empties the list first and so replaces it; a key other than this and "rm_cgroups"
  // merges into what is there.
  if (key == "cgroups") included->clear();
  AddCgroups(names, *included);
}

}  // namespace cordtier
