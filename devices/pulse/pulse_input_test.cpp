#include "devices/pulse/pulse_input.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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
using testing::FrameLog;
using testing::NullSink;
using talvox::testing::WaitUntil;

// Generous: these only bound a failing run. Conditions count frames, never
// wall time, so the tests hold on a loaded machine.
constexpr auto kWait = 30s;
// Longer than any wait Stop or Close may do while the adapter works.
constexpr auto kHangBound = 15s;

constexpr double kPi = 3.14159265358979323846;

double rms(std::span<const int16_t> s) {
  double sum = 0;
  for (int16_t v : s) sum += (v / 32768.0) * (v / 32768.0);
  return s.empty() ? 0 : std::sqrt(sum / static_cast<double>(s.size()));
}

// Each test captures from the monitor of a null sink of its own and plays
// into that sink with pacat, so tests running beside it cannot leak in.
class PulseInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* server = std::getenv("PULSE_SERVER");
    if (server == nullptr || *server == '\0') {
      GTEST_SKIP() << "PULSE_SERVER is not set: these tests need a PulseAudio server "
                      "(scripts/test starts one)";
    }
    auto sink = NullSink::Load("mic");
    ASSERT_TRUE(sink) << sink.error().Text();
    sink_ = std::move(*sink);
    dir_ = std::filesystem::temp_directory_path() /
           ("talvox-input-test-" + std::to_string(getpid()) + "-" + sink_->Name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    player_.reset();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  std::shared_ptr<engine::AudioInput> OpenMic() {
    auto in = NewPulseInput(formatPulseDeviceID(sink_->MonitorName()));
    EXPECT_TRUE(in) << in.error().Text();
    return in ? *in : nullptr;
  }

  // Plays samples into the test's sink ("the microphone").
  void Play(const std::vector<int16_t>& samples) {
    const auto file = dir_ / "play.raw";
    const auto bytes = testing::ToBytes(samples);
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    auto p = ChildProcess::Spawn({"pacat", "-d", sink_->Name(), "--raw", "--rate=48000", "--channels=1",
                                  "--format=s16le", "--latency-msec=20", file.string()},
                                 {});
    ASSERT_TRUE(p) << p.error().Text();
    player_ = std::move(*p);
  }

  static std::vector<int16_t> Tone(double seconds, double amplitude, double hz) {
    std::vector<int16_t> s(static_cast<std::size_t>(seconds * 48000));
    for (std::size_t i = 0; i < s.size(); ++i) {
      s[i] = static_cast<int16_t>(std::lround(amplitude * std::sin(2 * kPi * hz * i / 48000.0)));
    }
    return s;
  }

  std::unique_ptr<NullSink> sink_;
  std::filesystem::path dir_;
  std::unique_ptr<ChildProcess> player_;
};

TEST_F(PulseInputTest, ToneArrivesInExact960SampleFramesAtItsLevel) {
  auto in = OpenMic();
  ASSERT_TRUE(in);
  FrameLog log;
  in->SetOnFrame([&](std::span<uint8_t> f) { log.Add(f); });
  ASSERT_TRUE(in->Start());
  Play(Tone(1.5, 8000, 1000));

  // Wait for 25 frames that carry the tone.
  std::vector<double> levels;
  WaitUntil(
      [&] {
        levels.clear();
        const auto samples = log.Samples();
        for (std::size_t i = 0; i + 960 <= samples.size(); i += 960) {
          const double r = rms(std::span(samples).subspan(i, 960));
          if (r > 0.05) levels.push_back(r);
        }
        return levels.size() >= 25;
      },
      kWait);
  ASSERT_TRUE(in->Stop());
  in->Close();

  ASSERT_GE(levels.size(), 25u) << "the tone did not arrive";
  for (std::size_t size : log.Sizes()) ASSERT_EQ(size, 1920u);
  std::sort(levels.begin(), levels.end());
  const double expected = 8000 / 32768.0 / std::sqrt(2.0);
  EXPECT_NEAR(levels[levels.size() / 2], expected, 0.005);
}

TEST_F(PulseInputTest, VolumeAndMuteApplyToCapturedSamples) {
  auto in = OpenMic();
  ASSERT_TRUE(in);
  FrameLog log;
  in->SetOnFrame([&](std::span<uint8_t> f) { log.Add(f); });
  ASSERT_TRUE(in->Start());
  // Longer than the test may take on a loaded machine; pacat stops with it.
  std::vector<int16_t> pattern(48000 * 40);
  for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = i % 2 ? 3 : -3;
  Play(pattern);

  // The values seen in 15 frames captured after the setting took hold (one
  // frame may be in flight while it changes).
  auto valuesAfterSetting = [&] {
    const std::size_t from = log.Calls() + 2;
    EXPECT_TRUE(log.WaitCalls(from + 15, kWait));
    const auto s = log.SamplesFrom(from);
    return std::set<int16_t>(s.begin(), s.end());
  };
  // Wait until the pattern flows.
  ASSERT_TRUE(WaitUntil([&] { return valuesAfterSetting().count(-3) > 0; }, kWait)) << "the pattern did not arrive";

  struct Case {
    double volume;
    std::set<int16_t> want;
  };
  const Case cases[] = {
      {0.5, {-1, 1}},    // truncation toward zero
      {1.5, {-3, 3}},    // clamped to 1: unchanged
      {-0.2, {0}},       // clamped to 0: silence
      {1.0, {-3, 3}},
  };
  for (const auto& c : cases) {
    in->SetVolume(c.volume);
    // pacat's stream may run dry on a loaded machine, which puts silence
    // between the samples; any other value is a fault.
    auto seen = valuesAfterSetting();
    if (c.want != std::set<int16_t>{0}) seen.erase(0);
    EXPECT_EQ(seen, c.want) << "volume " << c.volume;
  }

  in->SetMuted(true);
  // The frame in flight while muting may still arrive, nothing after it; a
  // running device delivers about twenty frames in this window (a loaded
  // machine can only make it deliver fewer).
  const std::size_t mutedAt = log.Calls();
  std::this_thread::sleep_for(400ms);
  EXPECT_LE(log.Calls(), mutedAt + 1) << "a muted device called the engine";
  in->SetMuted(false);
  EXPECT_TRUE(log.WaitCalls(log.Calls() + 5, kWait)) << "capture did not resume after unmuting";

  ASSERT_TRUE(in->Stop());
  in->Close();
}

TEST_F(PulseInputTest, StopEndsCallbacksAndStartResumesThem) {
  auto in = OpenMic();
  ASSERT_TRUE(in);
  FrameLog log;
  in->SetOnFrame([&](std::span<uint8_t> f) { log.Add(f); });
  for (int round = 0; round < 3; ++round) {
    const std::size_t before = log.Calls();
    ASSERT_TRUE(in->Start()) << "round " << round;
    ASSERT_TRUE(log.WaitCalls(before + 5, kWait)) << "no frames in round " << round;
    ASSERT_TRUE(in->Stop());
    const std::size_t stoppedAt = log.Calls();
    // Nothing may follow; a running device delivers about ten frames in this
    // window.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(log.Calls(), stoppedAt) << "callback after Stop in round " << round;
  }
  in->Close();
  for (std::size_t size : log.Sizes()) ASSERT_EQ(size, 1920u);
}

// Close while running returns and ends the callbacks; how long it takes is a
// benchmark figure (bench/pulse_bench.cpp), the bound here only catches a hang.
TEST_F(PulseInputTest, CloseWhileRunningReturnsAndEndsCallbacks) {
  auto in = OpenMic();
  ASSERT_TRUE(in);
  FrameLog log;
  in->SetOnFrame([&](std::span<uint8_t> f) { log.Add(f); });
  ASSERT_TRUE(in->Start());
  ASSERT_TRUE(log.WaitCalls(3, kWait));
  const auto t0 = std::chrono::steady_clock::now();
  in->Close();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, kHangBound);
  const std::size_t closedAt = log.Calls();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(log.Calls(), closedAt);
  in->Close();  // a second close is harmless
}

TEST_F(PulseInputTest, StopWaitsForTheCallbackUnderWayAndCloseJoins) {
  // Stop is a handshake: a frame being delivered is finished before Stop
  // returns, so no callback of the device runs once it has. A callback that
  // stops and closes its own device returns (it cannot wait for itself).
  auto in = OpenMic();
  ASSERT_TRUE(in);
  std::promise<void> entered;
  std::atomic<int> calls{0};
  std::atomic<bool> inside{false};
  std::promise<void> release;
  auto released = release.get_future().share();
  in->SetOnFrame([&, released](std::span<uint8_t>) {
    inside.store(true);
    if (calls.fetch_add(1) == 0) {
      entered.set_value();
      released.wait();
    }
    inside.store(false);
  });
  ASSERT_TRUE(in->Start());
  ASSERT_EQ(entered.get_future().wait_for(kWait), std::future_status::ready);
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    (void)in->Stop();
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
  in->Close();
  EXPECT_EQ(calls.load(), stoppedAt);

  auto self = OpenMic();
  ASSERT_TRUE(self);
  std::promise<void> closedInside;
  std::atomic<bool> once{false};
  std::shared_ptr<engine::AudioInput> dev = self;
  self->SetOnFrame([&, dev](std::span<uint8_t>) {
    if (once.exchange(true)) return;
    (void)dev->Stop();
    dev->Close();
    closedInside.set_value();
  });
  ASSERT_TRUE(self->Start());
  ASSERT_EQ(closedInside.get_future().wait_for(kWait), std::future_status::ready);
  self->SetOnFrame(nullptr);  // lets go of the device the callback held
}

TEST_F(PulseInputTest, OpensDefaultAndFallsBackToItForUnparsableIds) {
  for (const std::string id : {"", "zz", "414", "00"}) {
    auto in = NewPulseInput(id);
    ASSERT_TRUE(in) << "id \"" << id << "\": " << in.error().Text();
    FrameLog log;
    (*in)->SetOnFrame([&](std::span<uint8_t> f) { log.Add(f); });
    ASSERT_TRUE((*in)->Start());
    EXPECT_TRUE(log.WaitCalls(3, kWait)) << "id \"" << id << "\"";
    EXPECT_TRUE((*in)->Stop());
    (*in)->Close();
  }
}

TEST_F(PulseInputTest, UnknownDeviceNameIsAnOpenError) {
  auto in = NewPulseInput(formatPulseDeviceID("no_such_source_" + sink_->Name()));
  ASSERT_FALSE(in);
  EXPECT_TRUE(in.error().Text().starts_with("initializing capture device: ")) << in.error().Text();
  EXPECT_GT(in.error().Text().size(), std::string("initializing capture device: ").size());
}

}  // namespace
}  // namespace talvox::devices::pulse
