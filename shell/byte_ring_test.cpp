/*
 * Checks that bytes leave in order across the wrap point, that overflow drops the oldest bytes,
 * and how Pop, Discard and Clear change the size.
 */
#include "shell/byte_ring.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace talvox::shell {
namespace {

std::vector<uint8_t> seq(uint8_t from, std::size_t n) {
  std::vector<uint8_t> v(n);
  std::iota(v.begin(), v.end(), from);
  return v;
}

TEST(ByteRing, CutsUnevenPiecesIntoFixedChunksInOrder) {
  // Pieces of the server's sizes in, fixed chunks out, across the wrap point.
  ByteRing ring(10);
  std::vector<uint8_t> all = seq(0, 40), got;
  std::size_t fed = 0;
  const std::size_t pieces[] = {3, 7, 1, 5, 2, 6, 4, 9, 3};
  // Occupancy peaks at exactly 10 after the 3 and 7 pieces, so no push drops anything. Popping 4
  // bytes whenever 4 are held empties the ring at the end.
  for (std::size_t p : pieces) {
    EXPECT_EQ(ring.PushOverwrite(std::span(all).subspan(fed, p)), 0u);
    fed += p;
    while (ring.Size() >= 4) {
      uint8_t chunk[4];
      ASSERT_EQ(ring.Pop(chunk), 4u);
      got.insert(got.end(), chunk, chunk + 4);
    }
  }
  EXPECT_EQ(fed, 40u);
  EXPECT_EQ(got, seq(0, 40));
  EXPECT_EQ(ring.Size(), 0u);
}

TEST(ByteRing, OverflowDropsOldestBytes) {
  ByteRing ring(6);
  ring.PushOverwrite(seq(0, 4));
  // 4 held plus 4 new makes 8 against a capacity of 6, so bytes 0 and 1 are dropped and 2 to 7
  // remain.
  EXPECT_EQ(ring.PushOverwrite(seq(4, 4)), 2u);
  std::vector<uint8_t> out(6);
  EXPECT_EQ(ring.Pop(out), 6u);
  EXPECT_EQ(out, seq(2, 6));

  // A piece larger than the whole ring keeps only its newest bytes.
  EXPECT_EQ(ring.PushOverwrite(seq(0, 9)), 3u);
  // The 9-byte piece is pushed into the emptied ring, so only its last 6 bytes, values 3 to 8, are
  // kept.
  EXPECT_EQ(ring.Pop(out), 6u);
  EXPECT_EQ(out, seq(3, 6));
}

TEST(ByteRing, PopDiscardAndClear) {
  ByteRing ring(8);
  std::vector<uint8_t> out(5);
  EXPECT_EQ(ring.Pop(out), 0u);
  ring.PushOverwrite(seq(10, 6));
  // Dropping 10 and 11 leaves four bytes, so Pop returns 4 even though out has room for 5.
  ring.Discard(2);
  EXPECT_EQ(ring.Pop(out), 4u);
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 4), seq(12, 4));
  ring.PushOverwrite(seq(0, 3));
  // Clear resets the count but keeps the buffer, so the capacity is still 8.
  ring.Clear();
  EXPECT_EQ(ring.Size(), 0u);
  EXPECT_EQ(ring.Capacity(), 8u);
}

}  // namespace
}  // namespace talvox::shell
