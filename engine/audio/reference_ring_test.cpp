/*
 * Tests ReferenceRing, a ring of 16-bit samples where each write carries a time stamp. Read(from,
 * out) copies samples starting at the absolute position from, and reports the end position, the
 * stamp of the newest write, and how many requested samples were already overwritten. A table of
 * cases covers start positions, short buffers, overwrites and reads past the end. A second test
 * checks that a trailing odd byte adds no sample. A threaded test runs one writer against one
 * reader and checks that the reader sees consecutive values once the lost ones are skipped.
 */
#include "engine/audio/reference_ring.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "engine/audio/level.h"

namespace talvox::audio {
namespace {

// Encodes the samples as two bytes each with StoreSample, so {1, 2, 3} becomes 6 bytes and Write
// sees three samples.
std::vector<uint8_t> Pcm(std::initializer_list<int16_t> samples) {
  std::vector<uint8_t> out(samples.size() * 2);
  size_t i = 0;
  for (int16_t s : samples) StoreSample(out, i++, s);
  return out;
}

TEST(ReferenceRingTest, ReadsWhatWasWrittenWithItsStamp) {
  struct Case {
    const char* name;
    size_t capacity;
    uint64_t from;
    size_t outSize;
    std::vector<int16_t> expect;
    uint64_t lost;
  };
  // Writes 1..6 in two pieces (stamps 100 and 200) into each ring.
  const Case cases[] = {
      {"everything", 8, 0, 8, {1, 2, 3, 4, 5, 6}, 0},
      {"from the middle", 8, 4, 8, {5, 6}, 0},
      {"a short buffer takes the oldest first", 8, 0, 2, {1, 2}, 0},
      {"overwritten samples are counted lost", 4, 0, 8, {3, 4, 5, 6}, 2},
      {"past the end", 8, 6, 8, {}, 0},
  };
  for (const Case& c : cases) {
    ReferenceRing ring(c.capacity);
    ring.Write(Pcm({1, 2, 3}), 100);
    ring.Write(Pcm({4, 5, 6}), 200);
    std::vector<int16_t> out(c.outSize);
    // With capacity 4, the six samples written leave only 3..6 in the ring, so a read from 0
    // reports lost 2 and copies 3, 4, 5, 6; the reader's position then advances 0 + 2 + 4 = 6,
    // which equals end.
    const auto r = ring.Read(c.from, out);
    EXPECT_EQ(r.end, 6u) << c.name;
    EXPECT_EQ(r.endTimeNs, 200) << c.name;
    EXPECT_EQ(r.lost, c.lost) << c.name;
    // Only the first r.copied entries were filled, so trimming lets the "past the end" case
    // compare equal to an empty vector.
    out.resize(r.copied);
    EXPECT_EQ(out, c.expect) << c.name;
  }
}

TEST(ReferenceRingTest, OddByteIsNoSample) {
  ReferenceRing ring(8);
  std::vector<uint8_t> pcm = Pcm({7, -7});
  pcm.push_back(0x55);
  ring.Write(pcm, 1);
  // Five bytes hold two whole samples; the extra 0x55 byte is not counted, so End is 2.
  EXPECT_EQ(ring.End(), 2u);
}

// The producer never waits; the consumer sees every sample in order, or
// counts the ones it was too slow for.
TEST(ReferenceRingTest, ConcurrentWriterAndReaderAgree) {
  ReferenceRing ring(1024);
  constexpr int kWrites = 2000;
  std::thread producer([&] {
    int16_t next = 0;
    std::vector<uint8_t> pcm(2 * 96);
    for (int w = 0; w < kWrites; ++w) {
      for (size_t i = 0; i < 96; ++i) StoreSample(pcm, i, next++);
      ring.Write(pcm, w + 1);
    }
  });
  uint64_t pos = 0;
  std::vector<int16_t> out(300);
  const uint64_t total = uint64_t{kWrites} * 96;
  while (pos < total) {
    const auto r = ring.Read(pos, out);
    // Skipping the lost samples first keeps pos equal to the value expected in out[0], since the
    // producer writes consecutive values starting at 0.
    pos += r.lost;
    for (size_t i = 0; i < r.copied; ++i) {
      // 2000 writes of 96 samples make 192000 values, more than int16_t holds, so the expected
      // value is cast to int16_t to wrap the same way the producer's counter does.
      ASSERT_EQ(out[i], static_cast<int16_t>(pos + i)) << "sample " << pos + i;
    }
    pos += r.copied;
    // Neither copied nor lost means the reader has caught up with the writer; yielding lets the
    // producer run.
    if (r.copied == 0 && r.lost == 0) std::this_thread::yield();
  }
  producer.join();
}

}  // namespace
}  // namespace talvox::audio
