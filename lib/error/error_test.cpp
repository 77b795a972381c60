#include "lib/error/error.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <vector>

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
  // After the two messages (three lines each) comes the origin's stack, one frame a line; the
  // frames of this test are in this program's file.
  std::vector<std::string> lines;
  for (size_t at = 0; at <= l.size();) {
    size_t nl = std::min(l.find('\n', at), l.size());
    lines.push_back(l.substr(at, nl - at));
    at = nl + 1;
  }
  ASSERT_GT(lines.size(), 8u) << l;
  std::string self = std::filesystem::read_symlink("/proc/self/exe").filename();
  int own = 0;
  for (size_t i = 6; i < lines.size(); i++) {
    EXPECT_TRUE(lines[i].starts_with("\t") && !lines[i].starts_with("\t\t")) << lines[i];
    if (lines[i].find(self) != std::string::npos) own++;
  }
  EXPECT_GE(own, 2) << l;
}

TEST(Error, KindIsSetWhereMadeAndSurvivesWrapping) {
  struct Case {
    Error made;
    ErrorKind kind;
  };
  const Case cases[] = {
      {Error::New("plain"), ErrorKind::kInternal},
      {Error::New(ErrorKind::kNotFound, "No target x"), ErrorKind::kNotFound},
      {Error::System("from a library"), ErrorKind::kInternal},
      {Error::System("busy", ErrorKind::kUnavailable), ErrorKind::kUnavailable},
      // A number means different things to different calls: it never sets a kind.
      {Error::Errno(ENOENT, "open /x"), ErrorKind::kInternal},
      {Error::Errno(EEXIST), ErrorKind::kInternal},
      {Error::Errno(EACCES), ErrorKind::kInternal},
      {Error::Errno(ENOENT).WithKind(ErrorKind::kInvalidSetting), ErrorKind::kInvalidSetting},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.made.Short());
    Error twice = c.made.Wrap("Failed to do y").Wrap("Failed to do z");
    EXPECT_EQ(twice.Kind(), c.kind);
    EXPECT_TRUE(twice.Is(c.kind));
    EXPECT_EQ(twice.Short(), "Failed to do z: Failed to do y: " + c.made.Short());
  }
  // A layer may say what a failure means to it; the text and the system number stay.
  Error saved = Error::Errno(ENOENT, "open /x").Wrap(ErrorKind::kInternal, "Failed to save y");
  EXPECT_EQ(saved.Kind(), ErrorKind::kInternal);
  EXPECT_EQ(saved.Errnum(), ENOENT);
  EXPECT_EQ(saved.Short(), "Failed to save y: open /x: no such file or directory");
}

}  // namespace
}  // namespace cord
