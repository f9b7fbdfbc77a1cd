#include "tools/speech_compare.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace talvox::tools {
namespace {

// A speech-like test signal: a gliding harmonic tone in syllables with pauses.
std::vector<int16_t> Syllables(size_t samples, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> pitch(110, 220);
  std::vector<int16_t> out(samples);
  double f0 = pitch(rng), phase = 0;
  for (size_t i = 0; i < samples; ++i) {
    const size_t syllable = i / 9600;  // 200 ms
    if (i % 9600 == 0) f0 = pitch(rng);
    const bool voiced = syllable % 3 != 2;
    phase += 2 * M_PI * f0 / 48000;
    const double env = voiced ? std::sin(M_PI * (i % 9600) / 9600.0) : 0;
    const double v = env * (0.3 * std::sin(phase) + 0.15 * std::sin(2 * phase) + 0.08 * std::sin(3 * phase));
    out[i] = static_cast<int16_t>(v * 32767);
  }
  return out;
}

TEST(SpeechCompareTest, FindsTheSentSpeechDelayedAndScaledInNoise) {
  const auto sent = Syllables(48000 * 2, 1);
  std::vector<int16_t> heard(48000 * 5, 0);
  std::mt19937 rng(7);
  std::normal_distribution<double> noise(0, 100);
  const size_t delay = 48000 + 4800;  // 1.1 s
  for (size_t i = 0; i < heard.size(); ++i) {
    double v = noise(rng);
    if (i >= delay && i - delay < sent.size()) v += 0.5 * sent[i - delay];
    heard[i] = static_cast<int16_t>(std::clamp(v, -32768.0, 32767.0));
  }
  const HeardReport r = CompareSpeech(sent, heard);
  EXPECT_DOUBLE_EQ(r.SentSeconds, 2.0);
  EXPECT_GT(r.Correlation, 0.9);
  EXPECT_NEAR(r.LagSeconds, 1.1, 0.01);
  EXPECT_GT(r.HeardSeconds, 0.8);
  EXPECT_LT(r.HeardSeconds, 2.2);
  EXPECT_GT(r.RMS, 0.01);
}

// What a listener plays when packets went missing on the way: the sent speech
// with stretches of concealment (here silence) put in or audio left out, so
// everything after each change is shifted. Speech heard in full apart from
// those stretches still counts as heard.
TEST(SpeechCompareTest, SpeechShiftedByGapsOrDropsStillMatches) {
  const auto sent = Syllables(48000 * 4, 3);
  struct Case {
    const char* name;
    long shiftEveryMs;  // a change every so many ms of sent speech
    long shiftMs;       // > 0: that much silence put in; < 0: that much speech left out
  };
  for (const Case c : {Case{"60 ms concealed every second", 1000, 60}, Case{"40 ms dropped every 1.3 s", 1300, -40},
                       Case{"one 200 ms gap", 2100, 200}}) {
    SCOPED_TRACE(c.name);
    std::vector<int16_t> heard(48000 / 2, 0);  // half a second of nothing first
    for (size_t i = 0; i < sent.size(); ++i) {
      const bool change = i > 0 && i % static_cast<size_t>(c.shiftEveryMs * 48) == 0;
      if (change && c.shiftMs > 0) heard.insert(heard.end(), static_cast<size_t>(c.shiftMs * 48), 0);
      if (change && c.shiftMs < 0) i += static_cast<size_t>(-c.shiftMs * 48);
      if (i < sent.size()) heard.push_back(sent[i]);
    }
    heard.resize(heard.size() + 48000 / 2, 0);
    const HeardReport r = CompareSpeech(sent, heard);
    EXPECT_GT(r.Correlation, 0.85);
    EXPECT_NEAR(r.LagSeconds, 0.5, 0.01);
  }
}

// A listener recording a loop: whole repetitions, with some noise, and the
// start of one more cut off by the recording's end, heard cleanly. That cut
// repetition matches the sent speech's first piece best, but the rest of the
// speech cannot follow it there; the whole repetitions still count as heard.
TEST(SpeechCompareTest, LoopCutOffAtTheEndDoesNotTakeTheMatch) {
  const auto sent = Syllables(48000, 5);
  std::vector<int16_t> heard(48000 * 3 / 10, 0);
  std::mt19937 rng(11);
  std::normal_distribution<double> noise(0, 1500);
  for (int rep = 0; rep < 3; ++rep) {
    for (int16_t v : sent) heard.push_back(static_cast<int16_t>(std::clamp(v + noise(rng), -32768.0, 32767.0)));
  }
  heard.insert(heard.end(), sent.begin(), sent.begin() + 48000 * 6 / 10);
  const HeardReport r = CompareSpeech(sent, heard);
  EXPECT_GT(r.Correlation, 0.85);
  EXPECT_LT(r.LagSeconds, 2.5);  // one of the whole repetitions, not the cut one at 3.3 s
}

TEST(SpeechCompareTest, OtherSpeechOrSilenceDoesNotMatch) {
  const auto sent = Syllables(48000 * 2, 1);
  const auto other = Syllables(48000 * 4, 99);
  const HeardReport r = CompareSpeech(sent, other);
  EXPECT_LT(r.Correlation, 0.5);

  const std::vector<int16_t> silence(48000 * 4, 0);
  const HeardReport quiet = CompareSpeech(sent, silence);
  EXPECT_EQ(quiet.Correlation, 0);
  EXPECT_EQ(quiet.HeardSeconds, 0);
  EXPECT_EQ(quiet.RMS, 0);
}

TEST(SpeechCompareTest, HeardShorterThanSentGivesNoCorrelation) {
  const auto sent = Syllables(48000 * 2, 1);
  const std::vector<int16_t> heard(sent.begin(), sent.begin() + 48000);
  EXPECT_EQ(CompareSpeech(sent, heard).Correlation, 0);
  EXPECT_EQ(CompareSpeech({}, heard).Correlation, 0);
}

}  // namespace
}  // namespace talvox::tools
