#include "error/error.h"

#include <gtest/gtest.h>

namespace cord {
namespace {

Result<int> Inner() { return Fail(Error::Errno(ENOENT, "open /x")); }
Result<int> Outer() {
  auto r = Inner();
  if (!r) return Wrapf(r.error(), "Failed to load x");
  return r;
}

TEST(Error, ShortJoinsMessagesOutermostFirstThenSystemText) {
  auto r = Outer();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Short(), "Failed to load x: open /x: no such file or directory");
  EXPECT_EQ(r.error().Errnum(), ENOENT);
  auto twice = std::move(r.error()).Wrap("Failed to start");
  EXPECT_EQ(twice.Short(), "Failed to start: Failed to load x: open /x: no such file or directory");
}

TEST(Error, LongFormHasEachMessageWithItsLocationAndTheOriginStack) {
  Error e = Error::New("cause").Wrap("message");
  std::string l = e.Long();
  EXPECT_EQ(e.Short(), "message: cause");
  EXPECT_EQ(l.rfind("message\n\t", 0), 0u) << l;
  EXPECT_NE(l.find("\ncause\n\t"), std::string::npos) << l;
  EXPECT_NE(l.find("error_test.cpp:"), std::string::npos) << l;
  // The stack of the origin is there: this test's own frame is named in it.
  EXPECT_NE(l.find("Error_LongForm"), std::string::npos) << l;
}

}  // namespace
}  // namespace cord
