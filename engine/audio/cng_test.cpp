/*
 * Drives CNG through its public calls and uses the friend struct CNGTestAccess to seed or inspect
 * the private noise level and filter memory that those calls leave behind. Each test builds its
 * own instance, turns it on where needed, and checks a state by its numbers: silence and no
 * learning while off, exact output sizes, amplitude and RMS bounds derived from the filter,
 * learning steps clamped to the floor and cap, the reset on switching off, and filter memory
 * carried between calls. The last two tests feed a speech-plus-room mix and run instances on
 * several threads at once.
 */
#include "engine/audio/cng.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

#include "engine/audio/level.h"
#include "tests/support/test_signals.h"

namespace talvox::audio {

// Reads and writes the fields without taking mu_, so use it only while no other thread is calling
// the same instance.
struct CNGTestAccess {
  static double NoiseLevel(const CNG& c) { return c.noiseLevel_; }
  static double PrevSample(const CNG& c) { return c.prevSample_; }
  static void SetNoiseLevel(CNG& c, double v) { c.noiseLevel_ = v; }
};

namespace {

using Access = CNGTestAccess;
namespace ts = talvox::testing;

// The default of 960 samples matches the frame size used throughout; a constant frame's RMS is
// just |s| over full scale.
std::vector<uint8_t> Constant(int16_t s, size_t n = 960) {
  std::vector<uint8_t> out(2 * n);
  for (size_t i = 0; i < n; ++i) StoreSample(out, i, s);
  return out;
}

// Widens each sample to int before abs, so -32768 gives 32768 instead of overflowing.
int MaxAbs(std::span<const uint8_t> pcm) {
  int m = 0;
  for (size_t i = 0; i < pcm.size() / 2; ++i) m = std::max(m, std::abs(int{SampleAt(pcm, i)}));
  return m;
}

TEST(CNGTest, OffGeneratesSilenceAndLearnsNothing) {
  CNG cng;
  EXPECT_FALSE(cng.Enabled());
  EXPECT_EQ(cng.Generate(960), std::vector<uint8_t>(1920, 0));
  cng.LearnNoiseProfile(Constant(655));
  // Constant(655) has RMS about 0.02, which would move the level if learning ran; it stays at the
  // initial 0.001 because LearnNoiseProfile returns early while off.
  EXPECT_EQ(Access::NoiseLevel(cng), 0.001);

  // 1921 bytes hold 960 complete samples plus one odd byte; only 2 × (1921 / 2) = 1920 bytes are
  // written.
  std::vector<uint8_t> out(1921, 0xEE);
  cng.GenerateInto(out);
  EXPECT_TRUE(std::all_of(out.begin(), out.end() - 1, [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(out.back(), 0xEE);
}

TEST(CNGTest, GeneratesExactlyTheCountAsked) {
  CNG cng;
  cng.SetEnabled(true);
  struct Case {
    int count;
    size_t bytes;
  };
  // Zero and negative counts both take Generate's early return and give an empty vector.
  for (const Case& c : {Case{0, 0}, Case{-3, 0}, Case{1, 2}, Case{960, 1920}, Case{1500, 3000}}) {
    EXPECT_EQ(cng.Generate(c.count).size(), c.bytes) << c.count;
  }
  // Seven bytes are three samples: six bytes are written and the seventh keeps 0xEE.
  std::vector<uint8_t> odd(7, 0xEE);
  cng.GenerateInto(odd);
  EXPECT_EQ(odd.back(), 0xEE);
}

TEST(CNGTest, SamplesStayWithinTheLevelBound) {
  struct Case {
    double level;
    int bound;  // 0.5 * 32768 * level, truncated
  };
  // |p| stays below 1 because each p mixes a value in [-1, 1) with 0.85 of the previous one, so
  // |v| < 16384 × level; for 0.005 that is 81.92, giving 81.
  for (const Case& c : {Case{0.001, 16}, Case{0.005, 81}, Case{0.0005, 8}}) {
    CNG cng;
    cng.SetEnabled(true);
    Access::SetNoiseLevel(cng, c.level);
    int largest = 0;
    double energy = 0;
    for (int f = 0; f < 200; ++f) {
      const auto frame = cng.Generate(960);
      largest = std::max(largest, MaxAbs(frame));
      energy += ts::Energy(frame);
    }
    EXPECT_LE(largest, c.bound) << c.level;
    EXPECT_GT(largest, 0) << c.level;
    // About 0.082 x level of full scale before truncation toward zero,
    // which takes a visible share off at these small amplitudes.
    const double rms = std::sqrt(energy / (200 * 960));
    // The 0.082 comes from the filter: var(2r - 1) = 1/3, times 0.15² over (1 - 0.85²) gives
    // 0.027, sqrt 0.164, halved 0.082; at level 0.0005 that is only about 1.3 LSB, hence the low
    // floor.
    EXPECT_GT(rms / c.level, 0.045) << c.level;
    EXPECT_LT(rms / c.level, 0.09) << c.level;
  }
}

TEST(CNGTest, LearningStepsAndLimits) {
  struct Case {
    const char* name;
    int16_t sample;  // every sample of each frame
    int frames;
    double expected;
  };
  // The exact expected value assumes CalculateRMS of a constant 655 frame is 655/32768.
  const double rms02 = 655 / 32768.0;
  const Case cases[] = {
      {"digital silence teaches nothing", 0, 1, 0.001},
      {"speech at RMS 0.03 or more teaches nothing", 984, 5, 0.001},
      {"one frame at RMS 0.02", 655, 1, (1 - 0.005) * 0.001 + rms02 * 0.005},
      {"many frames at RMS 0.02 reach the cap", 655, 2000, 0.005},
      {"many faint frames reach the floor", 3, 2000, 0.0005},
  };
  for (const Case& c : cases) {
    CNG cng;
    cng.SetEnabled(true);
    const auto frame = Constant(c.sample);
    for (int k = 0; k < c.frames; ++k) cng.LearnNoiseProfile(frame);
    EXPECT_EQ(Access::NoiseLevel(cng), c.expected) << c.name;
  }
  // 0.995 × 0.001 = 0.000995 plus 0.01999 × 0.005 ≈ 0.0001 gives about 0.001095.
  EXPECT_NEAR((1 - 0.005) * 0.001 + rms02 * 0.005, 0.001095, 1e-6);
}

TEST(CNGTest, SwitchingOffRestoresLevelAndFilter) {
  CNG cng;
  cng.SetEnabled(true);
  for (int k = 0; k < 100; ++k) cng.LearnNoiseProfile(Constant(655));
  (void)cng.Generate(960);
  ASSERT_NE(Access::NoiseLevel(cng), 0.001);
  ASSERT_NE(Access::PrevSample(cng), 0.0);
  // Switching off resets both fields; switching back on keeps the reset values.
  cng.SetEnabled(false);
  cng.SetEnabled(true);
  EXPECT_EQ(Access::NoiseLevel(cng), 0.001);
  EXPECT_EQ(Access::PrevSample(cng), 0.0);
}

TEST(CNGTest, FilterMemoryCarriesAcrossCalls) {
  CNG cng;
  cng.SetEnabled(true);
  Access::SetNoiseLevel(cng, 0.005);
  (void)cng.Generate(960);
  const double prev = Access::PrevSample(cng);
  const auto next = cng.Generate(1);
  // p = (2r - 1) * 0.15 + 0.85 * prev with r in [0, 1).
  const double scale = 0.5 * 32768 * 0.005;
  const double lo = (-0.15 + 0.85 * prev) * scale;
  const double hi = (0.15 + 0.85 * prev) * scale;
  // One LSB of slack either side covers the conversion of v to an integer sample.
  EXPECT_GE(SampleAt(next, 0), std::trunc(lo) - 1);
  EXPECT_LE(SampleAt(next, 0), std::trunc(hi) + 1);
}

// Received speech with a quiet room between words: the level follows the
// room, not the words, and the generated noise is soft and low-pass.
TEST(CNGTest, LearnsTheRoomBetweenWordsAndPlaysLowPassNoise) {
  constexpr size_t kFrames = 1500;  // 30 s
  const size_t total = kFrames * ts::kFrame;
  const auto voice = ts::SpeechLike(total, 21, 0.15);
  const auto room = ts::WhiteNoise(total, 22, 0.002);
  CNG cng;
  cng.SetEnabled(true);
  double quietSum = 0;  // mean level of the quiet frames of the last 10 s
  int quietCount = 0;
  for (size_t f = 0; f < kFrames; ++f) {
    std::vector<double> x(ts::kFrame);
    for (size_t i = 0; i < ts::kFrame; ++i) {
      x[i] = voice.samples[f * ts::kFrame + i] + room[f * ts::kFrame + i];
    }
    const auto frame = ts::ToPcm(x);
    cng.LearnNoiseProfile(frame);
    const double rms = CalculateRMS(frame);
    // Uses the learner's own 0.03 ceiling, so quietMean averages only frames the learner could
    // accept.
    if (f >= kFrames - 500 && rms < 0.03) {
      quietSum += rms;
      ++quietCount;
    }
  }
  const double level = Access::NoiseLevel(cng);
  const double quietMean = quietSum / quietCount;
  ASSERT_GT(quietCount, 100);
  RecordProperty("learned_level", std::to_string(level));
  RecordProperty("quiet_mean", std::to_string(quietMean));
  EXPECT_NEAR(level, quietMean, 0.25 * quietMean);
  EXPECT_LT(level, 0.005) << "speech must not drive the level to the cap";

  std::vector<double> y;
  for (int f = 0; f < 50; ++f) {
    const auto frame = cng.Generate(960);
    for (size_t i = 0; i < 960; ++i) y.push_back(SampleAt(frame, i));
  }
  double c0 = 0, c1 = 0;
  for (size_t i = 1; i < y.size(); ++i) {
    c0 += y[i] * y[i];
    c1 += y[i] * y[i - 1];
  }
  // For a one-pole low-pass the lag-1 autocorrelation tends to the pole, 0.85, so 0.7 leaves
  // margin for the random draws.
  EXPECT_GT(c1 / c0, 0.7) << "one-pole low-pass with pole 0.85";
  const double rms = std::sqrt(c0 / static_cast<double>(y.size())) / 32768;
  // The window brackets the 0.082 × level derived above.
  EXPECT_GT(rms / level, 0.06);
  EXPECT_LT(rms / level, 0.09);
}

TEST(CNGTest, InstancesDrawDifferentNoiseConcurrently) {
  CNG a, b;
  a.SetEnabled(true);
  b.SetEnabled(true);
  std::vector<uint8_t> fromA, fromB;
  std::thread ta([&] {
    for (int k = 0; k < 100; ++k) {
      auto f = a.Generate(960);
      a.LearnNoiseProfile(f);
      if (k == 99) fromA = f;
    }
  });
  std::thread tb([&] {
    for (int k = 0; k < 100; ++k) {
      auto f = b.Generate(960);
      b.LearnNoiseProfile(f);
      if (k == 99) fromB = f;
    }
  });
  // The main thread keeps a's learner and b's lock busy while both generate, so the shared-source
  // draws and the locks run concurrently.
  for (int k = 0; k < 100; ++k) {
    a.LearnNoiseProfile(Constant(100));
    (void)b.Enabled();
  }
  ta.join();
  tb.join();
  EXPECT_NE(fromA, fromB);
  // Each update clamps the level to at most 0.005, whose sample bound is 81.
  EXPECT_LE(MaxAbs(fromA), 81);
  EXPECT_LE(MaxAbs(fromB), 81);
}

}  // namespace
}  // namespace talvox::audio
