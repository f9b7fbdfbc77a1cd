/*
 * Checks AddressKey against a table of IPv4, mapped, bracketed, zoned, loopback and non-address
 * inputs. It then drives a limiter with a total of 4 and 2 per address through admission, both
 * refusals and release.
 */
#include "server/connection_limiter.h"

#include <gtest/gtest.h>

namespace talvox::server {
namespace {

TEST(AddressKey, GroupsIpv6ByItsSlash64) {
  struct Case {
    const char* address;
    const char* key;
  };
  const Case cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"2001:db8:1:2:aaaa::1", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64"},
      {"[2001:db8:1:3::9]", "2001:db8:1:3::/64"},
      {"fe80::1%lo", "fe80:0:0:0::/64"},
      {"::1", "0:0:0:0::/64"},
      {"not an address", "not an address"},
  };
  for (const auto& c : cases) EXPECT_EQ(AddressKey(c.address), c.key) << c.address;
}

TEST(ConnectionLimiter, CapsTheTotalAndEachAddress) {
  ConnectionLimiter limiter(/*maxTotal=*/4, /*maxPerAddress=*/2);
  using V = ConnectionLimiter::Verdict;
  EXPECT_EQ(limiter.Admit("a"), V::Admitted);
  EXPECT_EQ(limiter.Admit("a"), V::Admitted);
  // The third connection from "a" passes the per-address limit of 2 while the total is still only
  // 2.
  EXPECT_EQ(limiter.Admit("a"), V::AddressFull);
  EXPECT_EQ(limiter.Admit("b"), V::Admitted);
  EXPECT_EQ(limiter.Admit("c"), V::Admitted);
  // "a", "a", "b" and "c" fill the total of 4, so a new key is refused as ServerFull.
  EXPECT_EQ(limiter.Admit("d"), V::ServerFull);
  EXPECT_EQ(limiter.Total(), 4u);

  limiter.Release("a");
  EXPECT_EQ(limiter.From("a"), 1u);
  EXPECT_EQ(limiter.Admit("a"), V::Admitted);
  limiter.Release("c");
  limiter.Release("c");  // one release too many is ignored
  limiter.Release("unknown");
  // The total goes from 4, to 3 on releasing "a", back to 4 on readmitting it, then to 3 on
  // releasing "c". The repeated and unknown releases leave it at 3.
  EXPECT_EQ(limiter.Total(), 3u);
  EXPECT_EQ(limiter.Admit("d"), V::Admitted);
}

}  // namespace
}  // namespace talvox::server
