#include "lib/http/webconfig.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "lib/http/swagger.h"

namespace cord::http {
namespace {

std::string Basic(const std::string& user, const std::string& password) {
  return "Basic " + Base64Encode(user + ":" + password);
}

// "A" 72 times, at cost 4; "pw" at cost 12.
const std::string kLong(72, 'A');
const std::string kLongHash = "$2b$04$abcdefghijklmnopqrstuusBdtCq5VHp1ZWh/QwIMafig7GoIpK9C";
const std::string kSlowHash = "$2b$12$abcdefghijklmnopqrstuunYdhHrPrQsWwVD7FJZar2U048CuDd2m";

// bcrypt reads 72 bytes and stops at NUL: longer passwords and ones holding NUL are refused
// rather than let pass on their first part.
TEST(Logins, PasswordsBcryptWouldCutShortAreRefused) {
  Logins logins({{"cell", kLongHash}});
  EXPECT_EQ(logins.Check(Basic("cell", kLong), "a").result, LoginResult::kOk);
  EXPECT_EQ(logins.Check(Basic("cell", kLong + "B"), "b").result, LoginResult::kDenied);
  EXPECT_EQ(logins.Check(Basic("cell", std::string("AAAA\0B", 6)), "c").result, LoginResult::kDenied);
  EXPECT_EQ(logins.Check("Bearer x", "d").result, LoginResult::kDenied);
}

// Three failures are free; then the address is told to wait, without a bcrypt run, and other
// addresses are not.
TEST(Logins, AnAddressThatKeepsFailingWaits) {
  Logins logins({{"cell", kLongHash}});
  for (int i = 0; i < 4; i++) EXPECT_EQ(logins.Check(Basic("cell", "guess"), "a").result, LoginResult::kDenied) << i;
  auto v = logins.Check(Basic("cell", kLong), "a");
  EXPECT_EQ(v.result, LoginResult::kThrottled) << "even the right password waits";
  EXPECT_GE(v.retry_after, 1);
  EXPECT_LE(v.retry_after, 4);
  EXPECT_EQ(logins.Check(Basic("cell", kLong), "b").result, LoginResult::kOk);
  EXPECT_EQ(logins.Check(Basic("nobody", "x"), "b").result, LoginResult::kDenied);
}

// At most the given number of bcrypt runs go at once; a check that finds no slot within its
// wait is told the server is busy instead of adding to the load.
TEST(Logins, BcryptRunsAreBounded) {
  LoginOptions opts;
  opts.concurrent = 1;
  opts.wait = std::chrono::milliseconds(0);
  Logins logins({{"cell", kSlowHash}}, opts);
  std::vector<LoginResult> results(4);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < results.size(); i++) {
    threads.emplace_back([&, i] { results[i] = logins.Check(Basic("cell", "wrong"), "client" + std::to_string(i)).result; });
  }
  for (auto& t : threads) t.join();
  size_t denied = 0, busy = 0;
  for (auto r : results) {
    denied += r == LoginResult::kDenied;
    busy += r == LoginResult::kBusy;
  }
  EXPECT_GE(denied, 1u);
  EXPECT_GE(busy, 1u) << "a run of cost 12 takes far longer than the threads take to start";
  EXPECT_EQ(denied + busy, results.size());
}

}  // namespace
}  // namespace cord::http
