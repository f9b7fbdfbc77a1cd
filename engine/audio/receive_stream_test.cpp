#include "engine/audio/receive_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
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

double Rms(std::span<const int16_t> pcm) {
  double sum = 0;
  for (int16_t v : pcm) sum += double(v) * v;
  return pcm.empty() ? 0 : std::sqrt(sum / double(pcm.size())) / 32768.0;
}

std::shared_ptr<OpusDecoder> Decoder() { return std::shared_ptr<OpusDecoder>(std::move(*NewOpusDecoder())); }

struct Arrival {
  size_t index;        // which packet
  int64_t lateNs = 0;  // arrival after its nominal time (index * 20 ms)
};

struct Played {
  // Until every packet arrived and the window ran empty (before the end of
  // the stream is bridged):
  size_t frames = 0;  // frames handed out
  size_t silent = 0;  // pulls with nothing to play
  double maxRMS = 0;  // loudest frame
  ReceiveCounters drained;
  bool isDrained = false;
  std::vector<double> rms;       // per pull, to the end
  WaitHistogram waitsAtMark{};  // the waits at pull markPull
};

// Plays a link: packet i nominally arrives at i * 20 ms (plus its lateness);
// the playback pulls every 20 ms from `phaseNs` on, for `pulls` pulls
// (default: the packets plus 10). Arrivals at the time of a pull come first.
Played Play(ReceiveStream& rs, const std::vector<std::vector<uint8_t>>& packets, const std::vector<Arrival>& order,
            int64_t phaseNs = 10'000'000, size_t pulls = 0, uint16_t firstSeq = 100, size_t markPull = SIZE_MAX) {
  constexpr int64_t kBase = 1'000'000'000;
  std::vector<std::pair<int64_t, size_t>> arrivals;  // time, position in order
  for (size_t k = 0; k < order.size(); ++k) {
    arrivals.push_back({kBase + static_cast<int64_t>(order[k].index) * kFrameNs + order[k].lateNs, k});
  }
  std::stable_sort(arrivals.begin(), arrivals.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  if (pulls == 0) pulls = packets.size() + 10;
  Played out;
  std::vector<int16_t> pcm(kFrameSamples);
  size_t next = 0;
  for (size_t p = 0; p < pulls; ++p) {
    const int64_t t = kBase + phaseNs + static_cast<int64_t>(p) * kFrameNs;
    for (; next < arrivals.size() && arrivals[next].first <= t; ++next) {
      const Arrival& a = order[arrivals[next].second];
      rs.Push({.Sequence = static_cast<uint16_t>(firstSeq + a.index),
               .Timestamp = static_cast<uint32_t>(5000 + a.index * kFrameSamples),
               .ArrivalNs = arrivals[next].first},
              packets[a.index]);
    }
    const size_t n = rs.Pull(pcm, t);
    if (p == markPull) out.waitsAtMark = rs.Waits();
    const double r = n > 0 ? Rms(std::span<const int16_t>(pcm).first(n)) : 0;
    out.rms.push_back(r);
    if (out.isDrained) continue;
    if (n > 0) {
      EXPECT_EQ(n, size_t(kFrameSamples));
      ++out.frames;
    } else {
      ++out.silent;
    }
    out.maxRMS = std::max(out.maxRMS, r);
    if (next == arrivals.size() && rs.BufferedFrames() == 0) {
      out.drained = rs.Counters();
      out.isDrained = true;
    }
  }
  return out;
}

std::vector<Arrival> InOrderWithout(size_t n, std::vector<size_t> lost) {
  std::vector<Arrival> v;
  for (size_t i = 0; i < n; ++i) {
    if (std::find(lost.begin(), lost.end(), i) == lost.end()) v.push_back({i});
  }
  return v;
}

// A strongly periodic voice under a syllable envelope whose pitch sweeps
// ever wider and faster (its phase grows with the square of the time): after
// a lost packet the decoder's prediction runs away on it. FEC data from 2 s on.
std::vector<std::vector<uint8_t>> SpeechPackets(int frames) {
  auto enc = NewOpusEncoder();
  EXPECT_TRUE(enc.has_value());
  std::vector<std::vector<uint8_t>> out;
  std::vector<int16_t> pcm(kFrameSamples);
  uint64_t n = 0;
  for (int f = 0; f < frames; ++f) {
    if (f == 100) (*enc)->SetExpectedLoss(5);
    for (auto& v : pcm) {
      const double t = double(n++) / 48000.0;
      const double env = 0.5 * (1.0 - std::cos(2 * std::numbers::pi * 3.0 * t));
      const double glide = 150 * (1.0 + 0.15 * std::sin(2 * std::numbers::pi * 0.7 * t));
      double x = 0;
      for (int k = 1; k <= 5; ++k) x += std::sin(2 * std::numbers::pi * k * glide * t + k) / k;
      v = static_cast<int16_t>(std::lround(9000 * env * x / 2.3));
    }
    auto p = (*enc)->Encode(pcm);
    EXPECT_TRUE(p.has_value());
    out.push_back(*p);
  }
  return out;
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

TEST(ReceiveStreamTest, ArrivalPatterns) {
  const auto packets = Packets(30, 10);
  const size_t n = packets.size();
  auto with = [](std::vector<Arrival> v, std::vector<Arrival> changes) {
    for (const Arrival& c : changes) {
      for (Arrival& a : v) {
        if (a.index == c.index) a.lateNs = c.lateNs;
      }
    }
    return v;
  };
  const auto inOrder = InOrderWithout(n, {});
  auto duplicated = inOrder;
  duplicated.insert(duplicated.begin() + 3, Arrival{2, 1'000'000});
  struct Case {
    const char* name;
    std::vector<Arrival> order;
    ReceiveOptions opts;
    ReceiveCounters want;  // TargetDepth, TargetMs and JitterMs are not compared
  } cases[] = {
      {"in order", inOrder, {}, {}},
      // The frame's turn comes before the next packet: the wait is bridged,
      // then the frame is rebuilt from the next packet.
      {"one lost: rebuilt from the next packet", InOrderWithout(n, {10}), {},
       {.FECRecovered = 1, .Lost = 1, .Stretched = 1}},
      // The concealment of the wait stands for the frames then given up.
      {"three lost: the wait stands for two, the last rebuilt", InOrderWithout(n, {10, 11, 12}), {},
       {.FECRecovered = 1, .Lost = 3, .Stretched = 3}},
      {"FEC off: the wait stands for them", InOrderWithout(n, {10, 11}), {.FEC = false}, {.Lost = 2, .Stretched = 2}},
      {"FEC off, no adaptation: concealed after the wait", InOrderWithout(n, {10, 11}), {.FEC = false, .Adapt = false},
       {.Concealed = 2, .Lost = 2, .Stretched = 2}},
      {"concealment off: rebuilt, the rest silent", InOrderWithout(n, {10, 11}), {.Conceal = false},
       {.FECRecovered = 1, .Lost = 2}},
      {"late within the wait: played, not concealed", with(inOrder, {{10, 25'000'000}}), {}, {.Stretched = 1}},
      {"reordered pair: played in order", with(inOrder, {{10, 25'000'000}, {11, -5'000'000}}), {}, {.Stretched = 1}},
      {"late beyond the wait: rebuilt, then dropped", with(inOrder, {{10, 100'000'000}}), {},
       {.FECRecovered = 1, .LateDropped = 1, .Lost = 1, .Stretched = 1}},
      {"duplicate dropped", duplicated, {}, {.LateDropped = 1}},
      {"a burst of seven lost: concealment fades, then the playout jumps to the next packet",
       InOrderWithout(n, {5, 6, 7, 8, 9, 10, 11}), {}, {.Lost = 7, .Stretched = 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReceiveStream rs(Decoder(), c.opts);
    const Played p = Play(rs, packets, c.order);
    ReceiveCounters got = p.drained;
    got.TargetDepth = 1;
    got.TargetMs = 0;
    got.JitterMs = 0;
    EXPECT_EQ(got, c.want) << "concealed " << got.Concealed << " fec " << got.FECRecovered << " late "
                           << got.LateDropped << " lost " << got.Lost << " stretched " << got.Stretched;
    EXPECT_GE(p.frames + got.Lost, n);
    EXPECT_LT(p.maxRMS, 0.3);
  }
}

TEST(ReceiveStreamTest, LatenessSeenLatelyMakesAMissingPacketWorthWaitingFor) {
  const auto packets = Packets(40, 10);
  // Packet 5 comes two frames late (after 6 and 7); later 20 comes 25 ms late.
  auto order = InOrderWithout(packets.size(), {});
  order[5].lateNs = 45'000'000;
  order[20].lateNs = 25'000'000;
  // The first is given up (nothing told it may come), and dropped when it
  // does; it raised the target, so the second is waited for and played.
  ReceiveStream rs(Decoder());
  const Played p = Play(rs, packets, order);
  const ReceiveCounters c = p.drained;
  EXPECT_EQ(c.Lost, 1u);
  EXPECT_EQ(c.LateDropped, 1u);
  EXPECT_EQ(p.frames, packets.size() + c.Stretched);  // a frame for every turn
}

TEST(ReceiveStreamTest, SequenceNumbersWrapAndControlMessagesAreNoLoss) {
  const auto packets = Packets(8, 10);
  ReceiveStream rs(Decoder());
  // 65533, 65534, 65535, 0, 1 ... across the wrap.
  const Played p = Play(rs, packets, InOrderWithout(8, {}), 10'000'000, 0, 65533);
  EXPECT_EQ(p.frames, 8u);
  EXPECT_EQ(p.drained, (ReceiveCounters{}));

  // A control message takes sequence number 5 of the stream.
  ReceiveStream skipping(Decoder());
  std::vector<int16_t> out(kFrameSamples);
  size_t frames = 0;
  for (uint16_t seq : {0, 1, 2, 3, 4, 6, 7}) {
    if (seq == 6) skipping.Skip({.Sequence = 5});
    const size_t i = seq < 5 ? seq : seq - 1u;
    EXPECT_TRUE(skipping.Push({.Sequence = seq, .Timestamp = uint32_t(seq * 960), .ArrivalNs = seq * kFrameNs},
                              packets[i]));
    frames += skipping.Pull(out, seq * kFrameNs + 1) / kFrameSamples;
  }
  EXPECT_EQ(frames, 7u);
  EXPECT_EQ(skipping.Counters(), (ReceiveCounters{}));
  // Undecodable packets are refused.
  EXPECT_FALSE(skipping.Push({.Sequence = 8}, std::vector<uint8_t>{0xff, 0xff, 0xff}));
  EXPECT_FALSE(skipping.Push({.Sequence = 8}, std::vector<uint8_t>{}));
  EXPECT_EQ(skipping.BufferedFrames(), 0u);
}

TEST(ReceiveStreamTest, TheLevelAfterALossDoesNotRunAway) {
  // A strongly periodic voice: after a lost packet the decoder's prediction
  // alone grows it several times louder than it was.
  const auto packets = SpeechPackets(500);
  auto order = InOrderWithout(packets.size(), {});
  std::erase_if(order, [](const Arrival& a) { return (a.index * 7919) % 20 == 3; });
  for (ReceiveOptions o : {ReceiveOptions{}, ReceiveOptions{.FEC = false}}) {
    ReceiveStream rs(Decoder(), o);
    const Played p = Play(rs, packets, order);
    EXPECT_LT(p.maxRMS, 0.2) << "FEC " << o.FEC;  // the voice's own peaks are about 0.11
  }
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

TEST(ReceiveStreamTest, PlayoutDelayFollowsTheLink) {
  const auto packets = Packets(400, 0);
  std::vector<Arrival> clean, jittery, stall;
  for (size_t i = 0; i < packets.size(); ++i) {
    clean.push_back({i, int64_t(i % 3) * 300'000});  // sub-millisecond pacing noise
    jittery.push_back({i, 10'000'000 + int64_t((i * 7919) % 61) * 1'000'000});  // 10..70 ms late, reordered
    // A 300 ms stall at 2 s, then everything at once.
    stall.push_back({i, i >= 100 && i < 115 ? int64_t(115 - i) * kFrameNs : 0});
  }
  auto waitAt = [](const WaitHistogram& h, double q) {
    uint64_t total = 0, seen = 0;
    for (uint64_t v : h) total += v;
    for (size_t b = 0; b < h.size(); ++b) {
      seen += h[b];
      if (double(seen) >= q * double(total)) return int64_t(b + 1) * kWaitBinNs;
    }
    return int64_t(h.size()) * kWaitBinNs;
  };
  {
    SCOPED_TRACE("clean link: nothing stretched or dropped, the delay stays under a frame");
    ReceiveStream rs(Decoder());
    const Played p = Play(rs, packets, clean);
    const ReceiveCounters c = p.drained;
    EXPECT_EQ(c.TargetDepth, 1u);
    EXPECT_EQ(c.Concealed + c.Stretched + c.LateDropped + c.Lost, 0u);
    EXPECT_LT(c.JitterMs, 1.0);
    EXPECT_LE(waitAt(rs.Waits(), 1.0), 20'000'000);
    EXPECT_EQ(p.frames, packets.size());
  }
  {
    SCOPED_TRACE("jittery link: the delay grows to cover it, then nothing runs dry");
    ReceiveStream rs(Decoder());
    const Played p = Play(rs, packets, jittery);
    const ReceiveCounters c = rs.Counters();
    EXPECT_GE(c.TargetDepth, 2u);
    EXPECT_GT(c.JitterMs, 5.0);
    EXPECT_LE(waitAt(rs.Waits(), 0.95), 80'000'000);
    // No pull without a frame after the first second.
    for (size_t i = 50; i < packets.size(); ++i) EXPECT_GT(p.rms[i], 0.0) << i;
  }
  {
    SCOPED_TRACE("a stall: the burst after it is cut, the delay returns");
    ReceiveStream rs(Decoder());
    const Played p = Play(rs, packets, stall, 10'000'000, 0, 100, 250);  // from 3 s after the stall on
    EXPECT_GT(p.drained.LateDropped, 5u);
    WaitHistogram late = rs.Waits();
    for (size_t b = 0; b < late.size(); ++b) late[b] -= p.waitsAtMark[b];
    EXPECT_LE(waitAt(late, 1.0), 20'000'000);
  }
}

// A playback that plays in pieces of `piece` samples every piece's time, as
// a device asking for 2.5 ms at a time does through the mixer: it keeps what
// a pull gave beyond the piece and pulls again while it lacks audio. Packet
// i nominally arrives at i * 20 ms (plus its lateness); the pieces start at
// `phaseNs`. Waits() is taken when packet `markPacket` is nominally due.
struct PieceRun {
  WaitHistogram atMark{};
  size_t silentPieces = 0;  // pieces not filled, after the first audio
  ReceiveCounters drained;  // once the last packet was taken (before the end is bridged)
};

PieceRun PlayInPieces(ReceiveStream& rs, const std::vector<std::vector<uint8_t>>& packets,
                      const std::vector<Arrival>& order, size_t piece, int64_t phaseNs, size_t markPacket) {
  constexpr int64_t kBase = 1'000'000'000;
  const int64_t stepNs = static_cast<int64_t>(piece) * 1'000'000'000 / kSampleRate;
  std::vector<std::pair<int64_t, size_t>> arrivals;
  for (size_t k = 0; k < order.size(); ++k) {
    arrivals.push_back({kBase + static_cast<int64_t>(order[k].index) * kFrameNs + order[k].lateNs, k});
  }
  std::stable_sort(arrivals.begin(), arrivals.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  PieceRun out;
  std::vector<int16_t> pcm(kFrameSamples);
  size_t held = 0, next = 0;
  bool marked = false, started = false, drained = false;
  const int64_t end = arrivals.back().first + 10 * kFrameNs;
  for (int64_t t = kBase + phaseNs; t < end; t += stepNs) {
    for (; next < arrivals.size() && arrivals[next].first <= t; ++next) {
      const Arrival& a = order[arrivals[next].second];
      rs.Push({.Sequence = static_cast<uint16_t>(100 + a.index),
               .Timestamp = static_cast<uint32_t>(5000 + a.index * kFrameSamples),
               .ArrivalNs = arrivals[next].first},
              packets[a.index]);
    }
    if (!marked && t >= kBase + static_cast<int64_t>(markPacket) * kFrameNs) {
      out.atMark = rs.Waits();
      marked = true;
    }
    while (held < piece) {
      const size_t n = rs.Pull(pcm, t, held, piece - held);
      if (n == 0) break;
      EXPECT_EQ(n % kConcealStepSamples, 0u) << n;
      held += n;
      started = true;
    }
    if (started && held < piece && next < arrivals.size()) ++out.silentPieces;
    held -= std::min(held, piece);
    if (next == arrivals.size() && rs.BufferedFrames() == 0 && !drained) {
      out.drained = rs.Counters();
      drained = true;
    }
  }
  return out;
}

TEST(ReceiveStreamTest, PlayedInPiecesThePlayoutFollowsTheArrivalsInSteps) {
  // One packet 12 ms late at 1 s. Played in 2.5 ms pieces the wait for it
  // costs about 12.5 ms (less than a frame of concealment), and quiet frames
  // then give the extra delay back a step at a time; loud ones are not cut.
  // Played in whole frames the same packet costs a whole frame, for good.
  struct Case {
    const char* name;
    size_t piece;
    int64_t lateNs;
    double amplitude;
    uint64_t stretched;
    bool shortened;
    int64_t minWaitNs, maxWaitNs;  // of the packets played from 3 s on
  } cases[] = {
      {"clean link: played within a step of arriving", 120, 0, 0.3, 0, false, 0, 5'000'000},
      {"late packet, quiet: the delay comes back", 120, 12'000'000, 0.001, 0, true, 0, 5'000'000},
      {"late packet, loud: the delay stays, a step over", 120, 12'000'000, 0.3, 0, false, 10'000'000, 15'000'000},
      {"late packet, whole frames: a frame more", 960, 12'000'000, 0.001, 1, false, 20'000'000, 25'000'000},
  };
  const auto loud = Packets(200, 0, 0.3);
  const auto quiet = Packets(200, 0, 0.001);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Arrival> order;
    for (size_t i = 0; i < 200; ++i) order.push_back({i, i == 50 ? c.lateNs : 0});
    ReceiveStream rs(Decoder());
    const PieceRun run = PlayInPieces(rs, c.amplitude > 0.01 ? loud : quiet, order, c.piece, 1'000'000, 150);
    const ReceiveCounters k = run.drained;
    EXPECT_EQ(k.Stretched, c.stretched);
    EXPECT_EQ(k.Concealed + k.Lost + k.LateDropped, 0u);
    EXPECT_EQ(k.Shortened > 0, c.shortened) << k.Shortened;
    EXPECT_EQ(run.silentPieces, 0u);
    WaitHistogram late = rs.Waits();
    int64_t lo = INT64_MAX, hi = 0;
    for (size_t b = 0; b < late.size(); ++b) {
      if (late[b] - run.atMark[b] == 0) continue;
      lo = std::min(lo, int64_t(b) * kWaitBinNs);
      hi = std::max(hi, int64_t(b + 1) * kWaitBinNs);
    }
    EXPECT_GE(lo, c.minWaitNs);
    EXPECT_LE(hi, c.maxWaitNs);
  }
}

TEST(ReceiveStreamTest, PlayedInPiecesSpeechAfterAPauseKeepsItsLevel) {
  // One second of voice, five of near silence, voice again; played in 10 ms
  // pieces while the talker's clock runs 2.5 % slow, so the stream waits a
  // step for a packet every few frames. Nothing is lost: the voice after
  // the pause comes out as loud as before it. (Waits that armed the loss
  // guard held it near the level faded over the pause, half the voice.)
  std::vector<std::vector<uint8_t>> packets = Packets(50, 0, 0.3);
  for (auto& p : Packets(250, 0, 0.001)) packets.push_back(std::move(p));
  for (auto& p : Packets(50, 0, 0.3)) packets.push_back(std::move(p));
  constexpr size_t kPiece = 480;
  constexpr int64_t kBase = 1'000'000'000;
  ReceiveStream rs(Decoder());
  std::vector<int16_t> played, pcm(kFrameSamples);
  size_t next = 0, held = 0;
  auto arrival = [&](size_t i) {
    return kBase + static_cast<int64_t>(i) * (kFrameNs + 500'000);
  };
  const int64_t end = arrival(packets.size() - 1) + 10 * kFrameNs;
  for (int64_t t = kBase + 1'000'000; t < end; t += kPiece * 1'000'000'000 / kSampleRate) {
    for (; next < packets.size() && arrival(next) <= t; ++next) {
      rs.Push({.Sequence = static_cast<uint16_t>(100 + next),
               .Timestamp = static_cast<uint32_t>(5000 + next * kFrameSamples),
               .ArrivalNs = arrival(next)},
              packets[next]);
    }
    while (held < kPiece) {
      const size_t n = rs.Pull(pcm, t, held, kPiece - held);
      if (n == 0) break;
      played.insert(played.end(), pcm.begin(), pcm.begin() + static_cast<std::ptrdiff_t>(n));
      held += n;
    }
    held -= std::min(held, kPiece);
  }
  ASSERT_GT(rs.Counters().Stretched + rs.Counters().Shortened, 0u) << "the case needs waits";
  EXPECT_EQ(rs.Counters().Lost, 0u);
  // The voice's level before the pause, and over the first 100 ms after it.
  const size_t onset = [&] {
    for (size_t i = 150 * kFrameSamples; i < played.size(); ++i) {
      if (std::abs(played[i]) > 3000) return i;
    }
    return played.size();
  }();
  ASSERT_LT(onset + 5 * kFrameSamples, played.size());
  const double before = Rms(std::span<const int16_t>(played).subspan(20 * kFrameSamples, 20 * kFrameSamples));
  const double after = Rms(std::span<const int16_t>(played).subspan(onset, 5 * kFrameSamples));
  EXPECT_GT(after, 0.7 * before) << "before " << before << ", after " << after;
}

TEST(ReceiveStreamTest, ADelayAboveTargetShrinksQuietFramesFirst) {
  struct Case {
    const char* name;
    double amplitude;
    size_t frames;
    bool wantDrops;
  } cases[] = {
      {"quiet frames go soon", 0.001, 150, true},
      {"loud frames wait a while", 0.3, 50, false},
      {"loud frames go after a while", 0.3, 200, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto packets = Packets(int(c.frames), 0, c.amplitude);
    // Every packet arrives one and a half frames before its turn.
    ReceiveStream rs(Decoder());
    const Played p = Play(rs, packets, InOrderWithout(c.frames, {}), 30'000'000);
    const ReceiveCounters k = p.drained;
    EXPECT_EQ(k.LateDropped > 0, c.wantDrops) << k.LateDropped;
    EXPECT_EQ(p.frames + k.LateDropped, c.frames);
  }
}

}  // namespace
}  // namespace talvox::audio
