/*
 * Tests the reader on three kinds of text: the style FormatMetrics writes, forms it does not write
 * but other exporters may, and malformed lines. The first two check the resulting families through
 * Find, Label and direct indexing. The last compares complete error messages, so a change of
 * wording or of line counting in the parser shows up here. Pointers from Find and Label point into
 * the parsed vector, which each test keeps alive while using them.
 */
#include "lib/metrics/parse.h"

#include <gtest/gtest.h>

#include <cmath>

namespace cord::metrics {
namespace {

TEST(ParseText, ReadsWhatTheAgentWrites) {
  // Two layers of escaping are at work: "\\\\" in this literal is two backslashes in the text and
  // one after parsing, and "\\n" is a backslash and an n that become a line feed.
  const char* text =
      "# HELP memory_usage_bytes Memory usage of each NUMA node in bytes.\n"
      "# TYPE memory_usage_bytes gauge\n"
      "memory_usage_bytes{numa_node=\"0\"} 5.2459245568e+10\n"
      "memory_usage_bytes{numa_node=\"10\"} 0\n"
      "memory_usage_bytes{numa_node=\"2\"} 1536\n"
      "# HELP odd A \\\\ backslash and a\\nline feed.\n"
      "# TYPE odd gauge\n"
      "odd{a=\"q\\\"uote\",b=\"back\\\\slash\\nnl\"} NaN\n"
      "odd{a=\"x\",b=\"y\"} +Inf\n"
      "odd{a=\"x\",b=\"z\"} -Inf\n"
      "odd{a=\"y\",b=\"z\"} 1.5e-05\n"
      "odd{a=\"z\",b=\"z\"} -3\n"
      "cxl_write_system_bytes_per_second 7\n";
  auto fams = ParseText(text);
  ASSERT_TRUE(fams) << fams.error().Short();
  ASSERT_EQ(fams->size(), 3u);

  const ParsedFamily* mem = Find(*fams, "memory_usage_bytes");
  ASSERT_NE(mem, nullptr);
  EXPECT_EQ(mem->help, "Memory usage of each NUMA node in bytes.");
  EXPECT_EQ(mem->type, "gauge");
  ASSERT_EQ(mem->samples.size(), 3u);
  EXPECT_EQ(mem->samples[0].labels, (std::vector<std::pair<std::string, std::string>>{{"numa_node", "0"}}));
  EXPECT_EQ(mem->samples[0].value, 52459245568.0);
  // Node 10 stands before node 2 in the text, and the parser keeps that order without sorting.
  EXPECT_EQ(*mem->samples[1].Label("numa_node"), "10");
  EXPECT_EQ(mem->samples[2].value, 1536.0);

  const ParsedFamily* odd = Find(*fams, "odd");
  ASSERT_NE(odd, nullptr);
  EXPECT_EQ(odd->help, "A \\ backslash and a\nline feed.");
  ASSERT_EQ(odd->samples.size(), 5u);
  EXPECT_EQ(*odd->samples[0].Label("a"), "q\"uote");
  EXPECT_EQ(*odd->samples[0].Label("b"), "back\\slash\nnl");
  // A label the sample lacks gives nullptr, which differs from a label with an empty value.
  EXPECT_EQ(odd->samples[0].Label("c"), nullptr);
  // NaN is unequal to itself, so EXPECT_EQ could not check it.
  EXPECT_TRUE(std::isnan(odd->samples[0].value));
  EXPECT_EQ(odd->samples[1].value, INFINITY);
  EXPECT_EQ(odd->samples[2].value, -INFINITY);
  EXPECT_EQ(odd->samples[3].value, 1.5e-05);
  EXPECT_EQ(odd->samples[4].value, -3.0);

  const ParsedFamily* bare = Find(*fams, "cxl_write_system_bytes_per_second");
  ASSERT_NE(bare, nullptr);
  // This name has neither a HELP nor a TYPE line; its sample alone creates the family, with the
  // default type.
  EXPECT_EQ(bare->type, "untyped");
  EXPECT_TRUE(bare->samples[0].labels.empty());
  EXPECT_EQ(Find(*fams, "absent"), nullptr);
}

TEST(ParseText, OtherExportersForms) {
  // Covers leading blanks, an empty line, a comma before the closing brace, a timestamp and a tab
  // as separator. The rpc_sum and rpc_count lines should join the summary rpc, and lat_bucket the
  // histogram lat.
  const char* text =
      "  # a plain comment\n"
      "\n"
      "# TYPE rpc summary\n"
      "rpc{quantile=\"0.5\",} 4 1700000000000\n"
      "rpc_sum 9\n"
      "rpc_count\t3\n"
      "# TYPE lat histogram\n"
      "lat_bucket{le=\"+Inf\"} 2\n"
      "# HELP empty has no samples\n"
      "# TYPE empty gauge\n";
  auto fams = ParseText(text);
  ASSERT_TRUE(fams) << fams.error().Short();
  ASSERT_EQ(fams->size(), 2u);  // a family without samples is left out
  EXPECT_EQ((*fams)[0].name, "rpc");
  ASSERT_EQ((*fams)[0].samples.size(), 3u);
  // Milliseconds of this size do not fit in 32 bits.
  EXPECT_EQ((*fams)[0].samples[0].timestamp_ms, 1700000000000);
  EXPECT_EQ((*fams)[0].samples[2].name, "rpc_count");
  // No sample is named plain lat; the family comes from its TYPE line and takes the bucket sample.
  EXPECT_EQ((*fams)[1].name, "lat");
}

TEST(ParseText, RejectsMalformedText) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"<html>\n", "text format parsing error in line 1: invalid metric name \"<html>\""},
      {"ok 1\nm abc\n", "text format parsing error in line 2: expected float as value, got \"abc\""},
      {"m\n", "text format parsing error in line 1: expected value after metric \"m\""},
      {"m 0x10\n", "text format parsing error in line 1: expected float as value, got \"0x10\""},
      {"m{a=\"1\"\n", "text format parsing error in line 1: unexpected end of label value \"1\""},
      {"m{a=\"1 2\n", "text format parsing error in line 1: unterminated label value"},
      {"m{a=1} 2\n", "text format parsing error in line 1: expected '\"' at start of label value, found \"1\""},
      {"m{a=\"\\t\"} 2\n", "text format parsing error in line 1: invalid escape sequence '\\t'"},
      {"m{a=\"1\",a=\"2\"} 2\n", "text format parsing error in line 1: duplicate label names for metric \"m\""},
      {"m{a=\"\xff\"} 2\n", "text format parsing error in line 1: invalid label value \"\xff\""},
      {"m 1 2 3\n", "text format parsing error in line 1: spurious string after timestamp: \"3\""},
      {"m 1 1.5\n", "text format parsing error in line 1: expected integer as timestamp, got \"1.5\""},
      {"m 1\n# TYPE m gauge\n", "text format parsing error in line 2: second TYPE line for metric name \"m\", or TYPE reported after samples"},
      {"# HELP m a\n# HELP m b\n", "text format parsing error in line 2: second HELP line for metric name \"m\""},
      {"# TYPE m bogus\n", "text format parsing error in line 1: unknown metric type \"bogus\""},
      {"# HELP\n", "text format parsing error in line 1: invalid metric name in comment"},
  };
  for (const auto& c : cases) {
    auto r = ParseText(c.text);
    // Ends the test on an unexpected success, since the next line reads an error that would not
    // exist.
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().Short(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace cord::metrics
