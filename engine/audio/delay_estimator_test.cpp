#include "engine/audio/delay_estimator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "tests/support/test_signals.h"

namespace talvox::audio {
namespace {

namespace ts = talvox::testing;

// A path from the loudspeaker to the microphone: the played signal comes
// back `delay` samples later (a different delay from `jumpAt` on), scaled,
// with the microphone's own noise and, optionally, a near-end voice.
struct Path {
  size_t delay = 0;
  size_t jumpAt = SIZE_MAX;
  size_t delayAfter = 0;
  double gain = 0.5;
  double noiseRms = 0.0;
  double nearLevel = 0.0;  // near-end voice, unrelated to the far end
};

struct Outcome {
  int finalDelay = -1;
  double firstSeconds = -1;  // when the final delay was first adopted
  double confidence = 0;     // at the end
};

// Feeds `seconds` of far-end speech through the path in 20 ms frames, the
// capture frame after the reference frame as the canceller does.
Outcome Estimate(const Path& p, double seconds, uint32_t seed, double farLevel = 0.2) {
  const size_t total = static_cast<size_t>(seconds * ts::kRate);
  const auto far = ts::SpeechLike(total, seed, farLevel).samples;
  const auto noise = ts::WhiteNoise(total, seed + 1, p.noiseRms);
  const auto nearVoice = ts::SpeechLike(total, seed + 2, p.nearLevel > 0 ? p.nearLevel : 1.0).samples;
  DelayEstimator est;
  Outcome run;
  int last = -1;
  for (size_t at = 0; at + ts::kFrame <= total; at += ts::kFrame) {
    est.PushReference(std::span(far).subspan(at, ts::kFrame), at);
    std::vector<double> mic(ts::kFrame);
    for (size_t i = 0; i < ts::kFrame; ++i) {
      const size_t t = at + i;
      const size_t d = t >= p.jumpAt ? p.delayAfter : p.delay;
      mic[i] = (t >= d ? p.gain * far[t - d] : 0.0) + noise[t] + (p.nearLevel > 0 ? nearVoice[t] : 0.0);
    }
    est.PushCapture(mic, at);
    if (est.Delay() != last) {
      last = est.Delay();
      run.firstSeconds = static_cast<double>(at + ts::kFrame) / ts::kRate;
    }
  }
  run.finalDelay = est.Delay();
  run.confidence = est.Confidence();
  return run;
}

TEST(DelayEstimatorTest, FindsKnownDelays) {
  struct Case {
    const char* name;
    Path path;
  };
  const double noise40 = std::pow(10.0, -40.0 / 20.0);
  const Case cases[] = {
      {"no delay", {.delay = 0}},
      {"50 ms", {.delay = 2400}},
      {"123 ms", {.delay = 5904}},
      {"250 ms with -40 dBFS noise", {.delay = 12000, .noiseRms = noise40}},
      {"400 ms, faint echo over noise", {.delay = 19200, .gain = 0.1, .noiseRms = noise40}},
      {"75 ms, near end talking over it", {.delay = 3600, .noiseRms = noise40, .nearLevel = 0.05}},
      // Between two envelope blocks.
      {"117.8 ms", {.delay = 5654}},
  };
  for (const Case& c : cases) {
    const Outcome r = Estimate(c.path, 6.0, 7, 0.2);
    ASSERT_GE(r.finalDelay, 0) << c.name;
    // One envelope block either way.
    EXPECT_NEAR(r.finalDelay, static_cast<int>(c.path.delay), DelayEstimator::kBlock) << c.name;
    // Adopted within a few seconds of far-end speech.
    EXPECT_LT(r.firstSeconds, 4.0) << c.name << " took " << r.firstSeconds;
    // A clean echo correlates almost perfectly at its lag: the figure that
    // decides adoption must say so, or a real loop's echo waits long for it.
    if (c.path.noiseRms == 0) {
      EXPECT_GT(r.confidence, 0.9) << c.name;
    }
    RecordProperty(std::string(c.name) + " adopted_s", std::to_string(r.firstSeconds));
  }
}

TEST(DelayEstimatorTest, FollowsADelayJump) {
  struct Case {
    const char* name;
    size_t before, after;
  };
  const Case cases[] = {{"100 to 250 ms", 4800, 12000}, {"300 to 60 ms", 14400, 2880}};
  for (const Case& c : cases) {
    const size_t jump = 5 * ts::kRate;
    const Path p{.delay = c.before, .jumpAt = jump, .delayAfter = c.after,
                 .noiseRms = std::pow(10.0, -45.0 / 20.0)};
    const Outcome r = Estimate(p, 10.0, 11);
    EXPECT_NEAR(r.finalDelay, static_cast<int>(c.after), DelayEstimator::kBlock) << c.name;
    // The new delay is taken within 2.5 s of the jump.
    EXPECT_LT(r.firstSeconds, 7.5) << c.name << " took " << r.firstSeconds;
    RecordProperty(std::string(c.name) + " adopted_s", std::to_string(r.firstSeconds));
  }
}

TEST(DelayEstimatorTest, AdoptsNothingWithoutAnEcho) {
  struct Case {
    const char* name;
    Path path;
    double farLevel;
  };
  const Case cases[] = {
      // The microphone hears only the near end and noise.
      {"unrelated near-end speech", {.gain = 0.0, .noiseRms = 0.003, .nearLevel = 0.2}, 0.2},
      // Nothing is played: no far-end speech to measure with.
      {"silent far end", {.delay = 2400, .noiseRms = 0.003}, 0.0},
  };
  for (const Case& c : cases) {
    const Outcome r = Estimate(c.path, 6.0, 21, c.farLevel);
    EXPECT_EQ(r.finalDelay, -1) << c.name;
  }
}

TEST(DelayEstimatorTest, CaptureAheadOfTheReferenceWaitsForIt) {
  // The capture side runs 100 ms ahead of the played signal it is matched
  // against (the delay line lets it): blocks wait, nothing is lost.
  const size_t total = 6 * ts::kRate, lead = 4800, delay = 9600;
  const auto far = ts::SpeechLike(total, 5, 0.2).samples;
  DelayEstimator est;
  for (size_t at = 0; at + ts::kFrame <= total; at += ts::kFrame) {
    if (at >= lead) est.PushReference(std::span(far).subspan(at - lead, ts::kFrame), at - lead);
    std::vector<double> mic(ts::kFrame);
    for (size_t i = 0; i < ts::kFrame; ++i) mic[i] = at + i >= delay ? 0.5 * far[at + i - delay] : 0.0;
    est.PushCapture(mic, at);
  }
  EXPECT_NEAR(est.Delay(), static_cast<int>(delay), DelayEstimator::kBlock);
}

}  // namespace
}  // namespace talvox::audio
