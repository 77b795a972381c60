/*
 * Exercises the history of ended measurements from both sides: reading it through
 * cordtier_get_wss_history and appending to it through Set. The tests plant a history.json in the
 * fixture's directory, then compare returned text, return codes or raw file bytes. The last test
 * also runs ScanHistory directly on damaged data, where entries that are still whole must be
 * found.
 */
#include <gtest/gtest.h>

#include "cordtier/src/common.hpp"
#include "cordtier/src/history.hpp"
#include "cordtier/tests/testutil.hpp"

namespace cordtier::test {
namespace {

// An indent of 0 puts each member on its own line without spaces. The range checks compare this
// text directly, so the reader has to return entries byte for byte.
std::string Entry(uint64_t start, int pid) {
  return json{{"pid", pid}, {"start_time_ms", start}, {"status", "user_terminated"}}.dump(0);
}

// The file must read as one JSON array followed only by NUL bytes.
json ReadsAsArray(const std::string& raw) {
  // Everything before the first NUL must parse, and nothing but NULs may follow it.
  size_t nul = raw.find('\0');
  if (nul != std::string::npos) {
    EXPECT_EQ(raw.find_first_not_of('\0', nul), std::string::npos) << "bytes after the NUL run";
  }
  json a = json::parse(raw.substr(0, nul));
  EXPECT_TRUE(a.is_array());
  return a;
}

TEST(CordtierHistory, MissingEmptyAndRanges) {
  ConfigFixture fx;
  const std::string file = fx.wss + "/history.json";
  Out o = History(UINT64_MAX, 0);
  // A missing file and an empty one give the same text but different codes, 2 and 3.
  EXPECT_EQ(o.rc, 2);
  EXPECT_EQ(o.text, "[]");
  WriteFile(file, "");
  o = History(UINT64_MAX, 0);
  EXPECT_EQ(o.rc, 3);
  EXPECT_EQ(o.text, "[]");

  // The entries are stored out of order on purpose. The upper limit is passed first, both limits
  // are inclusive, and results come newest first, so 300 down to 150 gives entries 3 and 2. Limits
  // given the wrong way round match nothing.
  WriteFile(file, "[\n" + Entry(200, 2) + ",\n" + Entry(100, 1) + ",\n" + Entry(300, 3) + "\n]");
  o = History(300, 150);
  EXPECT_EQ(o.text, "[" + Entry(300, 3) + "," + Entry(200, 2) + "]");
  EXPECT_EQ(o.rc, static_cast<int>(o.text.size()) + 1);
  EXPECT_EQ(History(50, 0).rc, 3);
  EXPECT_EQ(History(50, 0).text, "[]");
  EXPECT_EQ(History(100, 300).text, "[]");
  EXPECT_EQ(History(100, 100).text, "[" + Entry(100, 1) + "]");

  // Too small a buffer: full length plus one, no closing bracket.
  char small[20];
  // The code is the size needed, including the final NUL, however small the buffer is. Here 19
  // characters and the NUL fit; with one byte only the NUL does, and a buffer of exactly rc bytes
  // takes it all.
  int32_t rc = cordtier_get_wss_history(UINT64_MAX, 0, small, sizeof small);
  EXPECT_EQ(rc, static_cast<int>(History(UINT64_MAX, 0).text.size()) + 1);
  EXPECT_EQ(std::strlen(small), sizeof small - 1);
  EXPECT_EQ(std::string(small).find(']'), std::string::npos);
  char one[1] = {'x'};
  EXPECT_EQ(cordtier_get_wss_history(UINT64_MAX, 0, one, 1), rc);
  EXPECT_EQ(one[0], '\0');
  std::vector<char> big(static_cast<size_t>(rc));
  EXPECT_EQ(cordtier_get_wss_history(UINT64_MAX, 0, big.data(), static_cast<uint32_t>(rc)), rc);
  EXPECT_EQ(json::parse(big.data()).size(), 3u);
}

TEST(CordtierHistory, MissingDirectoryKey) {
  ConfigFixture fx;
  json d = fx.Doc();
  d["memory_profiler"]["soft_dirty"]["wss"].erase("directory");
  fx.WriteDoc(d);
  Out o = History(UINT64_MAX, 0);
  EXPECT_EQ(o.rc, -1);
  // The text of the failed lookup comes back in the buffer in place of an array.
  EXPECT_EQ(o.text, "cordtier_get: key not found: .memory_profiler.soft_dirty.wss.directory");
}

TEST(CordtierHistory, AppendsKeepOneArrayFollowedByNuls) {
  ConfigFixture fx;
  const std::string file = fx.wss + "/history.json";
  WriteFile(file, "[]");
  ASSERT_EQ(Set("add_wss_targets", "[1,2,3,4]").rc, 0);
  ASSERT_EQ(Set("rm_wss_targets", "1").rc, 0);  // small file: written whole
  std::string raw = ReadFile(file);
  EXPECT_EQ(raw.back(), ']');
  EXPECT_EQ(ReadsAsArray(raw).size(), 1u);

  size_t nuls = 0;
  for (int pid : {2, 3, 4}) {
    ASSERT_EQ(Set("rm_wss_targets", std::to_string(pid)).rc, 0) << cordtier_errormsg();
    raw = ReadFile(file);
    size_t now = raw.size() - raw.find_last_not_of('\0') - 1;
    // The first append leaves 5 NULs at the end and each later one adds 6, so the three rounds
    // expect 5, 11 and 17.
    EXPECT_EQ(now, nuls == 0 ? 5u : nuls + 6) << pid;
    nuls = now;
    // After each append the last entry must still be followed by the closing bracket.
    EXPECT_NE(raw.find("}\n]\n"), std::string::npos);
  }
  json all = ReadsAsArray(raw);
  EXPECT_EQ(all.size(), 4u);
  json got = json::parse(History(UINT64_MAX, 0).text);
  EXPECT_EQ(got.size(), 4u);
  // Not strictly greater, because targets added by one call share a start time.
  for (size_t i = 1; i < got.size(); ++i)
    EXPECT_GE(got[i - 1]["start_time_ms"], got[i]["start_time_ms"]);

  // An empty history file cannot be parsed for the whole write.
  WriteFile(file, "");
  ASSERT_EQ(Set("add_wss_targets", "5").rc, 0);
  Out o = Set("rm_wss_targets", "5");
  EXPECT_EQ(o.rc, -1);
  EXPECT_EQ(o.text.rfind("cordtier_set: exception [json.exception.parse_error.101]", 0), 0u) << o.text;
  // PIDs 1 to 4 were removed before, so the one target left is 5: a failed history write must not
  // store its removal.
  EXPECT_EQ(fx.Doc()["memory_profiler"]["soft_dirty"]["wss"]["targets"].size(), 1u);
}

TEST(CordtierHistory, LongFileWithoutBraceFailsAppend) {
  ConfigFixture fx;
  const std::string file = fx.wss + "/history.json";
  // At 102 bytes the file is long enough for the append that looks for the last '}', and it
  // contains none.
  WriteFile(file, "[" + std::string(100, ' ') + "]");
  ASSERT_EQ(Set("add_wss_targets", "5").rc, 0);
  Out o = Set("rm_wss_targets", "5");
  EXPECT_EQ(o.text, "cordtier_set: exception MvObjects: can't find last } in " + file);
}

TEST(CordtierHistory, DamagedFilesNeverOverread) {
  const std::string e1 = Entry(500, 1), e2 = Entry(600, 2);
  // The data holds NUL bytes, so its length has to come from the string and not from a terminator.
  // An entry with stamp 0 yields no stamp of its own.
  struct Case {
    const char* name;
    std::string data;
    std::vector<uint64_t> stamps;  // sorted newest first
  } cases[] = {
      {"nul runs", "[\n" + e1 + std::string(50, '\0') + ",\n" + e2 + "\n]\n" + std::string(30, '\0'),
       {600, 500}},
      {"torn append", "[\n" + e1 + ",\n" + e2.substr(0, e2.size() / 2), {500}},
      {"key at the end", "{\"start_time_ms\": ", {}},
      {"key cut", "{\"start_time_m", {}},
      {"zero stamp joins the next entry", "[{\"start_time_ms\": 0}," + e2 + "]", {600}},
      {"garbage", std::string("\xff{{}}s\0s", 8), {}},
  };
  for (const auto& c : cases) {
    // Scan an exact-size heap copy so any overread trips the sanitizers.
    std::unique_ptr<char[]> copy(new char[c.data.size()]);
    std::memcpy(copy.get(), c.data.data(), c.data.size());
    std::vector<StampInfo> recs;
    ScanHistory(copy.get(), c.data.size(), recs);
    std::vector<uint64_t> stamps;
    for (const auto& r : recs) stamps.push_back(r.stamp);
    // Sorting through reverse iterators gives newest first, so the order in which ScanHistory
    // finds the records doesn't matter.
    std::sort(stamps.rbegin(), stamps.rend());
    EXPECT_EQ(stamps, c.stamps) << c.name;

    ConfigFixture fx;
    WriteFile(fx.wss + "/history.json", c.data);
    Out o = History(UINT64_MAX, 0);
    // Damage must not make the whole report fail. Only the case with two intact entries is also
    // required to return valid JSON with both of them.
    EXPECT_GT(o.rc, 0) << c.name;
    if (c.stamps.size() == 2) {
      EXPECT_EQ(json::parse(o.text).size(), 2u) << c.name;
    }
  }
}

}  // namespace
}  // namespace cordtier::test
