/*
 * Runs list updates through the C setter and checks what ends up in the configuration document. A
 * table row seeds the stored list into a new ConfigFixture, RunCase calls Set and settles the
 * expected failures, and the test body then compares the document and, for targets, the text that
 * Get returns. The fixture has to exist before Set runs, because its constructor writes the
 * document and selects the configuration directory. Delivered exercises the list reader alone,
 * without a document.
 */
#include <gtest/gtest.h>

#include "cordtier/src/common.hpp"
#include "cordtier/src/targets.hpp"
#include "cordtier/tests/testutil.hpp"

namespace cordtier::test {
namespace {

// Collects characters until the iterator equals a default-constructed one, which marks the end.
// Null text must compare equal to that end at once, so it gives an empty string and not "[]".
std::string Delivered(const char* text) {
  std::string s;
  for (auto it = CsvToJsonArray::Begin(text); it != CsvToJsonArray(); ++it) s += *it;
  return s;
}

// Text that starts with '[' passes through unchanged, and other non-null text gets brackets. The
// leading space in " [1]" is enough to make it count as bare, which yields a nested list.
TEST(CordtierTargets, CsvReaderWrapsBareLists) {
  EXPECT_EQ(Delivered("1,2"), "[1,2]");
  EXPECT_EQ(Delivered("7"), "[7]");
  EXPECT_EQ(Delivered(""), "[]");
  EXPECT_EQ(Delivered("[1, 2]"), "[1, 2]");
  EXPECT_EQ(Delivered(" [1]"), "[ [1]]");
  EXPECT_EQ(Delivered(nullptr), "");
}

struct UpdateCase {
  const char* name;
  json stored;
  const char* key;
  const char* value;
  // An expected empty list has to be written json::array(): {} would make a null json and turn the
  // row into a failure case.
  json want;  // null: the call must fail
  std::string message;
};

// Runs one case; returns false when it was a failure case (checked here).
bool RunCase(const UpdateCase& c, const ConfigFixture& fx) {
  const std::string before = ReadFile(fx.DocPath());
  Out o = Set(c.key, c.value);
  if (c.want.is_null()) {
    EXPECT_EQ(o.rc, -1) << c.name;
    // Compared as a prefix, so a row may stop before the parser's position details.
    EXPECT_EQ(o.text.substr(0, c.message.size()), c.message) << c.name << ": " << o.text;
    EXPECT_EQ(ReadFile(fx.DocPath()), before) << c.name;
    return false;
  }
  EXPECT_EQ(o.rc, 0) << c.name << ": " << o.text;
  return true;
}

// Successful updates leave the PIDs sorted and without duplicates, even if the request adds or
// removes nothing: stored [3,1,3] with empty text becomes [1,3]. 4294967297 is 2^32 + 1, so its
// low 32 bits equal the stored 1 and both must survive; 4294967296 has zero low bits and is
// refused. An invalid stored PID fails an add or a remove, while a replace succeeds over it.
TEST(CordtierTargets, TargetListUpdates) {
  const UpdateCase cases[] = {
      {"add bare", {4712}, "add_targets", "4711", {4711, 4712}, ""},
      {"add array sorts", {200}, "add_targets", "[300,100]", {100, 200, 300}, ""},
      {"add existing", {5, 9}, "add_targets", "9", {5, 9}, ""},
      {"add large pid", {1}, "add_targets", "4294967297", {1, 4294967297ull}, ""},
      {"empty text sorts stored", {3, 1, 3}, "add_targets", "", {1, 3}, ""},
      {"rm absent", {2, 1}, "rm_targets", "7", {1, 2}, ""},
      {"rm some", {1, 2, 3}, "rm_targets", "1,3", {2}, ""},
      {"replace", {1}, "targets", "[9,3,9]", {3, 9}, ""},
      {"replace dotted", {1}, ".memory_profiler.targets", "9,3,9", {3, 9}, ""},
      {"replace ignores stored garbage", {"x"}, "targets", "4", {4}, ""},
      {"null", {1}, "add_targets", "null", nullptr, "cordtier_set: invalid target PID: null"},
      {"zero", {1}, "add_targets", "0", nullptr, "cordtier_set: invalid target PID: 0"},
      {"negative", {1}, "add_targets", "-5", nullptr, "cordtier_set: invalid target PID: -5"},
      {"fraction", {1}, "add_targets", "1.5", nullptr, "cordtier_set: invalid target PID: 1.5"},
      {"string", {1}, "add_targets", "[\"123\"]", nullptr,
       "cordtier_set: invalid target PID: \"123\""},
      {"low bits zero", {1}, "targets", "4294967296", nullptr,
       "cordtier_set: invalid target PID: 4294967296"},
      {"stored invalid on add", {1, -2}, "add_targets", "3", nullptr,
       "cordtier_set: invalid target PID: -2"},
      {"stored invalid on rm", {0}, "rm_targets", "3", nullptr,
       "cordtier_set: invalid target PID: 0"},
      {"empty item", {1}, "add_targets", "1,,2", nullptr,
       "cordtier_set: exception [json.exception.parse_error.101]"},
  };
  for (const auto& c : cases) {
    ConfigFixture fx(json{{"memory_profiler", {{"targets", c.stored}}}});
    if (!RunCase(c, fx)) continue;
    EXPECT_EQ(fx.Doc()["memory_profiler"]["targets"], c.want) << c.name;
    EXPECT_EQ(Get("targets").text, c.want.dump() + "\n") << c.name;
  }
}

// The error names the first key missing on the path: the targets key while its parent exists, then
// the parent once that is gone too.
TEST(CordtierTargets, MissingTargetKeys) {
  ConfigFixture fx;
  json doc = fx.Doc();
  doc["memory_profiler"].erase("targets");
  fx.WriteDoc(doc);
  Out o = Set("add_targets", "1");
  EXPECT_EQ(o.text, "cordtier_set: can't find '.memory_profiler.targets' key in " +
                        ShortName(fx.DocPath()));
  doc.erase("memory_profiler");
  fx.WriteDoc(doc);
  o = Set("rm_targets", "1");
  EXPECT_EQ(o.text,
            "cordtier_set: can't find '.memory_profiler' key in " + ShortName(fx.DocPath()));
}

// Takes the array by value, so the caller's copy keeps its order for failure output.
json Sorted(json a) {
  std::sort(a.begin(), a.end());
  return a;
}

// Cgroup requests are JSON text, so a bare a,b is a parse error, but a single quoted string works
// like a one-element list. Adding null adds nothing yet still reduces stored ["b","b"] to ["b"]. A
// non-string element fails the update whether it comes from the request or from the stored list.
TEST(CordtierTargets, CgroupUpdates) {
  const UpdateCase cases[] = {
      {"rm keeps order", {"a", "b", "c"}, "rm_cgroups", "[\"b\"]", {"a", "c"}, ""},
      {"rm all", {"a", "b", "c"}, "rm_cgroups", "[\"a\",\"b\",\"c\"]", json::array(), ""},
      {"rm single string", {"a", "b"}, "rm_cgroups", "\"a\"", {"b"}, ""},
      {"replace dedupes", {"a"}, "cgroups", "[\"x\",\"x\"]", {"x"}, ""},
      {"add merges", {"b"}, "add_cgroups", "[\"a\"]", {"a", "b"}, ""},
      {"add null", {"b", "b"}, "add_cgroups", "null", {"b"}, ""},
      {"add number", {"b"}, "add_cgroups", "[1]", nullptr,
       "cordtier_set: exception [json.exception.type_error.303] incompatible ReferenceType for "
       "get_ref, actual type is number"},
      {"stored number", {"b", 2}, "rm_cgroups", "[\"b\"]", nullptr,
       "cordtier_set: exception [json.exception.type_error.303] incompatible ReferenceType for "
       "get_ref, actual type is number"},
      {"not json", {"b"}, "add_cgroups", "a,b", nullptr,
       "cordtier_set: exception [json.exception.parse_error.101]"},
  };
  for (const auto& c : cases) {
    ConfigFixture fx(json{{"memory_profiler", {{"auto_targets", {{"included_cgroups", c.stored}}}}}});
    if (!RunCase(c, fx)) continue;
    json got = fx.Doc()["memory_profiler"]["auto_targets"]["included_cgroups"];
    // Adds and replaces keep no order; removes keep the stored order.
    if (std::string_view(c.key) == "rm_cgroups")
      EXPECT_EQ(got, c.want) << c.name;
    else
      EXPECT_EQ(Sorted(got), c.want) << c.name;
  }

  ConfigFixture fx;
  json doc = fx.Doc();
  doc["memory_profiler"]["auto_targets"].erase("included_cgroups");
  fx.WriteDoc(doc);
  EXPECT_EQ(Set("add_cgroups", "[\"a\"]").text,
            "cordtier_set: exception processcgroupupdate: failed to get included_cgroups");
}

}  // namespace
}  // namespace cordtier::test
