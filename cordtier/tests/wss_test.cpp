/*
 * Follows WSS targets through their life in the configuration document: added as alive, renewed,
 * ended and moved to the history file in the fixture's wss directory. Requests go in through Set,
 * and the tests then read the document and the history back from disk, so they see what was really
 * stored. Rejected requests are checked for their message and for leaving both files alone. Later
 * steps within a test build on the list and order that earlier ones left behind.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "cordtier/src/common.hpp"
#include "cordtier/tests/testutil.hpp"

namespace cordtier::test {
namespace {

// Reads the document anew on each call, so earlier results are snapshots that later updates don't
// change.
json Targets(const ConfigFixture& fx) { return fx.Doc()["memory_profiler"]["soft_dirty"]["wss"]["targets"]; }
std::string HistoryFile(const ConfigFixture& fx) { return fx.wss + "/history.json"; }

// Walks one list through add, renew, append and clear. New targets of one request are sorted by
// PID, but they go behind the existing ones, so the final order is 11, own PID, 10. The indexes
// used here need the test's own PID to be above 11.
TEST(CordtierWss, AddRenewAndReplace) {
  ConfigFixture fx;
  const int me = getpid();
  const uint64_t t0 = NowMs();
  json req = json::array({{{"pid", me}, {"duration", 5000}}, {{"pid", 11}, {"duration", 7}}});
  ASSERT_EQ(Set("add_wss_targets", req.dump()).rc, 0);
  json t = Targets(fx);
  ASSERT_EQ(t.size(), 2u);
  for (const auto& o : t) {
    EXPECT_EQ(o["status"], "alive");
    EXPECT_EQ(o["end_time_ms"], 0);
    EXPECT_GE(o["start_time_ms"].get<uint64_t>(), t0);
    EXPECT_LE(o["start_time_ms"].get<uint64_t>(), NowMs());
  }
  EXPECT_EQ(t[0]["pid"], 11);  // new targets in PID order
  EXPECT_EQ(t[1]["name"], "cordtier_cfg");
  EXPECT_EQ(t[1]["duration_ms"], 5000);

  // Renewing keeps the position and adds no second object.
  json end = t;
  end[1]["status"] = "done";
  end[1]["end_time_ms"] = 5;
  // Stores the own target as already ended, so that the renewal below has to bring back status,
  // end time and duration and not merely leave them.
  fx.WriteDoc([&] { json d = fx.Doc(); d["memory_profiler"]["soft_dirty"]["wss"]["targets"] = end; return d; }());
  ASSERT_EQ(Set("add_wss_targets", json::array({{{"pid", me}, {"duration", 1}}}).dump()).rc, 0);
  t = Targets(fx);
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[1]["status"], "alive");
  EXPECT_EQ(t[1]["end_time_ms"], 0);
  EXPECT_EQ(t[1]["duration_ms"], 1);

  // A bare PID list becomes requests with duration 0.
  ASSERT_EQ(Set("add_wss_targets", "10").rc, 0);
  t = Targets(fx);
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[2]["pid"], 10);
  EXPECT_EQ(t[2]["duration_ms"], 0);
  EXPECT_EQ(Get("wss_targets").text, "[11," + std::to_string(me) + ",10]\n");

  ASSERT_EQ(Set("wss_targets", "[]").rc, 0);
  EXPECT_EQ(Targets(fx), json::array());
  // Replacing the list with an empty one drops its targets without writing a history file, in
  // contrast to rm_wss_targets and wss_status.
  EXPECT_FALSE(std::filesystem::exists(HistoryFile(fx)));
  // A lone 10 is valid JSON and passes, but 1,2 isn't: these keys don't wrap bare comma lists as
  // add_targets does. Calling rfind with position 0 tests for a prefix.
  EXPECT_EQ(Set("add_wss_targets", "1,2").text.rfind("cordtier_set: exception [json.exception.parse_error", 0), 0u);
  ASSERT_EQ(Set("wss_targets", "null").rc, 0);
  EXPECT_EQ(Targets(fx), json::array());
}

// Adds three targets and ends them in two ways. rm_wss_targets ends PID 11 as user_terminated, and
// wss_status then ends 10 and 12, so the document's list is empty and the history holds all three.
TEST(CordtierWss, EndingMovesTargetsToHistory) {
  ConfigFixture fx;
  ASSERT_EQ(Set("add_wss_targets", "[10,11,12]").rc, 0);
  const uint64_t t0 = NowMs();
  ASSERT_EQ(Set("rm_wss_targets", "11").rc, 0);
  json t = Targets(fx);
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0]["pid"], 10);
  EXPECT_EQ(t[1]["pid"], 12);
  json h = json::parse(ReadFile(HistoryFile(fx)));
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0]["pid"], 11);
  EXPECT_EQ(h[0]["status"], "user_terminated");
  EXPECT_GE(h[0]["end_time_ms"].get<uint64_t>(), t0);

  // Unknown PID: nothing changes, the history gets nothing.
  const std::string hist = ReadFile(HistoryFile(fx));
  ASSERT_EQ(Set("rm_wss_targets", "99").rc, 0);
  EXPECT_EQ(Targets(fx).size(), 2u);
  EXPECT_EQ(ReadFile(HistoryFile(fx)), hist);

  // wss_status ends with the given status; an already ended target keeps its own.
  json d = fx.Doc();
  // Index 1 is PID 12, because 11 has already left the list.
  d["memory_profiler"]["soft_dirty"]["wss"]["targets"][1]["status"] = "oom";
  d["memory_profiler"]["soft_dirty"]["wss"]["targets"][1]["end_time_ms"] = 42;
  fx.WriteDoc(d);
  json st = json::array({{{"pid", 10}, {"status", "finished"}}, {{"pid", 12}, {"status", "x"}}});
  ASSERT_EQ(Set("wss_status", st.dump()).rc, 0);
  EXPECT_EQ(Targets(fx), json::array());
  std::string raw = ReadFile(HistoryFile(fx));
  // The JSON text may be followed by NUL bytes, which the parser would reject. When there are
  // none, find returns npos and substr keeps the whole text.
  json all = json::parse(raw.substr(0, raw.find('\0')));
  ASSERT_EQ(all.size(), 3u);
  // Indexed by PID so that the order of the history entries doesn't matter.
  std::map<int, json> byPid;
  for (const auto& e : all) byPid[e["pid"].get<int>()] = e;
  EXPECT_EQ(byPid[10]["status"], "finished");
  // The request's status "x" must not replace "oom", nor a new time the stored 42.
  EXPECT_EQ(byPid[12]["status"], "oom");
  EXPECT_EQ(byPid[12]["end_time_ms"], 42);
}

// Only targets whose status is alive are listed. PID 3 has no status at all and is left out
// without an error.
TEST(CordtierWss, ListsAliveTargets) {
  ConfigFixture fx(json{{"memory_profiler",
                         {{"soft_dirty",
                           {{"wss",
                             {{"targets", json::array({{{"pid", 1}, {"status", "alive"}},
                                                       {{"pid", 2}, {"status", "user_terminated"}},
                                                       {{"pid", 3}},
                                                       {{"pid", 4}, {"status", "alive"}}})}}}}}}}});
  EXPECT_EQ(Get("wss_targets").text, "[1,4]\n");
}

// Checks the required keys of each request kind. An element that isn't an object, such as "a", is
// reported as missing its pid. null is refused by rm_wss_targets, although wss_targets accepts it
// as an empty list.
TEST(CordtierWss, RejectedRequestsChangeNothing) {
  ConfigFixture fx;
  // Gives the document a target, so an update applied by mistake would show in the comparison with
  // before.
  ASSERT_EQ(Set("add_wss_targets", "10").rc, 0);
  const std::string before = ReadFile(fx.DocPath());
  struct Case {
    const char* key;
    const char* value;
    std::string want;
  } cases[] = {
      {"add_wss_targets", "[{\"pid\":10}]",
       "cordtier_set: exception process_wss_update: query [{\"pid\":10}] missing required key \"duration\""},
      {"wss_targets", "[{\"duration\":1}]",
       "cordtier_set: exception process_wss_update: query [{\"duration\":1}] missing required key \"pid\""},
      {"add_wss_targets", "[\"a\"]",
       "cordtier_set: exception process_wss_update: query [\"a\"] missing required key \"pid\""},
      {"wss_status", "[{\"pid\":10}]",
       "cordtier_set: exception process_wss_update: query [{\"pid\":10}] missing required key \"status\""},
      {"wss_status", "[{\"pid\":10,\"status\":3}]",
       "cordtier_set: exception process_wss_update: query [{\"pid\":10,\"status\":3}] status is not a string"},
      {"rm_wss_targets", "null", "cordtier_set: invalid target PID: null"},
      {"add_wss_targets", "{", "cordtier_set: exception [json.exception.parse_error.101]"},
  };
  for (const auto& c : cases) {
    Out o = Set(c.key, c.value);
    EXPECT_EQ(o.rc, -1) << c.key;
    EXPECT_EQ(o.text.substr(0, c.want.size()), c.want) << o.text;
  }
  EXPECT_EQ(ReadFile(fx.DocPath()), before);
  EXPECT_FALSE(std::filesystem::exists(HistoryFile(fx)));

  json d = fx.Doc();
  // Ending a target needs the history directory, so the removal fails on the missing key even
  // though PID 10 is still in the list.
  d["memory_profiler"]["soft_dirty"]["wss"].erase("directory");
  fx.WriteDoc(d);
  EXPECT_EQ(Set("rm_wss_targets", "10").text,
            "cordtier_set: can't find '.memory_profiler.soft_dirty.wss.directory' key in " +
                ShortName(fx.DocPath()));
  // With the whole wss object gone the message still gives the full path down to targets, and Get
  // reports the same text under its own prefix.
  d["memory_profiler"]["soft_dirty"].erase("wss");
  fx.WriteDoc(d);
  EXPECT_EQ(Set("add_wss_targets", "10").text,
            "cordtier_set: can't find '.memory_profiler.soft_dirty.wss.targets' key in " +
                ShortName(fx.DocPath()));
  EXPECT_EQ(Get("wss_targets").text,
            "cordtier_get: can't find '.memory_profiler.soft_dirty.wss.targets' key in " +
                ShortName(fx.DocPath()));
}

}  // namespace
}  // namespace cordtier::test
