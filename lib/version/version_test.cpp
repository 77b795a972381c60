/*
 * Checks the ordering of version texts with literal pairs, and that the build's version text
 * starts with its package version.
 */
#include "lib/version/version.h"

#include <gtest/gtest.h>

namespace cord::version {
namespace {

// Pairs in increasing order, each checked both ways; the same ordering `dpkg --compare-versions`
// gives them.
TEST(VersionCompare, OrdersAsDpkgDoes) {
  // In the last pair the leading 0 is skipped and equals the empty text; the dot then outweighs
  // the end.
  const std::pair<const char*, const char*> less[] = {
      {"1.0.0", "1.1.0"},          {"1.1.0~rc1", "1.1.0"},      {"1.1.0~upgradetest", "1.1.0"},
      {"1.1.0~~", "1.1.0~"},       {"1.1.0", "1.1.0+b1"},       {"1.1.0", "1.1.0-1"},
      {"1.1.0-1", "1.1.0-2"},      {"1.9", "1.10"},             {"1.0.9", "1:0.1"},
      {"1.1a", "1.1b"},            {"1.1", "1.1a"},             {"1.1z", "1.1+"},
      {"2.0.0", "10.0.0"},         {"1.01", "1.2"},             {"", "0.1"},
  };
  for (const auto& [a, b] : less) {
    EXPECT_LT(Compare(a, b), 0) << a << " < " << b;
    // The reverse check catches a comparison that is not antisymmetric.
    EXPECT_GT(Compare(b, a), 0) << b << " > " << a;
  }
  for (const char* same : {"1.1.0", "1:2.0-3", "1.1.0~rc1"}) EXPECT_EQ(Compare(same, same), 0) << same;
  EXPECT_EQ(Compare("1.01", "1.1"), 0);
  // A text without an epoch counts as epoch 0.
  EXPECT_EQ(Compare("0:1.1", "1.1"), 0);
}

TEST(VersionText, NamesThePackageVersion) {
  EXPECT_FALSE(Package().empty());
  // rfind from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(Text().rfind("v" + std::string(Package()) + "-release-", 0), 0u) << Text();
}

}  // namespace
}  // namespace cord::version
