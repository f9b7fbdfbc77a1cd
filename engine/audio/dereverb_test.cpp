#include "engine/audio/dereverb.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "engine/audio/level.h"
#include "tests/support/test_signals.h"

namespace talvox::audio {

struct DeReverbTestAccess {
  static const std::vector<double>& Estimate(const DeReverb& d) { return d.prevMagnitude_; }
};

namespace {

using Access = DeReverbTestAccess;
namespace ts = talvox::testing;

std::vector<uint8_t> Noise(size_t n, uint32_t seed, double rms) {
  return ts::ToPcm(ts::WhiteNoise(n, seed, rms));
}

std::vector<uint8_t> Scaled(std::span<const uint8_t> pcm, double factor) {
  std::vector<double> x(pcm.size() / 2);
  for (size_t i = 0; i < x.size(); ++i) x[i] = SampleAt(pcm, i) * factor / 32768.0;
  return ts::ToPcm(x);
}

// Every sample of `out` is within one unit of `factor` times the input.
void ExpectScaledBy(std::span<const uint8_t> in, std::span<const uint8_t> out, double factor,
                    const char* what) {
  ASSERT_EQ(in.size(), out.size());
  int worst = 0;
  for (size_t i = 0; i < in.size() / 2; ++i) {
    const int expect = static_cast<int>(std::trunc(SampleAt(in, i) * factor));
    worst = std::max(worst, std::abs(SampleAt(out, i) - expect));
  }
  EXPECT_LE(worst, 1) << what;
}

TEST(DeReverbTest, PassesFramesUnchangedWhenOffAndOnFirstFrame) {
  struct Case {
    const char* name;
    std::vector<bool> switches;  // SetEnabled calls before the frame
  };
  const Case cases[] = {
      {"never switched on", {}},
      {"first frame after switching on", {true}},
      {"first frame after off and on again", {true, false, true}},
  };
  for (const Case& c : cases) {
    DeReverb d;
    if (c.switches.size() > 1) {  // learn something before switching off
      d.SetEnabled(true);
      for (uint32_t k = 0; k < 3; ++k) {
        auto f = Noise(960, 60 + k, 0.1);
        d.Process(f);
      }
    }
    for (bool on : c.switches) d.SetEnabled(on);
    auto frame = Noise(960, 70, 0.2);
    frame.push_back(0x3c);
    const auto before = frame;
    d.Process(frame);
    EXPECT_EQ(frame, before) << c.name;
  }
}

TEST(DeReverbTest, RepeatedFrameSettlesAtSixtyFivePercent) {
  DeReverb d;
  d.SetEnabled(true);
  const auto input = Noise(960, 1, 0.1);
  for (int k = 0; k < 5; ++k) {
    auto frame = input;
    d.Process(frame);
    if (k == 0) {
      EXPECT_EQ(frame, input);
    } else {
      ExpectScaledBy(input, frame, 0.65, "repeated frame");
    }
  }
}

TEST(DeReverbTest, TailAfterLoudFrameHeldAtTheFloor) {
  // A loud frame, then the same frame at a tenth of its level: every bin has
  // 0.35 x the old magnitude above 0.9 x the new one, so g = 0.1.
  DeReverb d;
  d.SetEnabled(true);
  const auto loud = Noise(960, 2, 0.3);
  auto frame = loud;
  d.Process(frame);
  const auto quiet = Scaled(loud, 0.1);
  frame = quiet;
  d.Process(frame);
  ExpectScaledBy(quiet, frame, 0.1, "tail frame");
}

TEST(DeReverbTest, SilenceStaysSilentWhileTheEstimateDecays) {
  DeReverb d;
  d.SetEnabled(true);
  for (uint32_t k = 0; k < 3; ++k) {
    auto f = Noise(960, 3 + k, 0.2);
    d.Process(f);
  }
  std::vector<uint8_t> zeros(1920, 0);
  for (int k = 0; k < 3; ++k) {
    const std::vector<double> before = Access::Estimate(d);
    auto frame = zeros;
    d.Process(frame);
    EXPECT_EQ(frame, zeros);
    const auto& after = Access::Estimate(d);
    ASSERT_EQ(after.size(), before.size());
    for (size_t b = 0; b < after.size(); ++b) ASSERT_EQ(after[b], 0.7 * before[b]) << "bin " << b;
  }
}

TEST(DeReverbTest, ChangingFrameLengthKeepsTheEstimateLength) {
  DeReverb d;
  d.SetEnabled(true);
  auto first = Noise(960, 9, 0.1);
  d.Process(first);
  ASSERT_EQ(Access::Estimate(d).size(), 513u);
  for (size_t bytes : {2u, 3u, 201u, 1920u, 4001u, 1920u}) {
    auto frame = Noise(bytes / 2, 10, 0.1);
    if (bytes % 2 == 1) frame.push_back(0x77);
    d.Process(frame);
    EXPECT_EQ(Access::Estimate(d).size(), 513u) << bytes;
    if (bytes % 2 == 1) {
      EXPECT_EQ(frame.back(), 0x77) << bytes;
    }
  }
  std::vector<uint8_t> oneByte = {0x42};
  d.Process(oneByte);
  EXPECT_EQ(oneByte[0], 0x42);
}

// The page flips the switch while the capture thread runs frames: frames keep
// their size, and once the flipping stops, switching off and on leaves a stage
// that works exactly like a fresh one (no half-reset estimate survives).
TEST(DeReverbTest, SwitchingWhileFramesFlow) {
  DeReverb d;
  d.SetEnabled(true);
  std::atomic<bool> done{false};
  std::thread page([&] {
    for (int k = 0; !done.load(); ++k) {
      d.SetEnabled(k % 3 != 0);
      (void)d.Enabled();
      std::this_thread::yield();
    }
  });
  for (uint32_t k = 0; k < 300; ++k) {
    auto frame = Noise(k % 7 == 0 ? 500 : 960, k, 0.05);
    const size_t size = frame.size();
    d.Process(frame);
    ASSERT_EQ(frame.size(), size);
  }
  done = true;
  page.join();

  d.SetEnabled(false);
  d.SetEnabled(true);
  DeReverb fresh;
  fresh.SetEnabled(true);
  for (uint32_t k = 0; k < 20; ++k) {
    auto a = Noise(960, 1000 + k, 0.05);
    auto b = a;
    d.Process(a);
    fresh.Process(b);
    ASSERT_EQ(a, b) << "frame " << k;
  }
  EXPECT_EQ(Access::Estimate(d), Access::Estimate(fresh));
}

struct TailLoss {
  double speechDb;  // loss over frames fully inside words
  double tailDb;    // loss over the 200 ms after each word
};

// Speech-like voice in a room with the given reverberation time, through
// the stage; losses measured on the stage's input versus its output.
TailLoss MeasureRoom(double rt60) {
  constexpr size_t kFrames = 300;  // 6 s
  const size_t total = kFrames * ts::kFrame;
  const auto dry = ts::SpeechLike(total, 31, 0.1);

  // Room: the direct sound plus four parallel feedback combs (29.7 to
  // 43.7 ms), each decaying by 60 dB in rt60: a dense, exponentially
  // decaying tail.
  const double delaysMs[] = {29.7, 37.1, 41.1, 43.7};
  std::vector<double> wet(dry.samples);
  for (double ms : delaysMs) {
    const size_t delay = static_cast<size_t>(ms * 48);
    const double feedback = std::pow(10.0, -3.0 * ms / 1000 / rt60);
    std::vector<double> comb(total, 0.0);
    for (size_t t = delay; t < total; ++t) {
      comb[t] = dry.samples[t - delay] + feedback * comb[t - delay];
      wet[t] += 0.3 * comb[t];
    }
  }

  DeReverb d;
  d.SetEnabled(true);
  double speechIn = 0, speechOut = 0, tailIn = 0, tailOut = 0;
  size_t sinceWord = 1000;
  for (size_t f = 0; f < kFrames; ++f) {
    size_t speaking = 0;
    for (size_t i = 0; i < ts::kFrame; ++i) speaking += dry.speaking[f * ts::kFrame + i] ? 1 : 0;
    sinceWord = speaking > 0 ? 0 : sinceWord + 1;
    auto frame = ts::ToPcm(std::span(wet).subspan(f * ts::kFrame, ts::kFrame));
    const double in = ts::Energy(frame);
    d.Process(frame);
    const double out = ts::Energy(frame);
    if (speaking == ts::kFrame) {
      speechIn += in;
      speechOut += out;
    } else if (sinceWord >= 1 && sinceWord <= 10) {
      tailIn += in;
      tailOut += out;
    }
  }
  return {ts::Db(speechIn / speechOut), ts::Db(tailIn / tailOut)};
}

// The tails after words lose more than the words themselves. Measured
// (speech / tail loss): 200 ms 2.9 / 9.5 dB, 300 ms 2.9 / 7.7 dB, 500 ms
// 2.9 / 5.4 dB; the longer the room, the closer the tail's decay comes to the
// estimate's own 0.7 per frame.
TEST(DeReverbTest, ShortensReverberantTails) {
  for (double rt60 : {0.2, 0.3, 0.5}) {
    const TailLoss loss = MeasureRoom(rt60);
    const std::string tag = std::to_string(static_cast<int>(rt60 * 1000)) + "ms";
    RecordProperty("speech_loss_db_" + tag, std::to_string(loss.speechDb));
    RecordProperty("tail_loss_db_" + tag, std::to_string(loss.tailDb));
    EXPECT_GT(loss.tailDb, loss.speechDb + 1.5) << tag;
    EXPECT_LT(loss.speechDb, 6.0) << tag;
  }
}

}  // namespace
}  // namespace talvox::audio
