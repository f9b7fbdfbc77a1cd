#include "engine/audio/noise_suppressor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/audio/level.h"
#include "tests/support/test_signals.h"

namespace talvox::audio {

struct NoiseSuppressorTestAccess {
  static const std::vector<double>& Floor(const NoiseSuppressor& s) { return s.noiseFloor_; }
  static void SetFloor(NoiseSuppressor& s, std::vector<double> floor) {
    s.noiseFloor_ = std::move(floor);
    s.initialized_ = true;
  }
  static double TransientGain(const NoiseSuppressor& s) { return s.transientGain_; }
};

namespace {

using Access = NoiseSuppressorTestAccess;
namespace ts = talvox::testing;

std::vector<uint8_t> Noise(size_t n, uint32_t seed, double rms) {
  return ts::ToPcm(ts::WhiteNoise(n, seed, rms));
}

std::vector<uint8_t> Tone(double freq, double rms, size_t n = 960) {
  std::vector<double> x(n);
  for (size_t i = 0; i < n; ++i) {
    x[i] = rms * std::sqrt(2.0) * std::sin(2 * M_PI * freq * static_cast<double>(i) / 48000);
  }
  return ts::ToPcm(x);
}

// A 440 Hz tone under a Hann envelope: its spectrum is a narrow peak, so its
// flatness is far below 0.15 (a tone cut off square at the frame edges
// leaks across the whole spectrum and measures about 0.28).
std::vector<uint8_t> SmoothTone(double peak) {
  std::vector<double> x(960);
  for (size_t i = 0; i < x.size(); ++i) {
    const double env = 0.5 - 0.5 * std::cos(2 * M_PI * static_cast<double>(i) / 960);
    x[i] = peak * env * std::sin(2 * M_PI * 440 * static_cast<double>(i) / 48000);
  }
  return ts::ToPcm(x);
}

std::vector<double> MagnitudesOf(std::span<const uint8_t> pcm) {
  SpectralFrame frame;
  frame.Analyze(pcm);
  return {frame.Magnitudes().begin(), frame.Magnitudes().end()};
}

// The frame with gain g[k] applied to each bin, through the shared spectral
// frame: what the stage must produce, bit for bit.
std::vector<uint8_t> Gated(std::span<const uint8_t> pcm, const std::vector<double>& gains) {
  std::vector<uint8_t> out(pcm.begin(), pcm.end());
  SpectralFrame frame;
  frame.Analyze(out);
  for (size_t k = 0; k < gains.size(); ++k) frame.ApplyGain(k, gains[k]);
  frame.Synthesize(out);
  return out;
}

void ExpectScaledBy(std::span<const uint8_t> in, std::span<const uint8_t> out, double factor,
                    int tolerance, const std::string& what) {
  int worst = 0;
  for (size_t i = 0; i < in.size() / 2; ++i) {
    const int expect = static_cast<int>(std::trunc(SampleAt(in, i) * factor));
    worst = std::max(worst, std::abs(SampleAt(out, i) - expect));
  }
  EXPECT_LE(worst, tolerance) << what;
}

TEST(NoiseSuppressorTest, OffLeavesFrameUnchanged) {
  NoiseSuppressor ns;
  ns.SetAggressive(true);
  auto frame = Noise(960, 1, 0.1);
  frame.push_back(0x11);
  const auto before = frame;
  ns.Process(frame);
  EXPECT_EQ(frame, before);
  EXPECT_FALSE(ns.Enabled());
}

TEST(NoiseSuppressorTest, FirstFrameGatesItselfToSixteenPercent) {
  struct Case {
    const char* name;
    double rms;  // below 0.02 the floor also blends toward the frame itself
  };
  for (const Case& c : {Case{"quiet frame", 0.01}, Case{"loud frame", 0.2}}) {
    NoiseSuppressor ns;
    ns.SetEnabled(true);
    const auto input = Noise(960, 2, c.rms);
    auto frame = input;
    ns.Process(frame);
    ExpectScaledBy(input, frame, 0.16, 1, c.name);
  }
}

TEST(NoiseSuppressorTest, SilenceGivesZeroFloorAndStaysSilent) {
  NoiseSuppressor ns;
  ns.SetEnabled(true);
  const std::vector<uint8_t> zeros(1920, 0);
  for (int k = 0; k < 3; ++k) {
    auto frame = zeros;
    ns.Process(frame);
    EXPECT_EQ(frame, zeros);
  }
  for (double v : Access::Floor(ns)) ASSERT_EQ(v, 0.0);
  // With a zero floor every bin is left alone: a loud frame (which does not
  // teach the floor) passes as through the bare transform pair.
  const auto loud = Noise(960, 3, 0.2);
  auto frame = loud;
  ns.Process(frame);
  EXPECT_EQ(frame, Gated(loud, {}));
}

TEST(NoiseSuppressorTest, GateFollowsTheRatioToTheFloor) {
  // Floor set so that every bin's magnitude is `ratio` times it: the gain is
  // (ratio / 2.5)^2 below the threshold and 1 at or above it.
  struct Case {
    double ratio;
    double gain;
  };
  const Case cases[] = {{5.0, 1.0}, {2.5, 1.0}, {2.0, 0.64}, {1.25, 0.25}, {1.0, 0.16}};
  const auto input = Noise(960, 4, 0.1);  // rms above 0.02: the floor holds
  const auto mags = MagnitudesOf(input);
  for (const Case& c : cases) {
    NoiseSuppressor ns;
    ns.SetEnabled(true);
    std::vector<double> floor(mags.size());
    for (size_t k = 0; k < mags.size(); ++k) floor[k] = mags[k] / c.ratio;
    Access::SetFloor(ns, floor);
    std::vector<double> gains(mags.size());
    for (size_t k = 0; k < mags.size(); ++k) {
      double g = mags[k] / (2.5 * floor[k]);
      gains[k] = g < 1 ? g * g : 1;
    }
    auto frame = input;
    ns.Process(frame);
    EXPECT_EQ(frame, Gated(input, gains)) << "ratio " << c.ratio;
    ExpectScaledBy(input, frame, c.gain, 1, "ratio " + std::to_string(c.ratio));
    EXPECT_EQ(Access::Floor(ns), floor) << "ratio " << c.ratio;
  }
}

// A frame whose level, computed as the stage does, is exactly 0.02: 625
// samples whose squares sum to 2^28, so the mean square is 0.25 / 625 and
// its square root rounds to 0.02. Mostly 655s and 656s, two samples free.
std::optional<std::vector<uint8_t>> FrameAtExactly002() {
  const int64_t target = int64_t{1} << 28;
  for (int high = 0; high <= 623; ++high) {
    const int64_t base = int64_t{623 - high} * 655 * 655 + int64_t{high} * 656 * 656;
    for (int64_t v = 600; v <= 700; ++v) {
      const int64_t rest = target - base - v * v;
      if (rest <= 0) continue;
      const auto w = static_cast<int64_t>(std::llround(std::sqrt(static_cast<double>(rest))));
      if (w * w != rest || w > 32767) continue;
      std::vector<uint8_t> pcm(1250);
      double sum = 0;
      for (size_t i = 0; i < 625; ++i) {
        const int64_t s = i == 623 ? v : i == 624 ? w : (static_cast<int>(i) < high ? 656 : 655);
        StoreSample(pcm, i, static_cast<int16_t>(i % 2 ? -s : s));
        const double x = static_cast<double>(s) * 0.000030517578125;
        sum = sum + x * x;
      }
      if (std::sqrt(sum / 625) == 0.02) return pcm;
    }
  }
  return std::nullopt;
}

TEST(NoiseSuppressorTest, FloorLearnsOnlyBelowTwoHundredths) {
  const auto exact = FrameAtExactly002();
  ASSERT_TRUE(exact.has_value());
  struct Case {
    const char* name;
    std::vector<uint8_t> frame;
    bool learns;
  };
  const Case cases[] = {
      {"rms exactly 0.02", *exact, false},
      {"rms 0.0199", Tone(3000, 0.0199), true},
      {"rms 0.05", Tone(3000, 0.05), false},
  };
  for (const Case& c : cases) {
    NoiseSuppressor ns;
    ns.SetEnabled(true);
    auto seed = Noise(960, 5, 0.005);
    ns.Process(seed);
    const auto before = Access::Floor(ns);
    auto frame = c.frame;
    ns.Process(frame);
    EXPECT_EQ(Access::Floor(ns) != before, c.learns) << c.name;
    if (c.learns) {
      const auto mags = MagnitudesOf(c.frame);
      for (size_t k = 0; k < mags.size(); ++k) {
        ASSERT_EQ(Access::Floor(ns)[k], 0.98 * before[k] + 0.02 * mags[k]) << c.name << " bin " << k;
      }
    }
  }
}

TEST(NoiseSuppressorTest, AggressiveDucksTransientsAndRecovers) {
  // q: quiet hiss (not loud); c: a loud broadband click; n: loud broadband
  // noise; t: a loud tone (not noisy); s: a loud tone cut off square at the
  // frame edges, whose leakage covers the whole spectrum (not noisy either).
  // The first frame only stores magnitudes.
  struct Case {
    const char* name;
    std::string frames;
    std::vector<double> gains;  // transient gain after each frame
  };
  const Case cases[] = {
      {"click, then four quiet frames", "qcqqqqq", {1, 0.05, 0.35, 0.65, 0.95, 1, 1}},
      {"noisy loud frames hold the duck", "qcnnt", {1, 0.05, 0.05, 0.05, 0.35}},
      {"a tone is no transient", "qtt", {1, 1, 1}},
      {"a square-cut tone is no transient", "qss", {1, 1, 1}},
      {"a square-cut tone lets the duck recover", "qcs", {1, 0.05, 0.35}},
      {"quiet hiss is no transient", "qqq", {1, 1, 1}},
  };
  uint32_t seed = 100;
  for (const Case& c : cases) {
    NoiseSuppressor ns;
    ns.SetEnabled(true);
    ns.SetAggressive(true);
    for (size_t k = 0; k < c.frames.size(); ++k) {
      std::vector<uint8_t> frame;
      switch (c.frames[k]) {
        case 'q': frame = Noise(960, seed++, 0.002); break;
        case 'c': frame = Noise(960, seed++, 0.3); break;
        case 'n': frame = Noise(960, seed++, 0.3); break;
        case 's': frame = Tone(440, 0.3); break;
        default: frame = SmoothTone(0.5); break;
      }
      ns.Process(frame);
      EXPECT_NEAR(Access::TransientGain(ns), c.gains[k], 1e-12) << c.name << " frame " << k;
    }
  }
}

TEST(NoiseSuppressorTest, DuckingScalesTheWholeFrame) {
  NoiseSuppressor ns;
  ns.SetEnabled(true);
  ns.SetAggressive(true);
  auto quiet = Noise(960, 7, 0.002);
  ns.Process(quiet);
  // Floor learned from the quiet frame; the click is far above it, so the
  // gate passes it and only the duck acts: the frame comes out at 5 %.
  const auto click = Noise(960, 8, 0.3);
  auto frame = click;
  ns.Process(frame);
  ASSERT_EQ(Access::TransientGain(ns), 0.05);
  ExpectScaledBy(click, frame, 0.05, 2, "ducked click");

  ns.SetAggressive(false);  // leaving the setting ends the duck at once
  EXPECT_EQ(Access::TransientGain(ns), 1.0);
}

TEST(NoiseSuppressorTest, SwitchingOffForgetsTheFloorButKeepsTheSetting) {
  NoiseSuppressor ns;
  ns.SetEnabled(true);
  for (uint32_t k = 0; k < 5; ++k) {
    auto f = Noise(960, 20 + k, 0.01);
    ns.Process(f);
  }
  ns.SetAggressive(true);
  ns.SetEnabled(false);
  EXPECT_TRUE(Access::Floor(ns).empty());
  ns.SetEnabled(true);
  // Seeded afresh from the next frame; the aggressive threshold 6 applies:
  // every bin at its own floor is scaled by (1/6)^2.
  const auto input = Noise(960, 30, 0.2);
  auto frame = input;
  ns.Process(frame);
  ExpectScaledBy(input, frame, 1.0 / 36.0, 1, "first frame, aggressive");
}

TEST(NoiseSuppressorTest, OddLengthsAndLengthChanges) {
  NoiseSuppressor ns;
  ns.SetEnabled(true);
  ns.SetAggressive(true);
  for (size_t bytes : {1u, 2u, 3u, 1921u, 201u, 4001u, 1920u}) {
    auto frame = Noise(bytes / 2, static_cast<uint32_t>(bytes), 0.05);
    if (bytes % 2 == 1) frame.push_back(0x5e);
    ns.Process(frame);
    EXPECT_EQ(frame.size(), bytes);
    if (bytes % 2 == 1) {
      EXPECT_EQ(frame.back(), 0x5e) << bytes;
    }
  }
}

// The page flips the switches while the capture thread runs frames; a switch
// landing between the two locked steps of a frame must not tear its state.
TEST(NoiseSuppressorTest, SwitchesWhileFramesFlow) {
  NoiseSuppressor ns;
  ns.SetEnabled(true);
  std::atomic<bool> done{false};
  std::thread page([&] {
    for (int k = 0; !done.load(); ++k) {
      ns.SetAggressive(k % 2 == 0);
      ns.SetEnabled(k % 3 != 0);
      (void)ns.Enabled();
      std::this_thread::yield();
    }
  });
  for (uint32_t k = 0; k < 300; ++k) {
    auto frame = Noise(k % 7 == 0 ? 500 : 960, k, 0.05);
    const size_t size = frame.size();
    ns.Process(frame);
    ASSERT_EQ(frame.size(), size);
  }
  done = true;
  page.join();
  const auto& floor = Access::Floor(ns);
  EXPECT_TRUE(floor.empty() || floor.size() == 513 || floor.size() == 257);
}

// Steady background noise with speech in between: the noise-only stretches
// are pushed down and the speech keeps nearly all of its energy.
TEST(NoiseSuppressorTest, AttenuatesSteadyNoiseAndKeepsSpeech) {
  constexpr size_t kFrames = 500;  // 10 s
  const size_t total = kFrames * ts::kFrame;
  const auto voice = ts::SpeechLike(total, 41, 0.1);
  const auto noise = ts::WhiteNoise(total, 42, 0.005);  // a fan at -46 dBFS

  NoiseSuppressor ns;
  ns.SetEnabled(true);
  double noiseIn = 0, noiseOut = 0, speechIn = 0, speechOut = 0;
  for (size_t f = 0; f < kFrames; ++f) {
    std::vector<double> x(ts::kFrame);
    size_t speaking = 0;
    for (size_t i = 0; i < ts::kFrame; ++i) {
      const size_t t = f * ts::kFrame + i;
      x[i] = voice.samples[t] + noise[t];
      speaking += voice.speaking[t] ? 1 : 0;
    }
    auto frame = ts::ToPcm(x);
    const double in = ts::Energy(frame);
    ns.Process(frame);
    const double out = ts::Energy(frame);
    if (f < 50) continue;  // let the floor settle
    if (speaking == 0) {
      noiseIn += in;
      noiseOut += out;
    } else if (speaking == ts::kFrame) {
      speechIn += in;
      speechOut += out;
    }
  }
  const double noiseDb = ts::Db(noiseIn / noiseOut);
  const double speechDb = ts::Db(speechIn / speechOut);
  RecordProperty("noise_attenuation_db", std::to_string(noiseDb));
  RecordProperty("speech_loss_db", std::to_string(speechDb));
  // Measured: noise down 7.1 dB, speech down 0.01 dB.
  EXPECT_GT(noiseDb, 5.0);
  EXPECT_LT(speechDb, 1.0);
}

// Keyboard clicks (2 ms broadband bursts) over a steady fan: the aggressive
// setting ducks the frames that carry a click.
TEST(NoiseSuppressorTest, AggressiveSettingDucksKeyboardClicks) {
  constexpr size_t kFrames = 300;  // 6 s, a click every 15 frames
  const size_t total = kFrames * ts::kFrame;
  auto x = ts::WhiteNoise(total, 51, 0.003);
  const auto burst = ts::WhiteNoise(total, 52, 0.5);
  std::vector<bool> clickFrame(kFrames, false);
  for (size_t f = 20; f < kFrames; f += 15) {
    clickFrame[f] = true;
    const size_t at = f * ts::kFrame + 300;
    for (size_t i = 0; i < 96; ++i) x[at + i] += burst[at + i];
  }

  NoiseSuppressor ns;
  ns.SetEnabled(true);
  ns.SetAggressive(true);
  double clickIn = 0, clickOut = 0;
  for (size_t f = 0; f < kFrames; ++f) {
    auto frame = ts::ToPcm(std::span(x).subspan(f * ts::kFrame, ts::kFrame));
    const double in = ts::Energy(frame);
    ns.Process(frame);
    if (clickFrame[f]) {
      clickIn += in;
      clickOut += ts::Energy(frame);
    }
  }
  const double clickDb = ts::Db(clickIn / clickOut);
  RecordProperty("click_attenuation_db", std::to_string(clickDb));
  // Measured 26.0 dB: the duck (0.05) on top of the gate.
  EXPECT_GT(clickDb, 20.0);
}

// The aggressive setting on a talker over a fan, typing in the pauses:
// voiced speech is no transient, so it keeps nearly all of its energy,
// while the frames that carry a click are still ducked.
TEST(NoiseSuppressorTest, AggressiveSettingKeepsSpeechAndDucksClicks) {
  struct Case {
    const char* name;
    uint32_t seed;
    double level;  // speech level (normalised RMS of the syllables)
  };
  const Case cases[] = {{"speech at -20 dBFS", 41, 0.1}, {"quiet speech at -30 dBFS", 61, 0.03},
                        {"loud speech at -10 dBFS", 71, 0.3}};
  for (const Case& c : cases) {
    constexpr size_t kFrames = 500;  // 10 s
    const size_t total = kFrames * ts::kFrame;
    const auto voice = ts::SpeechLike(total, c.seed, c.level);
    auto x = ts::WhiteNoise(total, c.seed + 1, 0.003);  // fan at -50 dBFS
    for (size_t t = 0; t < total; ++t) x[t] += voice.samples[t];
    // A 2 ms click in every frame from the 50th on that holds no speech and
    // follows a frame without speech.
    const auto burst = ts::WhiteNoise(total, c.seed + 2, 0.5);
    std::vector<size_t> speaking(kFrames, 0);
    for (size_t t = 0; t < total; ++t) speaking[t / ts::kFrame] += voice.speaking[t] ? 1 : 0;
    std::vector<bool> clickFrame(kFrames, false);
    size_t clicks = 0;
    for (size_t f = 50; f < kFrames; ++f) {
      if (speaking[f] != 0 || speaking[f - 1] != 0 || clickFrame[f - 1]) continue;
      clickFrame[f] = true;
      ++clicks;
      const size_t at = f * ts::kFrame + 400;
      for (size_t i = 0; i < 96; ++i) x[at + i] += burst[at + i];
    }
    ASSERT_GT(clicks, 10u) << c.name;

    NoiseSuppressor ns;
    ns.SetEnabled(true);
    ns.SetAggressive(true);
    double speechIn = 0, speechOut = 0, clickIn = 0, clickOut = 0;
    for (size_t f = 0; f < kFrames; ++f) {
      auto frame = ts::ToPcm(std::span(x).subspan(f * ts::kFrame, ts::kFrame));
      const double in = ts::Energy(frame);
      ns.Process(frame);
      const double out = ts::Energy(frame);
      if (f < 50) continue;  // let the floor settle
      if (clickFrame[f]) {
        clickIn += in;
        clickOut += out;
      } else if (speaking[f] == ts::kFrame) {
        speechIn += in;
        speechOut += out;
      }
    }
    const double speechDb = ts::Db(speechIn / speechOut);
    const double clickDb = ts::Db(clickIn / clickOut);
    RecordProperty(std::string(c.name) + " speech_loss_db", std::to_string(speechDb));
    RecordProperty(std::string(c.name) + " click_attenuation_db", std::to_string(clickDb));
    // Measured: speech down 0.06, 0.46 and 0.06 dB, clicks down 26.0 dB
    // (the duck, 0.05, on top of the gate); the bounds leave wide margins.
    EXPECT_LT(speechDb, 3.0) << c.name;
    EXPECT_GT(clickDb, 20.0) << c.name;
  }
}

}  // namespace
}  // namespace talvox::audio
