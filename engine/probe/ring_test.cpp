/*
 * Checks Ring on its own: capacity rounding, refusing and counting rows when the ring is full,
 * FIFO order across the wrap of the slot index, and moving string-holding rows through slots
 * without losing their contents.
 */
#include "engine/probe/ring.h"

#include <gtest/gtest.h>

#include "engine/probe/records.h"

namespace talvox::probe {
namespace {

TEST(RingTest, CapacityRoundsUpToPowerOfTwo) {
  struct Case {
    uint64_t requested, capacity;
  } cases[] = {{0, 1}, {1, 1}, {2, 2}, {3, 4}, {5, 8}, {4095, 4096}, {4096, 4096}, {4097, 8192}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requested);
    EXPECT_EQ(newRing<int>(c.requested)->capacity(), c.capacity);
  }
}

TEST(RingTest, FullRingRefusesAndCountsUntilAPop) {
  auto ring = newRing<SendRow>(kRingRows);
  for (uint64_t i = 0; i < kRingRows; ++i) ASSERT_TRUE(ring->push(SendRow{.Seq = i}));
  EXPECT_EQ(ring->dropped(), 0u);

  // All 4096 slots are occupied, so the new row is refused and lost.
  EXPECT_FALSE(ring->push(SendRow{.Seq = 9999}));
  EXPECT_EQ(ring->dropped(), 1u);

  SendRow out;
  ASSERT_TRUE(ring->pop(out));
  EXPECT_EQ(out.Seq, 0u);  // the older rows were kept
  // The pop freed one slot; counter 4096 maps to slot 0 again.
  EXPECT_TRUE(ring->push(SendRow{.Seq = 5000}));
  EXPECT_EQ(ring->dropped(), 1u);

  // FIFO order across the wrap-around.
  for (uint64_t i = 1; i < kRingRows; ++i) {
    ASSERT_TRUE(ring->pop(out));
    ASSERT_EQ(out.Seq, i);
  }
  ASSERT_TRUE(ring->pop(out));
  EXPECT_EQ(out.Seq, 5000u);
  EXPECT_FALSE(ring->pop(out));
}

TEST(RingTest, EchoRowsKeepTheirPeerIds) {
  auto ring = newRing<EchoRow>(4);
  // A 100-character id needs heap storage, so moving it through a slot is exercised.
  const std::string longID(100, 'x');  // beyond any small-string buffer
  // Six pushes into four slots make the counters wrap around.
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(ring->push(EchoRow{.Seq = 1, .PeerID = "p1"}));
    ASSERT_TRUE(ring->push(EchoRow{.Seq = 2, .PeerID = longID}));
    EchoRow a, b;
    ASSERT_TRUE(ring->pop(a));
    ASSERT_TRUE(ring->pop(b));
    EXPECT_EQ(a.PeerID, "p1");
    EXPECT_EQ(b.PeerID, longID);
  }
}

}  // namespace
}  // namespace talvox::probe
