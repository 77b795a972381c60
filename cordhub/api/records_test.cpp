#include "cordhub/api/records.h"

#include <gtest/gtest.h>

#include "cordhub/api/server.h"

namespace cord::hub {
namespace {

TEST(HostAddress, AcceptsAddressesAndNamesOnly) {
  struct Case {
    std::string address;
    bool ok;
  } cases[] = {
      {"10.0.0.5", true},
      {"127.0.0.1", true},
      {"::1", true},
      {"fe80::1", true},
      {"2001:db8::8a2e:370:7334", true},
      {"compute-07", true},
      {"node1.cell.example.", true},
      {"Compute-07.Cell", true},
      {"", false},
      {"10.0.0.5:8090", false},   // the port has its own member
      {"[::1]", false},           // brackets belong to the dial text, not the address
      {"-leading", false},
      {"trailing-.example", false},
      {"a..b", false},
      {"host name", false},
      {"evil\n}\nroute /x* {", false},
      {"host{", false},
      {"<script>", false},
      {"host/path", false},
      {std::string(64, 'a'), false},
      {std::string(63, 'a'), true},
  };
  for (const auto& c : cases) EXPECT_EQ(static_cast<bool>(CheckHostAddress(c.address)), c.ok) << c.address;
  auto e = CheckHostAddress("a\nb");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Short(), "Invalid host address \"a\\nb\": not an IPv4 address, an IPv6 address or a DNS host name");
  EXPECT_TRUE(e.error().Is(ErrorKind::kInvalidArgument));
}

TEST(HostAddress, TextsDialTextsAndRouteNames) {
  EXPECT_EQ(AddressText("10.0.0.5", 8090), "10.0.0.5:8090");
  EXPECT_EQ(DialText("10.0.0.5", 8090), "10.0.0.5:8090");
  EXPECT_EQ(RouteName("10.0.0.5", 8090), "10.0.0.5-8090");
  EXPECT_EQ(AddressText("::1", 8090), "::1:8090");
  EXPECT_EQ(DialText("::1", 8090), "[::1]:8090");
  EXPECT_EQ(RouteName("::1", 8090), "--1-8090");
  EXPECT_EQ(DialText("compute-07", 9000), "compute-07:9000");
}

TEST(Records, HostCodingRoundTripsAndRefusesDamage) {
  ComputeHost h{17, "10.0.0.5", 8090};
  EXPECT_EQ(EncodeHost(h), R"({"ID":17,"address":"10.0.0.5","port":8090})");
  EXPECT_EQ(EncodeHost(ComputeHost{1, "a<b", std::nullopt}), R"({"ID":1,"address":"a\u003cb"})");
  auto back = DecodeHost(EncodeHost(h));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->ID, 17u);
  EXPECT_EQ(back->address, "10.0.0.5");
  EXPECT_EQ(back->port, 8090u);
  EXPECT_EQ(DecodeHost(R"({"ID":18446744073709551615,"address":"x"})")->ID, UINT64_MAX);
  for (const char* bad : {"", "{", "[]", R"({"ID":"1"})", R"({"ID":-1})", R"({"address":5})",
                          R"({"port":4294967296})", R"({"port":1.5})"}) {
    auto r = DecodeHost(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Short().rfind("Failed to decode compute host record", 0), 0u) << r.error().Short();
  }
}

TEST(Records, PackageInformationAndNewHostBodies) {
  auto p = DecodePkgInfo(R"({"pkgName":"x","version":"1","other":3})");
  ASSERT_TRUE(p);
  EXPECT_EQ(*json::Encode(json::EncodeRecord(*p)), R"({"buildTime":"","pkgName":"x","version":"1"})");
  EXPECT_FALSE(DecodePkgInfo(R"({"pkgName":1})"));
  EXPECT_FALSE(DecodePkgInfo("not json"));

  auto n = DecodeNewComputeHost(R"({"address":"10.0.0.5"})");
  ASSERT_TRUE(n);
  EXPECT_FALSE(n->port);
  EXPECT_EQ(DecodeNewComputeHost(R"({"Address":"h","port":9000})")->port, 9000u);
  struct Case {
    const char* body;
    const char* error;
  } bad[] = {
      {R"({"address":1})", "member address: expected text, found the number 1"},
      {R"({"address":"h","port":"8090"})", "member port: expected an unsigned 32-bit integer, found a string"},
      {R"({"address":"h","port":-1})", "member port: expected an unsigned 32-bit integer, found the number -1"},
      {R"({"address":"h","port":4294967296})", "member port: expected an unsigned 32-bit integer, found the number 4294967296"},
      {R"([1])", "the body: expected an object, found a list"},
  };
  for (const auto& c : bad) {
    auto r = DecodeNewComputeHost(c.body);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().Short(), c.error);
  }
}

}  // namespace
}  // namespace cord::hub
