#include "lib/json/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace cord::json {
namespace {

TEST(Json, EncodesLikeTheWireWants) {
  struct Case {
    Value v;
    std::string want;
  };
  Case cases[] = {
      {Value::parse(R"({"b":1,"B":2,"a":[1,2],"_":null})"), R"({"B":2,"_":null,"a":[1,2],"b":1})"},
      {Value("<a>&\"\\\n\t\x01"), R"("\u003ca\u003e\u0026\"\\\n\t\u0001")"},
      {Value(std::string("bad\xff utf8")), R"("bad\ufffd utf8")"},
      {Value("line\u2028sep"), R"("line\u2028sep")"},
      {Value("h\xc3\xa9"), "\"h\xc3\xa9\""},
      {Value(1032742.09), "1032742.09"},
      {Value(1e21), "1e+21"},
      {Value(1e20), "100000000000000000000"},
      {Value(0.000001), "0.000001"},
      {Value(0.0000001), "1e-7"},
      {Value(-2.5e-10), "-2.5e-10"},
      {Value(0.0), "0"},
      {Value(FloatAsDouble(0.1f)), "0.1"},
      {Value(uint64_t{18446744073709551615u}), "18446744073709551615"},
      {Value(int64_t{-5}), "-5"},
      {Value::array(), "[]"},
  };
  for (auto& c : cases) {
    auto got = Encode(c.v);
    ASSERT_TRUE(got) << c.want;
    EXPECT_EQ(*got, c.want);
  }
}

TEST(Json, NonFiniteNumbersFailTheEncoding) {
  auto r = Encode(Value{{"x", std::numeric_limits<double>::infinity()}});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Short().find("unsupported value: +Inf"), std::string::npos);
  EXPECT_FALSE(Encode(Value(std::nan(""))));
}

TEST(Json, DecodeFirstIgnoresWhatFollowsAndMembersMatchWithoutCase) {
  auto v = DecodeFirst(R"({"Enable": true} trailing garbage)");
  ASSERT_TRUE(v) << v.error().Short();
  ASSERT_NE(Member(*v, "enable"), nullptr);
  EXPECT_TRUE(Member(*v, "enable")->get<bool>());
  EXPECT_EQ(Member(*v, "policy"), nullptr);
  EXPECT_FALSE(DecodeFirst("{\"a\":"));
  // A number too large for a double is an error, not an exception.
  auto big = DecodeFirst(R"({"enable":7777777e7777777777777777})");
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().Short().find("number overflow"), std::string::npos) << big.error().Short();
  EXPECT_FALSE(DecodeFirst(""));
}

// Nesting is bounded in both decoders, deep enough for every document here and cheap to refuse
// at a million levels (which would take the stack of a request thread in any recursive walk).
TEST(Json, NestingDeeperThanTheBoundIsRefused) {
  auto nested = [](int depth, char open, char close) { return std::string(depth, open) + std::string(depth, close); };
  for (auto decode : {Decode, DecodeFirst}) {
    EXPECT_TRUE(decode(nested(kMaxDepth, '[', ']')));
    std::string objects;
    for (int i = 0; i < kMaxDepth; i++) objects += "{\"a\":";
    EXPECT_TRUE(decode(objects + "1" + std::string(kMaxDepth, '}')));
    for (int depth : {kMaxDepth + 1, 1000000}) {
      auto r = decode(nested(depth, '[', ']'));
      ASSERT_FALSE(r) << depth;
      EXPECT_EQ(r.error().Short(), "nesting deeper than 64 levels");
    }
    // Brackets inside strings are text, not nesting.
    EXPECT_TRUE(decode("[\"" + nested(1000, '[', ']') + "\"]"));
  }
}

}  // namespace
}  // namespace cord::json
