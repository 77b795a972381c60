/*
 * Exercises appending to a CSV file on disk: growth under one header, renewal by size or by
 * header, and a folder that cannot be written. File contents are compared in full, so a repeated
 * header or a lost row fails the test.
 */
#include "engine/csv.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "tests/support/support.h"

namespace cord::engine {
namespace {

using test::ReadFile;
using test::TempDir;

TEST(CsvFile, WholeRowsUnderOneHeaderAndRenewedBySize) {
  TempDir d;
  CsvFile f(d.path, "pages.csv", 64);
  const std::string h = "timestamp_ms,pid,total";
  ASSERT_TRUE(f.Append(h, "1,10,5\n"));
  ASSERT_TRUE(f.Append(h, "2,10,6\n3,11,7\n"));
  ASSERT_TRUE(f.Append(h, ""));
  EXPECT_EQ(ReadFile(f.path()), h + "\n1,10,5\n2,10,6\n3,11,7\n");

  // Past 64 bytes a new file takes the name; the old one is kept once, under a name readers skip.
  const std::string row = "4,12,123456789012345678\n";
  // The header line takes 23 bytes and the earlier rows 21; 24 more would make 68, so this append
  // starts a new file.
  ASSERT_TRUE(f.Append(h, row));
  EXPECT_EQ(ReadFile(f.path()), h + "\n" + row);
  EXPECT_EQ(ReadFile(f.path() + ".1"), h + "\n1,10,5\n2,10,6\n3,11,7\n");
  // A double row is 48 bytes, so each pass renews the file, at 71 bytes: the limit decides when to
  // renew, not how large a first batch may be.
  for (int i = 0; i < 5; i++) ASSERT_TRUE(f.Append(h, row + row));
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(d.path)) {
    files++;
    EXPECT_LE(std::filesystem::file_size(e.path()), 64u + h.size() + 2 * row.size()) << e.path();
  }
  EXPECT_EQ(files, 2u);
}

TEST(CsvFile, ANewHeaderOrAForeignFileStartsAgain) {
  TempDir d;
  d.Write("wss.csv", "other,header\n1,2\n");
  CsvFile f(d.path, "wss.csv", 1 << 20);
  ASSERT_TRUE(f.Append("timestamp_ms,pid", "5,6\n"));
  EXPECT_EQ(ReadFile(f.path()), "timestamp_ms,pid\n5,6\n");
  // A file of an earlier run with the same header is carried on.
  CsvFile again(d.path, "wss.csv", 1 << 20);
  // A fresh object remembers no header, so it compares the file's first 17 bytes before appending.
  ASSERT_TRUE(again.Append("timestamp_ms,pid", "7,8\n"));
  EXPECT_EQ(ReadFile(f.path()), "timestamp_ms,pid\n5,6\n7,8\n");
  ASSERT_TRUE(again.Append("timestamp_ms,pid,total", "9,10,11\n"));
  EXPECT_EQ(ReadFile(f.path()), "timestamp_ms,pid,total\n9,10,11\n");
}

TEST(CsvFile, ReportsAFolderItCannotWrite) {
  CsvFile f("/proc/no-such-folder", "pages.csv", 100);
  auto r = f.Append("a", "1\n");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Short().find("/proc/no-such-folder/"), std::string::npos) << r.error().Short();
}

}  // namespace
}  // namespace cord::engine
