#include "server/token_bucket.h"

#include <gtest/gtest.h>

#include "server/address_buckets.h"

namespace talvox::server {
namespace {

constexpr std::int64_t kSecond = 1'000'000'000;

TEST(TokenBucket, SpendsTheBurstThenTheRate) {
  TokenBucket b(/*ratePerSecond=*/100, /*burst=*/300);
  std::int64_t t = 5 * kSecond;
  EXPECT_TRUE(b.Take(300, t));
  EXPECT_FALSE(b.Take(1, t)) << "empty";
  EXPECT_TRUE(b.Take(50, t + kSecond / 2));
  EXPECT_FALSE(b.Take(1, t + kSecond / 2));
  // A refused take costs nothing; a long pause refills to the burst, not beyond.
  EXPECT_FALSE(b.Take(301, t + 100 * kSecond));
  EXPECT_DOUBLE_EQ(b.Level(t + 100 * kSecond), 300);
  // A clock read that lags behind the last one neither refills nor breaks anything.
  EXPECT_TRUE(b.Take(300, t + 99 * kSecond));
  EXPECT_FALSE(b.Take(1, t + 100 * kSecond));
}

TEST(AddressBuckets, EachAddressHasItsOwnBucketAndCoolDown) {
  AddressBuckets joins(/*perMinute=*/3, /*coolDownNanos=*/10 * kSecond);
  std::int64_t t = kSecond;
  EXPECT_TRUE(joins.Take("a", t));
  EXPECT_TRUE(joins.Take("a", t));
  EXPECT_FALSE(joins.CoolingDown("a", t));
  EXPECT_TRUE(joins.Take("a", t)) << "the last token is still granted";
  EXPECT_TRUE(joins.CoolingDown("a", t));
  EXPECT_FALSE(joins.Take("a", t + 9 * kSecond)) << "refused during the cool-down";
  EXPECT_FALSE(joins.CoolingDown("b", t));
  EXPECT_TRUE(joins.Take("b", t));
  // After the cool-down the tokens that flowed in meanwhile are there (3 a minute: 1 in 20 s).
  EXPECT_FALSE(joins.CoolingDown("a", t + 10 * kSecond));
  EXPECT_TRUE(joins.Take("a", t + 21 * kSecond));

  AddressBuckets rooms(/*perMinute=*/2, /*coolDownNanos=*/0);
  EXPECT_TRUE(rooms.Take("a", t));
  EXPECT_TRUE(rooms.Take("a", t));
  EXPECT_FALSE(rooms.CoolingDown("a", t)) << "no cool-down configured";
  EXPECT_FALSE(rooms.Take("a", t));
  EXPECT_TRUE(rooms.Take("a", t + 31 * kSecond));
}

TEST(AddressBuckets, ForgetsAddressesWhoseBucketIsFullAgain) {
  AddressBuckets b(/*perMinute=*/60, /*coolDownNanos=*/0);
  std::int64_t t = kSecond;
  for (int i = 0; i < 5000; ++i) b.Take("addr" + std::to_string(i), t);
  // A minute later all are full again; the table shrinks as new addresses arrive.
  t += 60 * kSecond;
  for (int i = 0; i < 5000; ++i) b.Take("later" + std::to_string(i), t);
  EXPECT_LT(b.Size(), 9000u);
}

}  // namespace
}  // namespace talvox::server
