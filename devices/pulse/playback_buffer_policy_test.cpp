#include "devices/pulse/playback_buffer_policy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace talvox::devices::pulse {
namespace {

// One event the stream reports to the policy, at a time in ms after the
// stream's start (which is the first step of every case).
struct Step {
  enum Kind { kStart, kWrite, kUnderflow, kRequest } kind;
  int64_t atMs = 0;
  std::size_t bytes = 0;  // kWrite
  bool audible = false;   // kWrite
  int64_t behind = 0;     // kUnderflow: bytes before the end of what was written
};

Step Start(int64_t ms) { return {Step::kStart, ms}; }
// `ms` of audio (96 bytes a ms), loud or quiet.
Step Loud(int64_t at, std::size_t ms) { return {Step::kWrite, at, ms * 96, true}; }
Step Quiet(int64_t at, std::size_t ms) { return {Step::kWrite, at, ms * 96, false}; }
// The server ran dry 5 ms before the end of what was written (the late
// audio was partly written when the report came), or right at its end.
Step Dry(int64_t at) { return {Step::kUnderflow, at, 0, false, 5 * 96}; }
Step DryBehind(int64_t at, int64_t ms) { return {Step::kUnderflow, at, 0, false, ms * 96}; }
Step Ask(int64_t at) { return {Step::kRequest, at}; }

struct Case {
  std::string name;
  std::vector<Step> steps;
  uint32_t periods;  // at the end
  uint64_t heard;
  // The periods after each step that changed them, in order.
  std::vector<uint32_t> changes;
};

constexpr int64_t kBaseNs = 1'000'000'000'000;  // an arbitrary steady-clock time
constexpr int64_t kS = 1000;                    // a second in ms

class PlaybackBufferPolicyTest : public ::testing::TestWithParam<Case> {};

TEST_P(PlaybackBufferPolicyTest, Periods) {
  const Case& c = GetParam();
  PlaybackBufferPolicy p;
  std::vector<uint32_t> changes;
  for (const Step& s : c.steps) {
    const int64_t ns = kBaseNs + s.atMs * 1'000'000;
    std::optional<uint32_t> r;
    switch (s.kind) {
      case Step::kStart: p.Started(ns); break;
      case Step::kWrite: r = p.Wrote(s.bytes, s.audible); break;
      case Step::kUnderflow: r = p.Underflow(ns, s.behind); break;
      case Step::kRequest: r = p.Requested(ns); break;
    }
    if (r) {
      changes.push_back(*r);
      EXPECT_EQ(*r, p.Periods());
    }
  }
  EXPECT_EQ(p.Periods(), c.periods);
  EXPECT_EQ(p.HeardUnderflows(), c.heard);
  EXPECT_EQ(changes, c.changes);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PlaybackBufferPolicyTest,
    ::testing::Values(
        // A call being set up: only silence plays, the server runs dry again
        // and again; the buffer stays at its shortest.
        Case{"SilenceWhileSettingUp",
             {Start(0), Quiet(10, 500), Dry(2 * kS), Quiet(2 * kS, 10), Dry(3 * kS), Quiet(3 * kS, 50), Dry(4 * kS),
              Quiet(4 * kS, 10)},
             1, 0, {}},
        // Speech was playing when the server ran dry.
        Case{"InsideSpeechGrows", {Start(0), Loud(2 * kS, 100), Dry(2 * kS + 100)}, 2, 1, {2}},
        // It ran dry at the end of what was written, and what came next
        // (late, its head dropped) was speech.
        Case{"LoudLateAudioGrows", {Start(0), Quiet(2 * kS, 100), DryBehind(2 * kS + 100, 0), Loud(2 * kS + 100, 10)},
             2, 1, {2}},
        // The late audio was already written when the report came.
        Case{"LoudLateAudioWrittenGrows",
             {Start(0), Quiet(2 * kS, 100), Loud(2 * kS + 100, 10), DryBehind(2 * kS + 100, 10)}, 2, 1, {2}},
        // A click that ended right before the gap: the gap cut silence.
        Case{"LoudBeforeTheGapDoesNot", {Start(0), Loud(2 * kS, 5), DryBehind(2 * kS + 5, 0), Quiet(2 * kS + 5, 10)},
             1, 0, {}},
        Case{"LoudBeforeTheWrittenGapDoesNot",
             {Start(0), Loud(2 * kS, 5), Quiet(2 * kS + 5, 10), DryBehind(2 * kS + 15, 10)}, 1, 0, {}},
        // Half the window written (quiet) when the report came, the other
        // half loud.
        Case{"LoudInTheWindowsSecondHalfGrows",
             {Start(0), Quiet(2 * kS, 100), DryBehind(2 * kS + 100, 5), Quiet(2 * kS + 100, 3), Loud(2 * kS + 100, 10)},
             2, 1, {2}},
        // Speech that starts only after the 10 ms window.
        Case{"LoudAfterTheWindowDoesNot",
             {Start(0), Quiet(2 * kS, 100), DryBehind(2 * kS + 100, 0), Quiet(2 * kS + 100, 10), Loud(2 * kS + 110, 10)},
             1, 0, {}},
        // Heard, but in the start's first second: counted, not grown.
        Case{"StartGrace", {Start(0), Loud(0, 500), Dry(900), Loud(900, 10), Dry(1100)}, 2, 2, {2}},
        // One starvation reported twice within 200 ms grows once; a later
        // one grows again.
        Case{"RegrowAfterAPause",
             {Start(0), Loud(2 * kS, 100), Dry(2 * kS + 100), Loud(2 * kS + 100, 100), Dry(2 * kS + 250),
              Loud(2 * kS + 250, 100), Dry(2 * kS + 500)},
             3, 3, {2, 3}},
        // Never beyond ten periods.
        Case{"CappedAtTen",
             [] {
               std::vector<Step> v{Start(0)};
               for (int i = 0; i < 14; ++i) {
                 v.push_back(Loud(2 * kS + i * kS, 50));
                 v.push_back(Dry(2 * kS + i * kS + 50));
               }
               return v;
             }(),
             PlaybackBufferPolicy::kMaxPeriods, 14, {2, 3, 4, 5, 6, 7, 8, 9, 10}},
        // A request 20 s after the growth gives a period back, one at a time.
        Case{"ShrinksAfterAQuietStretch",
             {Start(0), Loud(2 * kS, 100), Dry(2 * kS + 100), Loud(3 * kS, 100), Dry(3 * kS + 100),
              Ask(22 * kS + 99), Ask(23 * kS + 100), Ask(30 * kS), Ask(43 * kS + 100)},
             1, 2, {2, 3, 2, 1}},
        // An underflow in silence grows nothing but holds the shrink off for
        // another 20 s.
        Case{"SilentUnderflowHoldsOffShrink",
             {Start(0), Loud(2 * kS, 100), Dry(2 * kS + 100), Quiet(3 * kS, 100), Dry(15 * kS), Quiet(15 * kS, 100),
              Ask(23 * kS), Ask(35 * kS)},
             1, 1, {2, 1}},
        // Running dry within 5 s of a shrink doubles the wait for the next:
        // 20 s after that underflow the buffer keeps its size...
        Case{"FailedShrinkWaitsLonger",
             {Start(0), Loud(2 * kS, 100), Dry(2 * kS + 100), Loud(3 * kS, 100), Dry(3 * kS + 100), Ask(24 * kS),
              Quiet(25 * kS, 100), Dry(26 * kS), Quiet(26 * kS, 100), Ask(46 * kS + 100)},
             2, 2, {2, 3, 2}},
        // ... and shrinks 40 s after it.
        Case{"FailedShrinkShrinksLater",
             {Start(0), Loud(2 * kS, 100), Dry(2 * kS + 100), Loud(3 * kS, 100), Dry(3 * kS + 100), Ask(24 * kS),
              Quiet(25 * kS, 100), Dry(26 * kS), Quiet(26 * kS, 100), Ask(46 * kS + 100), Ask(66 * kS + 100)},
             1, 2, {2, 3, 2, 1}},
        // An underflow more than 5 s after a shrink keeps the usual wait.
        Case{"LateUnderflowKeepsTheWait",
             {Start(0), Loud(2 * kS, 100), Dry(2 * kS + 100), Loud(3 * kS, 100), Dry(3 * kS + 100), Ask(24 * kS),
              Quiet(25 * kS, 100), Dry(30 * kS), Quiet(30 * kS, 100), Ask(50 * kS + 100)},
             1, 2, {2, 3, 2, 1}},
        // A restart forgets what played before it.
        Case{"RestartForgetsTheTail", {Start(0), Loud(2 * kS, 100), Start(3 * kS), Dry(5 * kS)}, 1, 0, {}}),
    [](const ::testing::TestParamInfo<Case>& param) { return param.param.name; });

}  // namespace
}  // namespace talvox::devices::pulse
