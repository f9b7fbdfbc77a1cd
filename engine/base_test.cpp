/*
 * Checks two basic helpers. Half fails on odd input, so the first test can read a failure's text
 * and see how Wrap puts a prefix before it. The second test compares NowNanos with a system_clock
 * reading taken just before it.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "engine/clock.h"
#include "engine/error.h"

namespace talvox {
namespace {

Result<int> Half(int v) {
  if (v % 2 != 0) return Fail("odd value");
  return v / 2;
}

TEST(ErrorTest, WrapJoinsPrefixAndInnerText) {
  auto r = Half(3);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "odd value");
  EXPECT_EQ(Wrap("halving", r.error()).Text(), "halving: odd value");
  // Wraps nest: each level adds its prefix and ": " in front of the inner text, with the outermost
  // prefix first.
  EXPECT_EQ(Wrap("outer", Wrap("inner", Error("x"))).Text(), "outer: inner: x");
  EXPECT_EQ(Half(4).value(), 2);
}

TEST(ClockTest, NowNanosFollowsTheSystemClock) {
  const int64_t before = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  const int64_t now = NowNanos();
  // Well after 2020-01-01 and not before the reading taken just above.
  EXPECT_GT(now, int64_t{1577836800} * 1000000000);
  EXPECT_GE(now, before);
}

}  // namespace
}  // namespace talvox
