#include "engine/audio/aec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/audio/aec_taps.h"
#include "engine/audio/level.h"
#include "tests/support/test_signals.h"

namespace talvox::audio {

struct AECTestAccess {
  static const std::vector<double>& Weights(const AEC& a) { return a.weights_; }
  static std::vector<double>& MutableWeights(AEC& a) { return a.weights_; }
  // The capture side's history, after taking in what the playback side handed over.
  static const std::vector<double>& Ring(AEC& a) {
    Drain(a);
    return a.refBuf_;
  }
  static size_t RefPos(AEC& a) {
    Drain(a);
    return a.refPos_;
  }
  static void Drain(AEC& a) {
    std::lock_guard lock(a.mu_);
    a.drainReference();
  }
  static std::unique_lock<std::mutex> HoldCaptureSide(AEC& a) { return std::unique_lock(a.mu_); }
  static void UseTaps(AEC& a, AecTaps::Isa isa) { a.taps_ = &AecTaps::For(isa); }
};

namespace {

using Access = AECTestAccess;
namespace ts = talvox::testing;

std::vector<uint8_t> RandomPcm(size_t bytes, uint32_t seed, int amplitude = 32767) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> dist(-amplitude - 1, amplitude);
  std::vector<uint8_t> out(bytes);
  for (size_t i = 0; i + 1 < bytes; i += 2) {
    const auto u = static_cast<uint16_t>(static_cast<int16_t>(dist(rng)));
    out[i] = static_cast<uint8_t>(u & 0xff);
    out[i + 1] = static_cast<uint8_t>(u >> 8);
  }
  if (bytes % 2 == 1) out.back() = 0xA5;
  return out;
}

// The canceller written out literally, one index reduction per tap, sums in
// ascending order, update after the error: the optimised stage must match it
// bit for bit. Frames longer than 2R - L use the non-negative residue.
struct LiteralAec {
  static constexpr int L = 960;
  static constexpr int R = AEC::kHistory;
  std::vector<double> weights = std::vector<double>(L, 0.0);
  std::vector<double> ring = std::vector<double>(R, 0.0);
  int refPos = 0;
  bool clamp = true;
  double maxAbsBeforeClamp = 0;

  void WriteReference(std::span<const uint8_t> pcm) {
    for (size_t i = 0; i < pcm.size() / 2; ++i) {
      ring[refPos] = SampleAt(pcm, i) * 0.000030517578125;
      refPos = (refPos + 1) % R;
    }
  }

  void Process(std::span<uint8_t> pcm) {
    const long n = static_cast<long>(pcm.size() / 2);
    for (long i = 0; i < n; ++i) {
      const double d = SampleAt(pcm, i) * 0.000030517578125;
      const long start = (((refPos - L - n + i + 2 * R) % R) + R) % R;
      double y = 0, E = 0;
      for (int j = 0; j < L; ++j) {
        const double r = ring[(start + j) % R];
        y = y + weights[j] * r;
        E = E + r * r;
      }
      const double e = d - y;
      const double g = (0.5 * e) / (E + L * 0.000001);
      for (int k = 0; k < L; ++k) weights[k] = ring[(start + k) % R] * g + weights[k];
      WriteBackSample(pcm, i, e);
    }
    for (double& w : weights) {
      maxAbsBeforeClamp = std::max(maxAbsBeforeClamp, std::abs(w));
      if (w > 2.0) w = 2.0;
      if (w < -2.0) w = -2.0;
    }
  }
};

AEC& Enabled(AEC& aec) {
  aec.SetEnabled(true);
  return aec;
}

TEST(AECTest, OffLeavesFrameAndRingUntouched) {
  AEC aec;
  auto ref = RandomPcm(1920, 1);
  auto mic = RandomPcm(1920, 2);
  const auto before = mic;
  aec.WriteReference(ref);
  aec.Process(mic);
  EXPECT_EQ(mic, before);
  EXPECT_EQ(Access::RefPos(aec), 0u);
  EXPECT_TRUE(std::all_of(Access::Ring(aec).begin(), Access::Ring(aec).end(),
                          [](double v) { return v == 0.0; }));
  EXPECT_FALSE(aec.Enabled());
}

TEST(AECTest, SilentRingLeavesFramesUnchangedAndWeightsZero) {
  AEC aec;
  Enabled(aec);
  for (uint32_t seed = 0; seed < 3; ++seed) {
    auto mic = RandomPcm(1920, 10 + seed);
    const auto before = mic;
    aec.Process(mic);
    EXPECT_EQ(mic, before) << "frame " << seed;
  }
  EXPECT_EQ(aec.WeightEnergy(), 0.0);
}

TEST(AECTest, OddLengthsTouchOnlyCompleteSamples) {
  struct Case {
    const char* name;
    size_t bytes;
    bool adapts;  // a complete sample was processed against a live ring
  };
  const Case cases[] = {{"empty", 0, false}, {"one byte", 1, false}, {"three bytes", 3, true},
                        {"odd full frame", 1921, true}};
  for (const Case& c : cases) {
    AEC aec;
    Enabled(aec);
    aec.WriteReference(RandomPcm(1920, 3));
    aec.WriteReference(RandomPcm(1920, 4));
    auto mic = RandomPcm(c.bytes, 5);
    const auto before = mic;
    aec.Process(mic);
    if (c.bytes % 2 == 1) {
      EXPECT_EQ(mic.back(), before.back()) << c.name;
    }
    EXPECT_EQ(aec.WeightEnergy() > 0, c.adapts) << c.name;
    if (c.bytes == 1) {
      EXPECT_EQ(mic, before) << c.name;
    }
  }
}

TEST(AECTest, ReferenceFillsRingAndWraps) {
  struct Case {
    const char* name;
    std::vector<size_t> writes;  // byte lengths written in turn
    size_t refPos;
  };
  constexpr size_t R = AEC::kHistory;
  const Case cases[] = {
      {"past the end wraps to 1080", {2 * 16000, 2 * 16000, 2 * 16000, 2 * 16000, 2 * (R - 64000 + 1080)}, 1080},
      {"two frames", {1920, 1920}, 1920},
      {"odd byte is no sample", {3}, 1},
      {"empty write", {0}, 0},
  };
  for (const Case& c : cases) {
    AEC aec;
    Enabled(aec);
    std::vector<double> expected(R, 0.0);
    size_t pos = 0;
    uint32_t seed = 20;
    for (size_t bytes : c.writes) {
      auto ref = RandomPcm(bytes, seed++);
      aec.WriteReference(ref);
      Access::Drain(aec);  // the capture side takes each write in turn
      for (size_t i = 0; i < bytes / 2; ++i) {
        expected[pos] = SampleAt(ref, i) * 0.000030517578125;
        pos = (pos + 1) % R;
      }
    }
    EXPECT_EQ(Access::RefPos(aec), c.refPos) << c.name;
    EXPECT_EQ(Access::Ring(aec), expected) << c.name;
  }
}

// Every vectorised variant of the tap loops this processor runs, forced in
// turn, and the one the canceller picks by itself.
std::vector<AecTaps::Isa> TapVariants() {
  std::vector<AecTaps::Isa> out;
  for (AecTaps::Isa isa : {AecTaps::Isa::Scalar, AecTaps::Isa::Sse2, AecTaps::Isa::Avx2}) {
    if (AecTaps::Supported(isa)) out.push_back(isa);
  }
  return out;
}

// Digital silence cut into `pcm`: runs of 1 to 1,200 samples, alternately
// kept and zeroed, so windows begin, end and pause inside silence.
std::vector<uint8_t> WithSilences(std::vector<uint8_t> pcm, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<size_t> run(1, 1200);
  bool silent = seed % 2 == 0;
  for (size_t i = 0; i < pcm.size() / 2;) {
    const size_t end = std::min(pcm.size() / 2, i + run(rng));
    for (; i < end; ++i) {
      if (silent) StoreSample(pcm, i, 0);
    }
    silent = !silent;
  }
  return pcm;
}

TEST(AECTest, MatchesLiteralArithmeticBitForBit) {
  // Frame lengths inside the contract and beyond it (longer than 2R - L =
  // 2880), with references of several lengths so refPos moves around; the
  // references dense, and with stretches of digital silence (which the
  // canceller skips).
  const size_t frames[] = {960, 960, 1, 17, 960, 2880, 481, 2881, 4000, 960, 7000, 960};
  for (const bool silences : {false, true}) {
    for (AecTaps::Isa isa : TapVariants()) {
      SCOPED_TRACE(std::string(AecTaps::Name(isa)) + (silences ? ", with silences" : ", dense"));
      AEC aec;
      Access::UseTaps(aec, isa);
      Enabled(aec);
      LiteralAec literal;
      uint32_t seed = 100;
      for (size_t n : frames) {
        auto ref = RandomPcm(2 * (n % 1500 + 3), seed++, 12000);
        if (silences) ref = WithSilences(std::move(ref), seed);
        aec.WriteReference(ref);
        literal.WriteReference(ref);
        auto mic = RandomPcm(2 * n, seed++, 12000);
        auto expect = mic;
        aec.Process(mic);
        literal.Process(expect);
        ASSERT_EQ(mic, expect) << "frame of " << n << " samples";
        ASSERT_EQ(Access::RefPos(aec), static_cast<size_t>(literal.refPos));
        const auto& w = Access::Weights(aec);
        for (size_t k = 0; k < w.size(); ++k) {
          ASSERT_EQ(std::memcmp(&w[k], &literal.weights[k], sizeof(double)), 0)
              << "tap " << k << " after a frame of " << n;
        }
      }
    }
  }
}

TEST(AECTest, WeightsClampedOncePerFrame) {
  // A faint steady reference against a loud steady microphone: no filter
  // within the limits can match it, and every step pushes the taps the same
  // way, far past +-2 within the frame; after the frame every tap is back
  // inside.
  for (AecTaps::Isa isa : TapVariants()) {
    SCOPED_TRACE(AecTaps::Name(isa));
    AEC aec;
    Access::UseTaps(aec, isa);
    Enabled(aec);
    LiteralAec literal;
    std::vector<uint8_t> faint(1920 * 2);
    for (size_t i = 0; i < faint.size() / 2; ++i) StoreSample(faint, i, 1);
    aec.WriteReference(faint);
    literal.WriteReference(faint);
    std::vector<uint8_t> mic(1920 * 2);
    for (size_t i = 0; i < mic.size() / 2; ++i) StoreSample(mic, i, 24000);
    auto expect = mic;
    aec.Process(mic);
    literal.Process(expect);
    ASSERT_GT(literal.maxAbsBeforeClamp, 2.0);
    double largest = 0;
    for (double w : Access::Weights(aec)) largest = std::max(largest, std::abs(w));
    EXPECT_EQ(largest, 2.0);
    EXPECT_EQ(mic, expect);
  }
}

TEST(AECTest, SwitchingOffForgetsEverything) {
  AEC aec;
  Enabled(aec);
  aec.WriteReference(RandomPcm(3000, 8));
  auto mic = RandomPcm(1920, 9);
  aec.Process(mic);
  ASSERT_GT(aec.WeightEnergy(), 0.0);

  aec.SetEnabled(true);  // already on: keeps its adaptation
  EXPECT_GT(aec.WeightEnergy(), 0.0);

  aec.SetEnabled(false);
  aec.SetEnabled(true);
  EXPECT_EQ(aec.WeightEnergy(), 0.0);
  EXPECT_EQ(Access::RefPos(aec), 0u);
  EXPECT_TRUE(std::all_of(Access::Ring(aec).begin(), Access::Ring(aec).end(),
                          [](double v) { return v == 0.0; }));
  EXPECT_TRUE(std::all_of(Access::Weights(aec).begin(), Access::Weights(aec).end(),
                          [](double v) { return v == 0.0; }));
}

TEST(AECTest, WeightEnergyIsRootMeanSquareOfTaps) {
  AEC aec;
  auto& w = Access::MutableWeights(aec);
  w[0] = 3.0;
  w[959] = 4.0;
  EXPECT_DOUBLE_EQ(aec.WeightEnergy(), std::sqrt(25.0 / 960.0));
}

// Runs the canceller over `played` coming back to the microphone `delay`
// samples later at half amplitude over `noise`, one frame at a time, and
// returns the echo return loss enhancement (dB) over the second half, after
// convergence.
double ErleOfDelayedEcho(const std::vector<double>& played, const std::vector<double>& noise, size_t delay) {
  const size_t frames = played.size() / ts::kFrame;
  AEC aec;
  Enabled(aec);
  double micEnergy = 0, outEnergy = 0;
  for (size_t f = 0; f < frames; ++f) {
    const size_t at = f * ts::kFrame;
    std::vector<double> mic(ts::kFrame);
    for (size_t i = 0; i < ts::kFrame; ++i) {
      const size_t t = at + i;
      mic[i] = (t >= delay ? 0.5 * played[t - delay] : 0.0) + noise[t];
    }
    auto refPcm = ts::ToPcm(std::span(played).subspan(at, ts::kFrame));
    auto micPcm = ts::ToPcm(mic);
    aec.WriteReference(refPcm);
    const double before = ts::Energy(micPcm);
    aec.Process(micPcm);
    if (f >= frames / 2) {
      micEnergy += before;
      outEnergy += ts::Energy(micPcm);
    }
  }
  return ts::Db(micEnergy / outEnergy);
}

// Speech played on a loudspeaker comes back to the microphone 5 ms later at
// half amplitude over a -50 dBFS noise floor; the canceller must learn the
// path and remove most of the echo. The played speech carries its own faint
// background (room tone or comfort noise), as played audio does.
TEST(AECTest, CancelsDelayedSpeechEcho) {
  constexpr size_t kDelay = 240;  // 5 ms, inside the 960-tap window
  constexpr size_t kFrames = 300;  // 6 s
  const size_t total = kFrames * ts::kFrame;
  const auto voice = ts::SpeechLike(total, 42, 0.2);
  const auto noise = ts::WhiteNoise(total, 43, std::pow(10.0, -50.0 / 20.0));
  const auto roomTone = ts::WhiteNoise(total, 44, std::pow(10.0, -50.0 / 20.0));
  std::vector<double> played(total);
  for (size_t t = 0; t < total; ++t) played[t] = voice.samples[t] + roomTone[t];

  const double erle = ErleOfDelayedEcho(played, noise, kDelay);
  RecordProperty("erle_db", std::to_string(erle));
  // Measured 21.3 dB with these seeds; the bound leaves a wide margin.
  EXPECT_GT(erle, 15.0);
}

// The far end sends speech frames only, so what we play falls to digital
// silence between words, while the microphone keeps its own -50 dBFS noise.
// At every word onset the window holds only a few faint samples; the
// canceller must still learn the path and never make the echo louder.
TEST(AECTest, CancelsEchoOfSpeechWithSilentPauses) {
  struct Case {
    const char* name;
    uint32_t seed;
    double level;   // far-end speech level (normalised RMS of the syllables)
    size_t delay;   // acoustic path in samples, inside the 960-tap window
    double minErle;  // dB; the quiet case is bounded by the microphone's noise
  };
  const Case cases[] = {
      {"speech at -14 dBFS, 5 ms path", 42, 0.2, 240, 15.0},
      {"quiet speech at -26 dBFS, 5 ms path", 45, 0.05, 240, 8.0},
      {"speech at -14 dBFS, 15 ms path", 46, 0.2, 720, 15.0},
  };
  for (const Case& c : cases) {
    constexpr size_t kFrames = 300;  // 6 s
    const size_t total = kFrames * ts::kFrame;
    const auto played = ts::SpeechLike(total, c.seed, c.level).samples;
    const auto noise = ts::WhiteNoise(total, c.seed + 1, std::pow(10.0, -50.0 / 20.0));

    const double erle = ErleOfDelayedEcho(played, noise, c.delay);
    RecordProperty(std::string(c.name) + " erle_db", std::to_string(erle));
    // Measured 23.0, 13.9 and 26.0 dB (with the echo made louder, -0.6 to
    // -4.6 dB, when single onsets could throw the taps to the clamp); the
    // bounds leave wide margins.
    EXPECT_GT(erle, c.minErle) << c.name;
  }
}

TEST(AECTest, ConcurrentReferenceAndCaptureStayConsistent) {
  // The playback thread writes frames of its own while the capture thread
  // processes and the page reads and switches. Afterwards the capture side's
  // history holds every sample at its place in the order written, or silence
  // where the capture side fell a ring behind; the newest samples, never
  // overwritten, all arrived; the taps stayed finite and within bounds.
  AEC aec;
  Enabled(aec);
  constexpr int kWrites = 200;
  constexpr size_t kFrameSamples = 960;
  std::vector<double> written;  // every sample, normalised, in order
  std::vector<std::vector<uint8_t>> frames;
  for (int k = 0; k < kWrites; ++k) {
    frames.push_back(RandomPcm(2 * kFrameSamples, 1000 + k, 8000));
    for (size_t i = 0; i < kFrameSamples; ++i) written.push_back(SampleAt(frames.back(), i) * 0.000030517578125);
  }
  std::thread playback([&] {
    for (const auto& f : frames) aec.WriteReference(f);
  });
  std::thread page([&] {
    for (int k = 0; k < 200; ++k) {
      (void)aec.WeightEnergy();
      if (k % 50 == 0) aec.SetEnabled(true);
    }
  });
  auto mic = RandomPcm(1920, 78, 8000);
  for (int k = 0; k < 20; ++k) {
    auto frame = mic;
    aec.Process(frame);
  }
  playback.join();
  page.join();

  constexpr size_t R = AEC::kHistory;
  const size_t total = written.size();
  ASSERT_EQ(Access::RefPos(aec), total % R);
  const auto& ring = Access::Ring(aec);
  // Walking back from the newest sample: position (total - 1 - back) % R.
  const size_t exactTail = 16384;  // the hand-over ring's capacity
  for (size_t back = 0; back < R; ++back) {
    const size_t index = total - 1 - back;
    const double got = ring[index % R];
    if (back < exactTail) {
      ASSERT_EQ(got, written[index]) << "sample " << index << " of the newest";
    } else if (got != 0.0) {
      ASSERT_EQ(got, written[index]) << "sample " << index << " out of place";
    }
  }
  for (double w : Access::Weights(aec)) {
    ASSERT_TRUE(std::isfinite(w));
    ASSERT_LE(std::abs(w), 2.0);
  }
}


// A loudspeaker echo far behind the reference, as on real devices: `played`
// comes back at half amplitude after `delay` samples (`delayAfter` from
// sample `jumpAt` on), over the microphone's noise. Frames go through the
// canceller as the engine hands them over; the result keeps every frame's
// energies so callers can judge any stretch.
struct EchoRun {
  std::vector<double> mic, out;  // per frame: energy before and after
  AEC::Stats stats;
  double Erle(size_t fromFrame, size_t toFrame) const {
    double a = 0, b = 0;
    for (size_t f = fromFrame; f < toFrame && f < mic.size(); ++f) {
      a += mic[f];
      b += out[f];
    }
    return ts::Db(a / std::max(b, 1e-9));
  }
};

struct EchoPath {
  size_t delay = 0;
  size_t jumpAt = SIZE_MAX;
  size_t delayAfter = 0;
  int64_t reportedNs = 0;  // what the devices report, split evenly
};

EchoRun RunEcho(const std::vector<double>& played, const std::vector<double>& noise, const EchoPath& p) {
  const size_t frames = played.size() / ts::kFrame;
  AEC aec;
  Enabled(aec);
  aec.SetDeviceLatency(p.reportedNs / 2, p.reportedNs - p.reportedNs / 2);
  EchoRun run;
  for (size_t f = 0; f < frames; ++f) {
    const size_t at = f * ts::kFrame;
    std::vector<double> mic(ts::kFrame);
    for (size_t i = 0; i < ts::kFrame; ++i) {
      const size_t t = at + i;
      const size_t d = t >= p.jumpAt ? p.delayAfter : p.delay;
      mic[i] = (t >= d ? 0.5 * played[t - d] : 0.0) + noise[t];
    }
    auto refPcm = ts::ToPcm(std::span(played).subspan(at, ts::kFrame));
    auto micPcm = ts::ToPcm(mic);
    aec.WriteReference(refPcm);
    run.mic.push_back(ts::Energy(micPcm));
    aec.Process(micPcm);
    run.out.push_back(ts::Energy(micPcm));
  }
  run.stats = aec.GetStats();
  return run;
}

// Echoes 50 to 400 ms behind the reference, far outside the 20 ms window:
// the delay line brings them in, from the devices' figures or, without
// them, from the estimator.
TEST(AECTest, CancelsEchoFarBehindTheReference) {
  struct Case {
    const char* name;
    size_t delay;
    int64_t reportedNs;
    size_t fromFrame;  // judged from here (frames of 20 ms) to the end
  };
  const Case cases[] = {
      {"50 ms, measured", 2400, 0, 150},
      {"120 ms, measured", 5760, 0, 150},
      {"400 ms, measured", 19200, 0, 150},
      // Reported figures line the window up from the start: judged from 1 s on.
      // The last sample of each played frame comes back 150 ms later: the
      // frame's first sample is heard the playback latency after the write,
      // so the two latencies add up to 150 ms less a frame.
      {"150 ms, reported by the devices", 7200, 150'000'000 - 19'979'167, 50},
  };
  constexpr size_t kFrames = 400;  // 8 s
  const size_t total = kFrames * ts::kFrame;
  const auto played = ts::SpeechLike(total, 42, 0.2).samples;
  const auto noise = ts::WhiteNoise(total, 43, std::pow(10.0, -50.0 / 20.0));
  for (const Case& c : cases) {
    const EchoRun run = RunEcho(played, noise, {.delay = c.delay, .reportedNs = c.reportedNs});
    const double erle = run.Erle(c.fromFrame, kFrames);
    RecordProperty(std::string(c.name) + " erle_db", std::to_string(erle));
    EXPECT_GT(erle, 15.0) << c.name;
    EXPECT_NEAR(run.stats.DelayMs, c.delay / 48.0, 4.5) << c.name;
    ASSERT_TRUE(run.stats.ErleDb.has_value()) << c.name;
    EXPECT_GT(*run.stats.ErleDb, 15.0) << c.name;
  }
}

// The echo path's delay changes mid-call (another output device): the
// canceller re-aligns and cancels again within 3 s.
TEST(AECTest, FollowsADelayChange) {
  constexpr size_t kFrames = 600;  // 12 s, the jump at 6 s
  const size_t total = kFrames * ts::kFrame;
  const auto played = ts::SpeechLike(total, 52, 0.2).samples;
  const auto noise = ts::WhiteNoise(total, 53, std::pow(10.0, -50.0 / 20.0));
  const EchoRun run = RunEcho(played, noise, {.delay = 4800, .jumpAt = 300 * ts::kFrame, .delayAfter = 9600});
  EXPECT_GT(run.Erle(200, 300), 15.0) << "before the change";
  EXPECT_GT(run.Erle(450, 600), 15.0) << "3 s after the change";
  EXPECT_NEAR(run.stats.DelayMs, 200.0, 4.5);
  EXPECT_TRUE(run.stats.DelayMeasured);
}

// The same path drifting by a few milliseconds (a playback buffer that grew
// after an underrun): the estimator notices a move smaller than the filter's
// window and the canceller is back at full strength 2 s after it. (Keeping
// the taps through such a move was tried: by the time the move is adopted the
// filter has half followed the echo, and the kept taps then cancel worse
// than fresh ones.)
TEST(AECTest, RecoversFromASmallDrift) {
  constexpr size_t kFrames = 500;  // 10 s, the drift at 6 s
  const size_t total = kFrames * ts::kFrame;
  const auto played = ts::SpeechLike(total, 62, 0.2).samples;
  const auto noise = ts::WhiteNoise(total, 63, std::pow(10.0, -50.0 / 20.0));
  for (size_t drift : {240u, 480u, 900u}) {
    const EchoRun run = RunEcho(played, noise, {.delay = 4800, .jumpAt = 300 * ts::kFrame, .delayAfter = 4800 + drift});
    EXPECT_GT(run.Erle(200, 300), 15.0) << "before the drift of " << drift;
    EXPECT_GT(run.Erle(400, 500), 15.0) << "2 s after the drift of " << drift;
    EXPECT_NEAR(run.stats.DelayMs, (4800.0 + drift) / 48.0, 4.5) << drift;
  }
}

// Double talk from the first moment: the near end talks over the far end's
// echo all along, so the filter never sees the echo path alone long enough
// to learn it, and its estimate is as likely to add to the frame as to take
// from it. Once the canceller knows where the echo is (from the devices or
// the estimator) no frame leaves louder than it was captured, and the near
// voice reaches the far end at least at about its own level. (What the
// canceller does not yet do is cancel that echo under such double talk.)
TEST(AECTest, DoubleTalkFromTheStartNeverMakesAFrameLouder) {
  struct Case {
    const char* name;
    int64_t reportedNs;
    double nearLevel;  // the echo's is 0.1
  };
  // The devices' figures place the echo: through so much near speech the
  // estimator may take longer than this run to measure it.
  const Case cases[] = {
      {"near end as loud as the echo", 100'000'000 - 19'979'167, 0.1},
      {"near end 6 dB below the echo", 100'000'000 - 19'979'167, 0.05},
  };
  constexpr size_t kFrames = 400;  // 8 s
  constexpr size_t kDelay = 4800;  // 100 ms
  const size_t total = kFrames * ts::kFrame;
  const auto far = ts::SpeechLike(total, 71, 0.2).samples;
  const auto noise = ts::WhiteNoise(total, 73, std::pow(10.0, -50.0 / 20.0));
  for (const Case& c : cases) {
    const auto nearVoice = ts::SpeechLike(total, 72, c.nearLevel).samples;
    AEC aec;
    Enabled(aec);
    aec.SetDeviceLatency(c.reportedNs / 2, c.reportedNs - c.reportedNs / 2);
    double nearEnergy = 0, outEnergy = 0;
    size_t louder = 0;
    for (size_t f = 0; f < kFrames; ++f) {
      const size_t at = f * ts::kFrame;
      std::vector<double> mic(ts::kFrame), alone(ts::kFrame);
      for (size_t i = 0; i < ts::kFrame; ++i) {
        const size_t t = at + i;
        alone[i] = nearVoice[t] + noise[t];
        mic[i] = (t >= kDelay ? 0.5 * far[t - kDelay] : 0.0) + alone[i];
      }
      auto refPcm = ts::ToPcm(std::span(far).subspan(at, ts::kFrame));
      auto micPcm = ts::ToPcm(mic);
      aec.WriteReference(refPcm);
      const double before = ts::Energy(micPcm);
      aec.Process(micPcm);
      const double after = ts::Energy(micPcm);
      if (aec.GetStats().DelayMs > 0 && after > before) ++louder;
      if (f >= kFrames / 2) {
        nearEnergy += ts::Energy(ts::ToPcm(alone));
        outEnergy += after;
      }
    }
    EXPECT_EQ(louder, 0u) << c.name;
    const double overNear = ts::Db(outEnergy / nearEnergy);
    RecordProperty(std::string(c.name) + " output_over_near_db", std::to_string(overNear));
    // The near voice is not eaten; whatever is above its level is echo left
    // standing (the frames are no louder than captured).
    EXPECT_GT(overNear, -3.0) << c.name;
  }
}

// A stall of the whole machine in the middle of a call, as a loaded one
// shows: neither thread runs for half a second. The loudspeaker's buffer
// runs dry and plays silence until the playback side writes again, so what
// is played afterwards comes out later than before; the microphone's frames
// of the stall then arrive in one burst. The echo's delay against the
// reference has moved by an amount no device reports; the canceller must
// find it again and cancel within 2 s of the stall's end.
TEST(AECTest, FindsTheEchoAgainAfterAStall) {
  constexpr size_t kFrames = 500;          // 10 s
  constexpr size_t kStallFrom = 200;       // 4 s in
  constexpr size_t kStallFrames = 27;      // 540 ms
  constexpr size_t kDeviceFrames = 2;      // the loudspeaker's buffer
  constexpr size_t kRoom = 3000;           // loudspeaker to microphone, samples
  const size_t total = kFrames * ts::kFrame;
  const auto far = ts::SpeechLike(total, 61, 0.2).samples;
  const auto noise = ts::WhiteNoise(total, 62, std::pow(10.0, -50.0 / 20.0));

  AEC aec;
  Enabled(aec);
  std::vector<double> heard(total + kRoom, 0.0);  // what the loudspeaker plays, by time
  std::vector<size_t> deviceQueue;                // frames written, not yet played
  size_t written = 0;                             // frames handed to the device
  bool primed = false;                            // the device plays (it waits for a full buffer)
  size_t captured = 0;                            // microphone frames delivered
  std::vector<double> micEnergy(kFrames, 0.0), outEnergy(kFrames, 0.0);

  const auto writeFrame = [&] {
    auto pcm = ts::ToPcm(std::span(far).subspan(written * ts::kFrame, ts::kFrame));
    aec.WriteReference(pcm);
    deviceQueue.push_back(written++);
  };
  const auto captureUpTo = [&](size_t tick) {
    for (; captured < tick; ++captured) {
      std::vector<double> mic(ts::kFrame);
      for (size_t i = 0; i < ts::kFrame; ++i) {
        const size_t t = captured * ts::kFrame + i;
        mic[i] = (t >= kRoom ? 0.5 * heard[t - kRoom] : 0.0) + noise[t];
      }
      auto pcm = ts::ToPcm(mic);
      micEnergy[captured] = ts::Energy(pcm);
      aec.Process(pcm);
      outEnergy[captured] = ts::Energy(pcm);
    }
  };
  for (size_t tick = 0; tick < kFrames; ++tick) {
    const bool stalled = tick >= kStallFrom && tick < kStallFrom + kStallFrames;
    if (!stalled) {
      // The playback side keeps the device's buffer full; the capture side
      // takes every frame captured so far (after a stall: a burst).
      while (deviceQueue.size() < kDeviceFrames && written < kFrames) writeFrame();
      captureUpTo(tick);
    }
    // The device plays one frame per tick once its buffer was full, silence
    // when it ran dry, and then waits to be filled again.
    if (!primed && deviceQueue.size() >= kDeviceFrames) primed = true;
    if (primed && !deviceQueue.empty()) {
      const size_t f = deviceQueue.front();
      deviceQueue.erase(deviceQueue.begin());
      std::copy_n(far.begin() + f * ts::kFrame, ts::kFrame, heard.begin() + tick * ts::kFrame);
    } else {
      primed = false;
    }
  }
  const auto erle = [&](size_t from, size_t to) {
    double a = 0, b = 0;
    for (size_t f = from; f < to; ++f) {
      a += micEnergy[f];
      b += outEnergy[f];
    }
    return ts::Db(a / std::max(b, 1e-9));
  };
  EXPECT_GT(erle(100, kStallFrom), 15.0) << "before the stall";
  const size_t after = kStallFrom + kStallFrames + 100;  // 2 s after the stall
  EXPECT_GT(erle(after, kFrames), 15.0) << "2 s after the stall";
  RecordProperty("erle_after_stall_db", std::to_string(erle(after, kFrames)));
}

// The playback thread hands its frame over while the capture thread is in
// the middle of one: it must not wait for it.
TEST(AECTest, WriteReferenceNeverWaitsForTheCaptureSide) {
  AEC aec;
  Enabled(aec);
  auto held = Access::HoldCaptureSide(aec);
  auto done = std::async(std::launch::async, [&] {
    auto ref = RandomPcm(1920, 90, 8000);
    for (int k = 0; k < 5; ++k) aec.WriteReference(ref);
  });
  const bool finished = done.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  held.unlock();
  done.wait();
  EXPECT_TRUE(finished);
}

TEST(AECTest, StatsStartEmptyAndClearWhenSwitchedOff) {
  AEC aec;
  EXPECT_EQ(aec.GetStats().DelayMs, 0.0);
  EXPECT_FALSE(aec.GetStats().ErleDb.has_value());
  Enabled(aec);
  aec.SetDeviceLatency(30'000'000, 40'000'000);
  auto loud = RandomPcm(1920, 91, 12000);
  for (int k = 0; k < 5; ++k) {
    aec.WriteReference(loud);
    auto mic = RandomPcm(1920, 92 + k, 100);
    aec.Process(mic);
  }
  const AEC::Stats on = aec.GetStats();
  // 70 ms to the first sample of the newest written frame, 20 ms more to its
  // last one, less the time since it was written.
  EXPECT_GT(on.DelayMs, 40.0);
  EXPECT_LT(on.DelayMs, 90.5);
  EXPECT_FALSE(on.DelayMeasured);
  EXPECT_TRUE(on.ErleDb.has_value());
  aec.SetEnabled(false);
  EXPECT_EQ(aec.GetStats().DelayMs, 0.0);
  EXPECT_FALSE(aec.GetStats().ErleDb.has_value());
}

}  // namespace
}  // namespace talvox::audio
