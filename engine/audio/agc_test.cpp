/*
 * Tests seed and inspect AGC's private gain and envelope through the friend AGCTestAccess,
 * building switched-on stages with Make. They feed synthetic tones or speech-like frames through
 * Process. They check the frame-by-frame numeric walk, the exact first step, saturation, the reset
 * on switching off, and that two talker levels converge toward the target.
 */
#include "engine/audio/agc.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "engine/audio/level.h"
#include "tests/support/test_signals.h"

namespace talvox::audio {

// Friend of AGC: lets tests read the private smoothing state and preset it directly.
struct AGCTestAccess {
  static double Gain(const AGC& a) { return a.currentGain_; }
  static double Envelope(const AGC& a) { return a.envelope_; }
  static void Set(AGC& a, double gain, double envelope) {
    a.currentGain_ = gain;
    a.envelope_ = envelope;
  }
};

namespace {

using Access = AGCTestAccess;
namespace ts = talvox::testing;

// Same expression AGC uses for its release coefficient (about 0.181), so exact comparisons match
// bit for bit.
const double kRelease = 1 - std::exp(-0.2);

std::unique_ptr<AGC> Make(bool on = true) {
  auto agc = NewAGC();
  EXPECT_TRUE(agc.has_value());
  (*agc)->SetEnabled(on);
  return std::move(*agc);
}

// A 960-sample frame of a 300 Hz tone with the given RMS (normalised).
std::vector<uint8_t> Tone(double rms) {
  std::vector<double> x(960);
  for (size_t i = 0; i < x.size(); ++i) {
    // Peak is rms·√2, so the sine's RMS equals rms. 960 samples at 48 kHz hold exactly six 300 Hz
    // periods, keeping the measured level close to the request.
    x[i] = rms * std::sqrt(2.0) * std::sin(2 * M_PI * 300 * static_cast<double>(i) / 48000);
  }
  return ts::ToPcm(x);
}

// Every sample of `out` is the matching sample of `in` times `gain`,
// saturated and truncated toward zero.
void ExpectScaled(std::span<const uint8_t> in, std::span<const uint8_t> out, double gain) {
  ASSERT_EQ(in.size(), out.size());
  // in.size() / 2 counts 16-bit samples, so an odd trailing byte is not compared here.
  for (size_t i = 0; i < in.size() / 2; ++i) {
    const double y = std::clamp(static_cast<double>(SampleAt(in, i)) * gain, -32768.0, 32767.0);
    ASSERT_EQ(SampleAt(out, i), static_cast<int16_t>(std::trunc(y))) << "sample " << i;
  }
}

TEST(AGCTest, NewAGCStartsOffAtUnityGain) {
  auto agc = Make(false);
  EXPECT_FALSE(agc->Enabled());
  EXPECT_EQ(Access::Gain(*agc), 1.0);
  EXPECT_EQ(Access::Envelope(*agc), 0.0);
  auto frame = Tone(0.05);
  // The odd trailing byte checks that a switched-off stage leaves even an odd-length frame byte
  // for byte unchanged.
  frame.push_back(0x7f);
  const auto before = frame;
  agc->Process(frame);
  EXPECT_EQ(frame, before);
}

// The numeric walk of the envelope and gain over a sequence of frames.
TEST(AGCTest, EnvelopeAndGainFollowTheLevel) {
  struct Step {
    double rms;
    double envelope;
    double gain;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // Loud case: envelope 0.490842 gives desired ≈ 0.204, clamped to 0.25, so gain = 1 + (0.25 − 1)
  // × 0.181 ≈ 0.864. Near-silence envelopes stay under 0.001, so the gain holds at 1.0.
  const Case cases[] = {
      {"speech then a pause: the gain keeps rising",
       {{0.05, 0.0490842, 1.18803}, {0.0, 0.0401868, 1.42374}}},
      {"loud input: desired clamped to 0.25, gain falls 18 % of the way per frame",
       {{0.5, 0.490842, 0.864048}, {0.5, 0.499832, 0.752741}, {0.5, 0.499997, 0.661610}}},
      {"near silence: the envelope stays below 0.001 and the gain holds",
       {{0.0005, 0.000490842, 1.0}, {0.0, 0.000401868, 1.0}}},
  };
  for (const Case& c : cases) {
    auto agc = Make();
    for (size_t k = 0; k < c.steps.size(); ++k) {
      const Step& s = c.steps[k];
      auto frame = Tone(s.rms);
      const auto input = frame;
      agc->Process(frame);
      // The tolerance is 0.2 % of the expected envelope plus 1e-9, so the tiny near-silence values
      // are still checked tightly.
      EXPECT_NEAR(Access::Envelope(*agc), s.envelope, 2e-3 * s.envelope + 1e-9) << c.name << " frame " << k;
      EXPECT_NEAR(Access::Gain(*agc), s.gain, 1e-3) << c.name << " frame " << k;
      ExpectScaled(input, frame, Access::Gain(*agc));
    }
  }
}

TEST(AGCTest, ExactStepsFromTheMeasuredLevel) {
  auto agc = Make();
  auto frame = Tone(0.05);
  const double rms = CalculateRMS(frame);
  agc->Process(frame);
  const double envelope = rms * (1 - std::exp(-4.0));
  // The expected values repeat Process's arithmetic from the zeroed state, which is why exact
  // equality can be asserted.
  EXPECT_EQ(Access::Envelope(*agc), (rms - 0) * (1 - std::exp(-4.0)) + 0);
  EXPECT_EQ(Access::Gain(*agc), 1.0 + (0.1 / envelope - 1.0) * kRelease);
}

TEST(AGCTest, GainSaturatesAtFullScale) {
  auto agc = Make();
  // Seeded near the 4.0 ceiling so that 30000 times the next gain passes full scale, as the ASSERT
  // below confirms.
  Access::Set(*agc, 3.9, 0.025);
  // 1921 bytes give 960 samples plus one odd byte that must come through untouched.
  std::vector<uint8_t> frame(1921, 0);
  StoreSample(frame, 10, 30000);
  StoreSample(frame, 11, -30000);
  StoreSample(frame, 12, 5000);
  StoreSample(frame, 13, -5000);
  frame.back() = 0x5a;
  agc->Process(frame);
  const double g = Access::Gain(*agc);
  ASSERT_GT(g * 30000, 32768);
  EXPECT_EQ(SampleAt(frame, 10), 32767);
  EXPECT_EQ(SampleAt(frame, 11), -32768);
  EXPECT_EQ(SampleAt(frame, 12), static_cast<int16_t>(std::trunc(5000 * g)));
  EXPECT_EQ(SampleAt(frame, 13), static_cast<int16_t>(std::trunc(-5000 * g)));
  EXPECT_EQ(frame.back(), 0x5a);
}

TEST(AGCTest, SwitchingOffRestartsFromUnity) {
  auto agc = Make();
  for (int k = 0; k < 10; ++k) {
    auto frame = Tone(0.3);
    agc->Process(frame);
  }
  // Ten loud frames pull the gain below 0.9, so the reset to unity is observable.
  ASSERT_LT(Access::Gain(*agc), 0.9);
  agc->SetEnabled(false);
  EXPECT_EQ(Access::Gain(*agc), 1.0);
  EXPECT_EQ(Access::Envelope(*agc), 0.0);
  agc->SetEnabled(true);

  // A fresh stage given the same frame must produce identical bytes, showing the reset leaves no
  // trace.
  auto fresh = Make();
  auto a = Tone(0.05);
  auto b = a;
  agc->Process(a);
  fresh->Process(b);
  EXPECT_EQ(a, b);
}

// A quiet and a loud talker end up much closer in level than they started.
TEST(AGCTest, BringsQuietAndLoudSpeechTowardTheTarget) {
  constexpr size_t kFrames = 400;  // 8 s
  const auto voice = ts::SpeechLike(kFrames * ts::kFrame, 7, 1.0);
  struct Talker {
    double level;
    double outRms = 0;
  };
  Talker talkers[] = {{0.03}, {0.4}};
  for (Talker& t : talkers) {
    auto agc = Make();
    double sum = 0;
    size_t count = 0;
    for (size_t f = 0; f < kFrames; ++f) {
      std::vector<double> x(ts::kFrame);
      bool speech = false;
      for (size_t i = 0; i < ts::kFrame; ++i) {
        x[i] = t.level * voice.samples[f * ts::kFrame + i];
        speech = speech || voice.speaking[f * ts::kFrame + i];
      }
      auto frame = ts::ToPcm(x);
      agc->Process(frame);
      // Skips the first quarter (2 s) while the gain settles and counts only frames containing
      // speech, so pauses do not dilute the output RMS.
      if (f >= kFrames / 4 && speech) {
        sum += ts::Energy(frame);
        count += ts::kFrame;
      }
    }
    t.outRms = std::sqrt(sum / static_cast<double>(count));
  }
  // The input ratio 0.4 / 0.03 ≈ 13.3, so the check requires an output ratio below about 4.4.
  const double inRatio = talkers[1].level / talkers[0].level;
  const double outRatio = talkers[1].outRms / talkers[0].outRms;
  // Measured: 0.03 -> 0.091 and 0.4 -> 0.30 (the gain creeps up in pauses,
  // so loud onsets keep part of their level); the ratio 13.3 becomes 3.3.
  EXPECT_LT(outRatio, inRatio / 3) << talkers[0].outRms << " vs " << talkers[1].outRms;
  RecordProperty("quiet_out_rms", std::to_string(talkers[0].outRms));
  RecordProperty("loud_out_rms", std::to_string(talkers[1].outRms));
  // The quiet talker must come out at least 1.5× louder, and the loud one at least 15 % quieter.
  EXPECT_GT(talkers[0].outRms, 1.5 * talkers[0].level);
  EXPECT_LT(talkers[1].outRms, 0.85 * talkers[1].level);
}

}  // namespace
}  // namespace talvox::audio
