#include "engine/audio/byte_ring.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <random>
#include <thread>
#include <vector>

namespace talvox::audio {
namespace {

// Bytes from, from + 1, … (mod 251, so positions are recognisable across the ring).
std::vector<uint8_t> Counting(size_t n, size_t from = 0) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((from + i) % 251);
  return v;
}

// One step against a plain queue that drops its oldest byte when full.
struct Op {
  enum Kind { kWrite, kRead, kDiscard, kClear } kind;
  size_t n;
};

struct Case {
  const char* name;
  size_t capacity;
  std::vector<Op> ops;
};

class ByteRingCases : public ::testing::TestWithParam<Case> {};

TEST_P(ByteRingCases, BehavesLikeAQueueThatDropsItsOldestBytes) {
  const Case& c = GetParam();
  ByteRing ring(c.capacity);
  std::deque<uint8_t> model;
  size_t next = 0;
  for (size_t step = 0; step < c.ops.size(); ++step) {
    const Op& op = c.ops[step];
    switch (op.kind) {
      case Op::kWrite: {
        const auto data = Counting(op.n, next);
        next += op.n;
        size_t wantDropped = 0;
        for (uint8_t b : data) {
          if (c.capacity == 0) {
            ++wantDropped;
            continue;
          }
          if (model.size() == c.capacity) {
            model.pop_front();
            ++wantDropped;
          }
          model.push_back(b);
        }
        EXPECT_EQ(ring.Write(data), wantDropped) << "step " << step;
        break;
      }
      case Op::kRead: {
        std::vector<uint8_t> out(op.n + 1, 0xee);
        const size_t take = ring.Read(std::span<uint8_t>(out).first(op.n));
        ASSERT_EQ(take, std::min(op.n, model.size())) << "step " << step;
        for (size_t i = 0; i < take; ++i) {
          ASSERT_EQ(out[i], model.front()) << "step " << step << " byte " << i;
          model.pop_front();
        }
        for (size_t i = take; i < out.size(); ++i) ASSERT_EQ(out[i], 0xee) << "the rest is left as it was";
        break;
      }
      case Op::kDiscard: {
        const size_t k = std::min(op.n, model.size());
        model.erase(model.begin(), model.begin() + static_cast<std::ptrdiff_t>(k));
        EXPECT_EQ(ring.Discard(op.n), k) << "step " << step;
        break;
      }
      case Op::kClear:
        model.clear();
        ring.Clear();
        break;
    }
    ASSERT_EQ(ring.Size(), model.size()) << "step " << step;
  }
}

constexpr size_t kPlayout = 15360;  // 160 ms of 48 kHz mono 16-bit audio

std::vector<Op> UnevenRounds() {
  // Uneven sizes walk both positions around the storage several times.
  std::vector<Op> ops;
  for (size_t round = 0; round < 40; ++round) {
    ops.push_back({Op::kWrite, 1000 + round * 37});
    ops.push_back({Op::kRead, 900 + round * 41});
  }
  return ops;
}

std::vector<Op> ServerPiecesIntoFrames() {
  // Pieces of a sound server's sizes in, fixed chunks out.
  std::vector<Op> ops;
  for (size_t p : {3, 7, 1, 5, 2, 6, 4, 9, 3}) {
    ops.push_back({Op::kWrite, p});
    ops.push_back({Op::kRead, 4});
    ops.push_back({Op::kRead, 4});
  }
  return ops;
}

std::vector<Op> Random(unsigned seed, size_t capacity) {
  std::mt19937 rng(seed);
  std::vector<Op> ops;
  for (int i = 0; i < 400; ++i) {
    const size_t n = rng() % (capacity + capacity / 3 + 2);
    switch (rng() % 7) {
      case 0: ops.push_back({Op::kDiscard, n / 2}); break;
      case 1:
      case 2:
      case 3: ops.push_back({Op::kWrite, n}); break;
      default: ops.push_back({Op::kRead, n});
    }
  }
  ops.push_back({Op::kClear, 0});
  ops.push_back({Op::kWrite, 5});
  ops.push_back({Op::kRead, capacity});
  return ops;
}

INSTANTIATE_TEST_SUITE_P(
    ByteRing, ByteRingCases,
    ::testing::Values(
        Case{"EmptyReadsGiveNothing", 8, {{Op::kRead, 5}, {Op::kRead, 0}, {Op::kDiscard, 3}, {Op::kClear, 0}}},
        Case{"InOrderAcrossTheWrap", kPlayout, UnevenRounds()},
        Case{"UnevenPiecesIntoFixedChunks", 10, ServerPiecesIntoFrames()},
        Case{"OverflowDropsTheOldest", 6, {{Op::kWrite, 4}, {Op::kWrite, 4}, {Op::kRead, 6}}},
        Case{"AWriteLargerThanTheRingKeepsItsNewest", 6, {{Op::kWrite, 2}, {Op::kWrite, 9}, {Op::kRead, 7}}},
        Case{"OneWriteOfThreeRings", kPlayout, {{Op::kWrite, 3 * kPlayout + 7}, {Op::kRead, 20000}}},
        Case{"TwoWritesPastTheEnd", kPlayout, {{Op::kWrite, 10000}, {Op::kWrite, 6000}, {Op::kRead, 20000}}},
        Case{"FramesPastTheEnd", kPlayout,
             {{Op::kWrite, 1920}, {Op::kWrite, 1920}, {Op::kWrite, 1920}, {Op::kWrite, 1920}, {Op::kWrite, 1920},
              {Op::kWrite, 1920}, {Op::kWrite, 1920}, {Op::kWrite, 1920}, {Op::kWrite, 1920}, {Op::kWrite, 640},
              {Op::kRead, 20000}}},
        Case{"DiscardAndClear", 8,
             {{Op::kWrite, 6}, {Op::kDiscard, 2}, {Op::kRead, 5}, {Op::kWrite, 3}, {Op::kClear, 0},
              {Op::kDiscard, 4}, {Op::kWrite, 8}, {Op::kDiscard, 100}}},
        Case{"NoCapacityDropsEverything", 0, {{Op::kWrite, 3}, {Op::kRead, 3}}},
        Case{"RandomSmall", 7, Random(3, 7)},
        Case{"RandomPlayout", kPlayout, Random(11, kPlayout)}),
    [](const ::testing::TestParamInfo<Case>& p) { return std::string(p.param.name); });

// One writer and one reader on their own threads, and a third thread
// discarding: the records read arrive whole and in order (older ones may be
// dropped). Under ThreadSanitizer this also shows the copies never race.
TEST(ByteRing, ConcurrentWriterReaderAndDiscarder) {
  // Records of 8 bytes: a sequence number and its complement, so a record
  // torn by an overwrite during a copy shows. Writes, drops (the capacity is
  // a whole number of records) and discards all move by whole records.
  constexpr size_t kCapacity = 8 * 960;
  constexpr uint32_t kRecords = 500'000;
  ByteRing ring(kCapacity);
  // The writer's last record is written once the discarder has stopped, so
  // the reader always finds it, however the threads were scheduled.
  std::atomic<bool> writerDone{false}, stopDiscarding{false}, discarderDone{false};
  std::thread writer([&] {
    std::mt19937 rng(5);
    std::vector<uint8_t> chunk;
    uint32_t seq = 0;
    const auto put = [&](size_t records) {
      chunk.resize(records * 8);
      for (size_t i = 0; i < records; ++i, ++seq) {
        const uint32_t inv = ~seq;
        for (size_t b = 0; b < 4; ++b) {
          chunk[i * 8 + b] = static_cast<uint8_t>(seq >> (8 * b));
          chunk[i * 8 + 4 + b] = static_cast<uint8_t>(inv >> (8 * b));
        }
      }
      (void)ring.Write(chunk);
    };
    while (seq < kRecords) put(1 + rng() % 300);
    stopDiscarding.store(true);
    while (!discarderDone.load()) std::this_thread::yield();
    put(1);
    writerDone.store(true);
  });
  std::thread discarder([&] {
    for (int i = 0; i < 2000 && !stopDiscarding.load(); ++i) {
      (void)ring.Discard(8);
      std::this_thread::yield();
    }
    discarderDone.store(true);
  });

  std::vector<uint8_t> out(8 * 200);
  int64_t last = -1;
  uint64_t records = 0;
  for (;;) {
    const bool done = writerDone.load();
    const size_t n = ring.Read(out);
    ASSERT_EQ(n % 8, 0u) << "reads stay on record boundaries";
    for (size_t at = 0; at < n; at += 8) {
      uint32_t seq = 0, inv = 0;
      for (size_t b = 0; b < 4; ++b) {
        seq |= static_cast<uint32_t>(out[at + b]) << (8 * b);
        inv |= static_cast<uint32_t>(out[at + 4 + b]) << (8 * b);
      }
      ASSERT_EQ(inv, ~seq) << "a record arrives whole";
      ASSERT_GT(static_cast<int64_t>(seq), last) << "records arrive in order";
      last = seq;
      ++records;
    }
    if (done && n == 0) break;
  }
  writer.join();
  discarder.join();
  EXPECT_GT(records, 0u);
  EXPECT_EQ(ring.Size(), 0u);
}

}  // namespace
}  // namespace talvox::audio
