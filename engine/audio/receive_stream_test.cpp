#include "engine/audio/receive_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "engine/audio/level.h"
#include "engine/audio/opus_encoder.h"

namespace talvox::audio {
namespace {

constexpr int64_t kFrameNs = 20'000'000;

// `frames` 20 ms packets of a voiced, slowly changing tone, encoded with the
// given expected loss (so with FEC data from the second packet on when > 0).
std::vector<std::vector<uint8_t>> Packets(int frames, int expectedLoss, double amplitude = 0.3) {
  auto enc = NewOpusEncoder();
  EXPECT_TRUE(enc.has_value());
  (*enc)->SetExpectedLoss(expectedLoss);
  std::vector<std::vector<uint8_t>> out;
  std::vector<int16_t> pcm(kFrameSamples);
  double phase = 0;
  for (int f = 0; f < frames; ++f) {
    for (int i = 0; i < kFrameSamples; ++i) {
      const double t = (f * kFrameSamples + i) / double(kSampleRate);
      const double f0 = 140 + 30 * std::sin(2 * std::numbers::pi * 1.5 * t);
      phase += 2 * std::numbers::pi * f0 / kSampleRate;
      double v = 0;
      for (int h = 1; h <= 8; ++h) v += std::sin(h * phase) / h;
      pcm[i] = static_cast<int16_t>(amplitude * 0.5 * 32767 * v);
    }
    auto p = (*enc)->Encode(pcm);
    EXPECT_TRUE(p.has_value());
    out.push_back(*p);
  }
  return out;
}

std::shared_ptr<OpusDecoder> Decoder() { return std::shared_ptr<OpusDecoder>(std::move(*NewOpusDecoder())); }

struct Arrival {
  size_t index;         // which packet
  int64_t lateNs = 0;   // arrival after its nominal time
};

// Feeds packets in the given order with sequence numbers from `firstSeq`, the
// queue depth held at `queued`; returns the frames handed out.
size_t Feed(ReceiveStream& rs, const std::vector<std::vector<uint8_t>>& packets,
            const std::vector<Arrival>& order, uint16_t firstSeq = 100, size_t queued = 1) {
  std::vector<int16_t> out(kMaxReceiveFrames * kFrameSamples);
  size_t samples = 0;
  for (const Arrival& a : order) {
    const ReceiveStream::Packet h{.Sequence = static_cast<uint16_t>(firstSeq + a.index),
                                  .Timestamp = static_cast<uint32_t>(5000 + a.index * kFrameSamples),
                                  .ArrivalNs = 1'000'000'000 + static_cast<int64_t>(a.index) * kFrameNs + a.lateNs};
    samples += rs.Receive(h, packets[a.index], queued, out);
  }
  EXPECT_EQ(samples % kFrameSamples, 0u);
  return samples / kFrameSamples;
}

std::vector<Arrival> InOrderWithout(size_t n, std::vector<size_t> lost) {
  std::vector<Arrival> v;
  for (size_t i = 0; i < n; ++i) {
    if (std::find(lost.begin(), lost.end(), i) == lost.end()) v.push_back({i});
  }
  return v;
}

TEST(OpusFECTest, EncoderPutsFECDataIntoPacketsOnlyWhenLossIsExpected) {
  const auto without = Packets(20, 0);
  const auto with = Packets(20, 10);
  int withFEC = 0;
  for (const auto& p : without) EXPECT_FALSE(OpusDecoder::HasFEC(p));
  for (const auto& p : with) withFEC += OpusDecoder::HasFEC(p);
  EXPECT_GE(withFEC, 15);
  EXPECT_FALSE(OpusDecoder::HasFEC({}));
  EXPECT_FALSE(OpusDecoder::HasFEC(std::vector<uint8_t>{0xff}));  // does not parse
  auto enc = NewOpusEncoder();
  (*enc)->SetExpectedLoss(90);
  EXPECT_EQ((*enc)->ExpectedLoss(), kMaxExpectedLoss);
  (*enc)->SetExpectedLoss(-3);
  EXPECT_EQ((*enc)->ExpectedLoss(), 0);
}

TEST(ReceiveStreamTest, MissingFramesAreFilled) {
  const auto packets = Packets(30, 10);
  const size_t n = packets.size();
  struct Case {
    const char* name;
    std::vector<Arrival> order;
    ReceiveOptions opts;
    size_t wantFrames;
    ReceiveCounters want;  // TargetDepth and JitterMs are not compared
  } cases[] = {
      {"in order", InOrderWithout(n, {}), {}, n, {}},
      {"one lost: rebuilt from the next packet", InOrderWithout(n, {10}), {}, n,
       {.FECRecovered = 1, .Lost = 1}},
      {"three lost: two concealed, the last rebuilt", InOrderWithout(n, {10, 11, 12}), {}, n,
       {.Concealed = 2, .FECRecovered = 1, .Lost = 3}},
      {"FEC off: concealed", InOrderWithout(n, {10, 11}), {.FEC = false}, n,
       {.Concealed = 2, .Lost = 2}},
      {"concealment off: only the rebuilt frame", InOrderWithout(n, {10, 11}), {.Conceal = false}, n - 1,
       {.FECRecovered = 1, .Lost = 2}},
      {"a gap too long is left as it is", InOrderWithout(n, {5, 6, 7, 8, 9, 10, 11}), {}, n - 7,
       {.Lost = 7}},
      {"swapped pair: rebuilt, the late one dropped",
       {{0}, {1}, {2}, {4}, {3, 25'000'000}, {5}, {6}}, {}, 7,
       {.FECRecovered = 1, .LateDropped = 1, .Lost = 1}},
      {"duplicate dropped", {{0}, {1}, {1}, {2}}, {}, 3, {.LateDropped = 1}},
      {"everything off: today's plain decoding", {{0}, {1}, {3}, {2, 25'000'000}, {4}},
       {.Conceal = false, .FEC = false, .Adapt = false}, 5, {.Lost = 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReceiveStream rs(Decoder(), c.opts);
    EXPECT_EQ(Feed(rs, packets, c.order), c.wantFrames);
    ReceiveCounters got = rs.Counters();
    got.TargetDepth = 1;
    got.JitterMs = 0;
    EXPECT_EQ(got, c.want) << "concealed " << got.Concealed << " fec " << got.FECRecovered << " late "
                           << got.LateDropped << " lost " << got.Lost;
  }
}

TEST(ReceiveStreamTest, SequenceNumbersWrapAndControlMessagesAreNoLoss) {
  const auto packets = Packets(8, 10);
  ReceiveStream rs(Decoder());
  // 65533, 65534, 65535, 0, 1 ... across the wrap.
  EXPECT_EQ(Feed(rs, packets, InOrderWithout(8, {}), 65533), 8u);
  EXPECT_EQ(rs.Counters().Lost, 0u);

  // A control message takes sequence number 5 of the stream.
  ReceiveStream skipping(Decoder());
  std::vector<int16_t> out(kMaxReceiveFrames * kFrameSamples);
  size_t frames = 0;
  for (uint16_t seq : {0, 1, 2, 3, 4, 6, 7}) {
    if (seq == 6) skipping.Skip({.Sequence = 5});
    const size_t i = seq < 5 ? seq : seq - 1u;
    frames += skipping.Receive({.Sequence = seq, .Timestamp = uint32_t(seq * 960),
                                .ArrivalNs = seq * kFrameNs},
                               packets[i], 1, out) /
              kFrameSamples;
  }
  EXPECT_EQ(frames, 7u);
  EXPECT_EQ(skipping.Counters(), (ReceiveCounters{}));
}

TEST(ReceiveStreamTest, ConcealmentFadesOverALongGap) {
  const auto packets = Packets(12, 0);
  auto dec = Decoder();
  std::vector<int16_t> pcm(kMaxDecodedSamples);
  for (size_t i = 0; i < 10; ++i) ASSERT_TRUE(dec->DecodeInto(packets[i], pcm).has_value());
  std::vector<double> rms;
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(dec->ConcealInto(pcm).value(), size_t(kFrameSamples));
    double sum = 0;
    for (int16_t s : pcm) sum += double(s) * s;
    rms.push_back(std::sqrt(sum / kFrameSamples));
  }
  EXPECT_GT(rms.front(), 300);    // the first concealed frame continues the voice
  EXPECT_LT(rms.back(), rms.front() / 2);  // later ones fade
}

TEST(ReceiveStreamTest, PlayoutTargetFollowsJitter) {
  const auto packets = Packets(150, 0);
  std::vector<Arrival> clean, jittery;
  for (size_t i = 0; i < packets.size(); ++i) {
    clean.push_back({i, int64_t(i % 3) * 300'000});  // sub-millisecond pacing noise
    jittery.push_back({i, int64_t((i * 7919) % 61) * 1'000'000});  // 0..60 ms late
  }
  {
    SCOPED_TRACE("clean link: one frame, nothing added or dropped");
    ReceiveStream rs(Decoder());
    EXPECT_EQ(Feed(rs, packets, clean), packets.size());
    const ReceiveCounters c = rs.Counters();
    EXPECT_EQ(c.TargetDepth, 1u);
    EXPECT_EQ(c.Concealed + c.LateDropped, 0u);
    EXPECT_LT(c.JitterMs, 1.0);
  }
  {
    SCOPED_TRACE("jittery link: a deeper target; an empty queue is refilled to it");
    ReceiveStream rs(Decoder(), {.Conceal = true, .FEC = true, .Adapt = true});
    EXPECT_GT(Feed(rs, packets, jittery, 0, 0), packets.size());
    const ReceiveCounters c = rs.Counters();
    EXPECT_GE(c.TargetDepth, 2u);
    EXPECT_LE(c.TargetDepth, kMaxTargetDepth);
    EXPECT_GT(c.JitterMs, 5.0);
    EXPECT_GT(c.Concealed, 0u);
  }
}

TEST(ReceiveStreamTest, AQueueAboveTargetShrinksQuietFramesFirst) {
  struct Case {
    const char* name;
    double amplitude;
    size_t frames;
    bool wantDrops;
  } cases[] = {
      {"quiet frames go at once", 0.001, 10, true},
      {"loud frames wait for a second", 0.3, 10, false},
      {"loud frames go after a second", 0.3, 80, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto packets = Packets(int(c.frames), 0, c.amplitude);
    ReceiveStream rs(Decoder());
    const size_t got = Feed(rs, packets, InOrderWithout(c.frames, {}), 0, 5);  // 5 queued: over target
    EXPECT_EQ(rs.Counters().LateDropped > 0, c.wantDrops);
    EXPECT_EQ(got + rs.Counters().LateDropped, c.frames);
  }
}

}  // namespace
}  // namespace talvox::audio
