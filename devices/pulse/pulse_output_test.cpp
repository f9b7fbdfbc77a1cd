#include "devices/pulse/pulse_output.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <set>
#include <thread>

#include "devices/pulse/pulse_device_id.h"
#include "tests/support/child_process.h"
#include "tests/support/frame_log.h"
#include "tests/support/null_sink.h"
#include "tests/support/wait_until.h"

namespace talvox::devices::pulse {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::NullSink;
using talvox::testing::WaitUntil;

// Each test plays into a null sink of its own and records its monitor with
// parec, so tests running beside it cannot leak in.
class PulseOutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* server = std::getenv("PULSE_SERVER");
    if (server == nullptr || *server == '\0') {
      GTEST_SKIP() << "PULSE_SERVER is not set: these tests need a PulseAudio server "
                      "(scripts/test starts one)";
    }
    auto sink = NullSink::Load("spk");
    ASSERT_TRUE(sink) << sink.error().Text();
    sink_ = std::move(*sink);
  }

  std::shared_ptr<engine::AudioOutput> OpenSpeaker() {
    auto out = NewPulseOutput(formatPulseDeviceID(sink_->Name()));
    EXPECT_TRUE(out) << out.error().Text();
    return out ? *out : nullptr;
  }

  std::unique_ptr<ChildProcess> StartRecorder() {
    ChildProcess::Options o;
    o.captureStdout = true;
    auto p = ChildProcess::Spawn({"parec", "-d", sink_->MonitorName(), "--raw", "--rate=48000",
                                  "--channels=1", "--format=s16le", "--latency-msec=20"},
                                 o);
    EXPECT_TRUE(p) << p.error().Text();
    return p ? std::move(*p) : nullptr;
  }

  // Records the speaker's monitor until `enough` holds for what was recorded
  // so far, or until a generous deadline passes (then the caller's checks
  // report what came). With `fromSound` the recording starts at the first
  // sample other than zero: the first data of a fresh null sink can take two
  // seconds, a recorder on a loaded machine longer. Conditions count samples,
  // never wall time: on a loaded machine the recorder falls behind the clock.
  std::vector<int16_t> RecordUntil(const std::function<bool(const std::vector<int16_t>&)>& enough,
                                   bool fromSound) {
    auto rec = StartRecorder();
    if (!rec) return {};
    std::vector<uint8_t> bytes;
    std::size_t first = 0;
    std::vector<int16_t> samples;
    const auto deadline = std::chrono::steady_clock::now() + kRecordWait;
    while (std::chrono::steady_clock::now() < deadline && bytes.size() < kMaxBytes) {
      rec->ReadFor(100ms, bytes, kMaxBytes);
      if (fromSound) {
        while (first + 1 < bytes.size() && bytes[first] == 0 && bytes[first + 1] == 0) first += 2;
      }
      if (first + 1 >= bytes.size()) continue;
      samples = testing::ToSamples(std::span<const uint8_t>(bytes).subspan(first));
      if (enough(samples)) break;
    }
    return samples;
  }

  // At least `n` samples recorded.
  static std::function<bool(const std::vector<int16_t>&)> AtLeast(std::size_t n) {
    return [n](const std::vector<int16_t>& s) { return s.size() >= n; };
  }

  static constexpr auto kRecordWait = 30s;
  // Longer than any wait Close or Stop may do while the adapter works.
  static constexpr auto kHangBound = 15s;
  static constexpr std::size_t kMaxBytes = 48000 * 2 * 60;
  std::unique_ptr<NullSink> sink_;
};

// Longest stretch in which each sample is the one after its predecessor in
// the counting pattern the callback below writes.
std::size_t longestCountingRun(const std::vector<int16_t>& s) {
  std::size_t best = 0, run = 0;
  for (std::size_t i = 1; i < s.size(); ++i) {
    const bool next = s[i] == s[i - 1] + 1 || (s[i - 1] == 9999 && s[i] == -10000);
    run = next ? run + 1 : 0;
    best = std::max(best, run);
  }
  return best;
}

TEST_F(PulseOutputTest, PlaysWhatTheCallbackWritesIn480SampleRequests) {
  auto out = OpenSpeaker();
  ASSERT_TRUE(out);
  std::atomic<int> badRequests{0}, calls{0};
  int counter = 1;  // only touched on the device's thread
  out->SetOnNeedData([&](uint32_t frameCount, std::span<uint8_t> buf) -> size_t {
    if (frameCount != 480 || buf.size() != 960) ++badRequests;
    for (uint32_t i = 0; i < frameCount; ++i) {
      const auto v = static_cast<uint16_t>(static_cast<int16_t>(counter % 20000 - 10000));
      buf[2 * i] = static_cast<uint8_t>(v & 0xff);
      buf[2 * i + 1] = static_cast<uint8_t>(v >> 8);
      ++counter;
    }
    ++calls;
    return buf.size();
  });
  ASSERT_TRUE(out->Start());
  // A quarter of a second of the pattern (two dozen requests), sample for
  // sample: nothing lost, repeated or reordered across the re-chunking. On a
  // loaded machine the server may run dry now and then, which inserts
  // silence; the recording goes on until a stretch between such gaps is long
  // enough.
  const auto recorded =
      RecordUntil([](const std::vector<int16_t>& s) { return longestCountingRun(s) >= 12000; }, true);
  EXPECT_TRUE(WaitUntil([&] { return calls.load() >= 50; }, kRecordWait)) << calls.load() << " requests";
  ASSERT_TRUE(out->Stop());
  out->Close();

  EXPECT_EQ(badRequests.load(), 0);
  EXPECT_GE(longestCountingRun(recorded), 12000u) << "of " << recorded.size() << " samples recorded";
}

// Where each sample of the counting pattern below is played: its place in
// the recording less its place in the pattern (mod 20000), for every sample
// other than 0 (which the pattern also holds, once a period). One value for
// the whole recording means every sample was played at its own time.
std::set<std::size_t> PatternOffsets(const std::vector<int16_t>& s) {
  std::set<std::size_t> out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == 0) continue;
    const auto k = static_cast<std::size_t>(s[i] + 10000);  // the counter mod 20000
    out.insert((i % 20000 + 20000 - k) % 20000);
  }
  return out;
}

// Index one past the first run of at least `n` zeros, or 0 when there is none.
std::size_t AfterGap(const std::vector<int16_t>& s, std::size_t n) {
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    run = s[i] == 0 ? run + 1 : 0;
    if (run >= n && i + 1 < s.size() && s[i + 1] != 0) return i + 1;
  }
  return 0;
}

TEST_F(PulseOutputTest, UnderflowDropsLateAudioInsteadOfPlayingItLater) {
  // The callback is held for 150 ms once (the point of the test): the server
  // runs dry and plays silence meanwhile. What the callback then writes for
  // the time that passed is dropped, and the rest plays when it would have
  // played without the gap: the stream keeps its timing, so the echo of the
  // played sound stays where the canceller found it.
  auto out = OpenSpeaker();
  ASSERT_TRUE(out);
  std::atomic<bool> holdOnce{false};
  int counter = 1;  // only touched on the device's thread
  out->SetOnNeedData([&](uint32_t frameCount, std::span<uint8_t> buf) -> size_t {
    if (holdOnce.exchange(false)) std::this_thread::sleep_for(150ms);
    for (uint32_t i = 0; i < frameCount; ++i) {
      const auto v = static_cast<uint16_t>(static_cast<int16_t>(counter % 20000 - 10000));
      buf[2 * i] = static_cast<uint8_t>(v & 0xff);
      buf[2 * i + 1] = static_cast<uint8_t>(v >> 8);
      ++counter;
    }
    return buf.size();
  });
  ASSERT_TRUE(out->Start());
  bool held = false;
  // Half a second of the pattern, then the hold; recorded until a tenth of a
  // second plays after the gap it leaves.
  const auto recorded = RecordUntil(
      [&](const std::vector<int16_t>& s) {
        if (!held && s.size() >= 24000) {
          held = true;
          holdOnce.store(true);
        }
        const std::size_t after = held ? AfterGap(s, 2400) : 0;
        return after > 0 && s.size() >= after + 4800;
      },
      true);
  ASSERT_TRUE(out->Stop());
  out->Close();

  const std::size_t after = AfterGap(recorded, 2400);
  ASSERT_GT(after, 0u) << "no gap of 50 ms in " << recorded.size() << " samples";
  ASSERT_GE(recorded.size(), after + 4800);
  const auto offsets = PatternOffsets(recorded);
  EXPECT_EQ(offsets.size(), 1u) << "samples played at " << offsets.size() << " different offsets";
}

// The periods of a signal made of runs of 1000 with zeros between them:
// each complete run's length and the gap after it. `stray` is the first
// sample after a gap that is neither 0 nor 1000 (1000 when there is none).
struct PeriodList {
  std::vector<std::size_t> runs, gaps;
  int16_t stray = 1000;
};
PeriodList Periods(const std::vector<int16_t>& s) {
  PeriodList p;
  std::size_t i = 0;
  while (i < s.size() && s[i] != 1000) ++i;
  while (i < s.size()) {
    std::size_t j = i;
    while (j < s.size() && s[j] == 1000) ++j;
    std::size_t k = j;
    while (k < s.size() && s[k] == 0) ++k;
    if (k == s.size()) break;  // the recording ended inside this period
    if (s[k] != 1000) {
      p.stray = s[k];
      break;
    }
    p.runs.push_back(j - i);
    p.gaps.push_back(k - j);
    i = k;
  }
  return p;
}

TEST_F(PulseOutputTest, ShortAnswerIsFollowedBySilence) {
  auto out = OpenSpeaker();
  ASSERT_TRUE(out);
  out->SetOnNeedData([](uint32_t, std::span<uint8_t> buf) -> size_t {
    for (std::size_t i = 0; i < 50; ++i) {
      buf[2 * i] = 1000 & 0xff;
      buf[2 * i + 1] = 1000 >> 8;
    }
    std::memset(buf.data() + 100, 0x55, buf.size() - 100);  // must not be played
    return 100;
  });
  ASSERT_TRUE(out->Start());
  // Forty periods: the first run may be cut by the recorder, and on a loaded
  // machine the server may run dry, which cuts a run or lengthens a gap now
  // and then.
  const auto s = RecordUntil(
      [](const std::vector<int16_t>& r) {
        const auto p = Periods(r);
        return p.stray != 1000 || p.runs.size() >= 40;
      },
      true);
  ASSERT_TRUE(out->Stop());
  out->Close();

  const auto p = Periods(s);
  ASSERT_EQ(p.stray, 1000) << "unexpected sample " << p.stray;
  ASSERT_GE(p.runs.size(), 40u);
  std::size_t exact = 0;
  for (std::size_t r = 1; r < p.runs.size(); ++r) {
    EXPECT_LE(p.runs[r], 50u);
    if (p.runs[r] == 50 && p.gaps[r] == 430) ++exact;
  }
  EXPECT_GE(exact * 10, (p.runs.size() - 1) * 8) << exact << " of " << p.runs.size() - 1 << " periods exact";
}

TEST_F(PulseOutputTest, VolumeAppliesAndNoCallbackMeansSilence) {
  struct Case {
    const char* name;
    bool setCallback;
    double volume;
    std::set<int16_t> want;
  };
  const Case cases[] = {
      {"half volume truncates", true, 0.5, {-1, 1}},
      {"above 1 is clamped", true, 1.5, {-3, 3}},
      {"below 0 is clamped", true, -0.2, {0}},
      {"no callback", false, 1.0, {0}},
  };
  for (const auto& c : cases) {
    auto out = OpenSpeaker();
    ASSERT_TRUE(out);
    if (c.setCallback) {
      out->SetOnNeedData([](uint32_t frameCount, std::span<uint8_t> buf) -> size_t {
        for (uint32_t i = 0; i < frameCount; ++i) {
          const auto v = static_cast<uint16_t>(static_cast<int16_t>(i % 2 ? 3 : -3));
          buf[2 * i] = static_cast<uint8_t>(v & 0xff);
          buf[2 * i + 1] = static_cast<uint8_t>(v >> 8);
        }
        return buf.size();
      });
    }
    out->SetVolume(c.volume);
    ASSERT_TRUE(out->Start());
    // Silence is checked over a second and a half of the monitor, the
    // pattern over half a second from its first sample.
    std::vector<int16_t> s = c.want == std::set<int16_t>{0} ? RecordUntil(AtLeast(72000), false)
                                                            : RecordUntil(AtLeast(24000), true);
    ASSERT_TRUE(out->Stop());
    out->Close();
    ASSERT_FALSE(s.empty()) << c.name;
    // Silence may show up between the samples where the server ran dry on a
    // loaded machine; any other value is a fault.
    std::set<int16_t> seen(s.begin(), s.end());
    if (c.want != std::set<int16_t>{0}) seen.erase(0);
    EXPECT_EQ(seen, c.want) << c.name;
  }
}

TEST_F(PulseOutputTest, StopEndsRequestsStartResumesAndCloseReturns) {
  auto out = OpenSpeaker();
  ASSERT_TRUE(out);
  std::atomic<int> calls{0};
  out->SetOnNeedData([&](uint32_t, std::span<uint8_t>) -> size_t {
    ++calls;
    return 0;
  });
  auto waitCalls = [&](int n) { return WaitUntil([&] { return calls.load() >= n; }, kRecordWait); };
  for (int round = 0; round < 3; ++round) {
    const int before = calls.load();
    ASSERT_TRUE(out->Start()) << "round " << round;
    ASSERT_TRUE(waitCalls(before + 10)) << "no requests in round " << round;
    ASSERT_TRUE(out->Stop());
    const int stoppedAt = calls.load();
    // Nothing may follow; a running stream would ask about ten times in this
    // window (a loaded machine can only make it ask less, never more).
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(calls.load(), stoppedAt) << "request after Stop in round " << round;
  }
  ASSERT_TRUE(out->Start());
  ASSERT_TRUE(waitCalls(calls.load() + 5));
  // Close without Stop returns (it waits neither for the stream to drain nor
  // for a callback that never comes); how long it takes is a benchmark
  // figure (bench/pulse_bench.cpp), the bound here only catches a hang.
  const auto t0 = std::chrono::steady_clock::now();
  out->Close();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, kHangBound);
  const int closedAt = calls.load();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(calls.load(), closedAt);
}

TEST_F(PulseOutputTest, StopWaitsForTheCallbackUnderWayAndCloseJoins) {
  // Stop is a handshake: a request being answered is finished before Stop
  // returns, so no callback of the device runs once it has. A callback that
  // stops and closes its own device returns (it cannot wait for itself).
  auto out = OpenSpeaker();
  ASSERT_TRUE(out);
  std::promise<void> entered;
  std::atomic<int> calls{0};
  std::atomic<bool> inside{false};
  std::promise<void> release;
  auto released = release.get_future().share();
  out->SetOnNeedData([&, released](uint32_t, std::span<uint8_t>) -> size_t {
    inside.store(true);
    if (calls.fetch_add(1) == 0) {
      entered.set_value();
      released.wait();
    }
    inside.store(false);
    return 0;
  });
  ASSERT_TRUE(out->Start());
  ASSERT_EQ(entered.get_future().wait_for(kRecordWait), std::future_status::ready);
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    (void)out->Stop();
    EXPECT_FALSE(inside.load()) << "Stop returned while the callback ran";
    stopped.store(true);
  });
  // Adapters that gave up after a wait of a second returned here with the
  // callback still running; Stop must still be waiting well after that (a
  // slow machine only makes it wait longer).
  EXPECT_FALSE(WaitUntil([&] { return stopped.load(); }, std::chrono::milliseconds(1500)))
      << "Stop returned while the callback was held";
  release.set_value();
  stopper.join();
  EXPECT_TRUE(stopped.load());
  const int stoppedAt = calls.load();
  out->Close();
  EXPECT_EQ(calls.load(), stoppedAt);

  auto self = OpenSpeaker();
  ASSERT_TRUE(self);
  std::promise<void> closedInside;
  std::atomic<bool> once{false};
  std::shared_ptr<engine::AudioOutput> dev = self;
  self->SetOnNeedData([&, dev](uint32_t, std::span<uint8_t>) -> size_t {
    if (once.exchange(true)) return 0;
    (void)dev->Stop();
    dev->Close();
    closedInside.set_value();
    return 0;
  });
  ASSERT_TRUE(self->Start());
  ASSERT_EQ(closedInside.get_future().wait_for(kRecordWait), std::future_status::ready);
  self->SetOnNeedData(nullptr);  // lets go of the device the callback held
}

TEST_F(PulseOutputTest, OpensDefaultFallsBackForUnparsableIdsAndRejectsUnknownNames) {
  for (const std::string id : {"", "not hex", "abc"}) {
    auto out = NewPulseOutput(id);
    ASSERT_TRUE(out) << "id \"" << id << "\": " << out.error().Text();
    EXPECT_TRUE((*out)->Start());
    EXPECT_TRUE((*out)->Stop());
    (*out)->Close();
  }
  auto bad = NewPulseOutput(formatPulseDeviceID("no_such_sink_" + sink_->Name()));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with("initializing playback device: ")) << bad.error().Text();
}

}  // namespace
}  // namespace talvox::devices::pulse
