// Devices switched again and again while audio flows through all three
// paths and another thread polls the engine the way the page does. Built
// for ThreadSanitizer too, where a race between the paths, the switching and
// the polling fails the run.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <memory>
#include <thread>

#include "devices/fake/fake_devices.h"
#include "engine/audio/level.h"
#include "engine/engine.h"
#include "engine/engine_test_access.h"
#include "tests/support/wait_until.h"

namespace talvox::engine {
namespace {

using namespace std::chrono_literals;

constexpr int kSwitches = 50;
constexpr auto kWait = 60s;  // generous: only a hang runs into it

class NoBroadcast : public AudioBroadcaster {
 public:
  void BroadcastAudio(std::span<const uint8_t>) override {}
};

class TwoOfEach : public DeviceManager {
 public:
  Result<std::vector<DeviceInfo>> ListInputDevices() override {
    return std::vector<DeviceInfo>{{"mic-a", "Mic A", true}, {"mic-b", "Mic B", false}};
  }
  Result<std::vector<DeviceInfo>> ListOutputDevices() override {
    return std::vector<DeviceInfo>{{"spk-a", "Speakers A", true}, {"spk-b", "Speakers B", false}};
  }
  void SetOnChange(std::function<void(const DeviceEvent&)>) override {}
};

// How many callbacks of each kind run at this moment, and the most seen at once.
struct Overlap {
  std::atomic<int> capture{0}, playback{0};
  std::atomic<int> maxCapture{0}, maxPlayback{0};
  std::atomic<uint64_t> captureCalls{0}, playbackCalls{0};

  static void Enter(std::atomic<int>& now, std::atomic<int>& most) {
    const int n = now.fetch_add(1) + 1;
    int m = most.load();
    while (n > m && !most.compare_exchange_weak(m, n)) {
    }
  }
};

// Devices that count their callbacks around the engine's.
class CountedInput : public AudioInput {
 public:
  CountedInput(std::shared_ptr<AudioInput> in, Overlap* o) : in_(std::move(in)), o_(o) {}
  void Close() override { in_->Close(); }
  void SetMuted(bool muted) override { in_->SetMuted(muted); }
  void SetOnFrame(FrameCallback onFrame) override {
    in_->SetOnFrame([o = o_, cb = std::move(onFrame)](std::span<uint8_t> frame) {
      Overlap::Enter(o->capture, o->maxCapture);
      ++o->captureCalls;
      if (cb) cb(frame);
      --o->capture;
    });
  }
  void SetVolume(double volume) override { in_->SetVolume(volume); }
  Status Start() override { return in_->Start(); }
  Status Stop() override { return in_->Stop(); }
  std::chrono::nanoseconds Latency() const override { return in_->Latency(); }

 private:
  std::shared_ptr<AudioInput> in_;
  Overlap* o_;
};

class CountedOutput : public AudioOutput {
 public:
  CountedOutput(std::shared_ptr<AudioOutput> out, Overlap* o) : out_(std::move(out)), o_(o) {}
  void Close() override { out_->Close(); }
  void SetOnNeedData(NeedDataCallback onNeedData) override {
    out_->SetOnNeedData([o = o_, cb = std::move(onNeedData)](uint32_t frames, std::span<uint8_t> buf) -> size_t {
      Overlap::Enter(o->playback, o->maxPlayback);
      ++o->playbackCalls;
      const size_t n = cb ? cb(frames, buf) : 0;
      --o->playback;
      return n;
    });
  }
  void SetVolume(double volume) override { out_->SetVolume(volume); }
  Status Start() override { return out_->Start(); }
  Status Stop() override { return out_->Stop(); }
  std::chrono::nanoseconds Latency() const override { return out_->Latency(); }

 private:
  std::shared_ptr<AudioOutput> out_;
  Overlap* o_;
};

size_t ThreadCount() {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                           std::filesystem::directory_iterator{}));
}

std::vector<uint8_t> OpusPacket() {
  auto enc = audio::NewOpusEncoder();
  std::vector<int16_t> pcm(audio::kFrameSamples);
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<int16_t>(4000 * std::sin(i * 0.06));
  return *(*enc)->Encode(pcm);
}

TEST(DeviceSwitchStress, SwitchingWhileAudioFlowsAndThePagePolls) {
  // A first thread makes the runtime start its own helpers (ThreadSanitizer
  // has one) before the count.
  std::thread([] {}).join();
  const size_t threadsBefore = ThreadCount();
  Overlap overlap;
  {
    devices::fake::FakeDevices::Config cfg;
    cfg.inputPeriod = 5ms;
    cfg.outputPeriod = 5ms;
    cfg.source = [](uint64_t index, std::span<int16_t> s) {
      for (size_t i = 0; i < s.size(); ++i) {
        s[i] = static_cast<int16_t>(3000 * std::sin(static_cast<double>(index * s.size() + i) * 0.05));
      }
    };
    devices::fake::FakeDevices devices(cfg);
    std::atomic<uint64_t> levelReports{0};
    Options o;
    o.CreateAudioInput = [&, f = devices.InputFactory()](const std::string& id) -> Result<std::shared_ptr<AudioInput>> {
      auto in = f(id);
      if (!in) return in;
      return std::make_shared<CountedInput>(*in, &overlap);
    };
    o.CreateAudioOutput = [&, f = devices.OutputFactory()](const std::string& id) -> Result<std::shared_ptr<AudioOutput>> {
      auto out = f(id);
      if (!out) return out;
      return std::make_shared<CountedOutput>(*out, &overlap);
    };
    o.DeviceManager = std::make_shared<TwoOfEach>();
    o.Callbacks.OnAudioLevels = [&](const std::map<std::string, double>&) { ++levelReports; };
    auto engine = Engine::New({}, o);
    // What a session provides to the capture path; the switches open the devices.
    EngineTestAccess::StandInSession(*engine, std::make_shared<NoBroadcast>(), "me");
    engine->SetMonitorEnabled(true);
    engine->SetAECEnabled(true);
    engine->SetCNGEnabled(true);

    // A peer that comes and goes, and whose packets keep arriving.
    auto addPeer = [&] { ASSERT_TRUE(EngineTestAccess::AddPeer(*engine, "peer")); };
    auto removePeer = [&] { EngineTestAccess::RemovePeer(*engine, "peer"); };
    addPeer();

    std::atomic<bool> stop{false};
    std::atomic<uint64_t> polls{0};
    std::thread receiver([&] {
      const auto packet = OpusPacket();
      while (!stop.load()) {
        EngineTestAccess::DeliverAudio(*engine, "peer", packet);
        std::this_thread::sleep_for(5ms);
      }
    });
    std::thread page([&] {
      for (uint64_t i = 0; !stop.load(); ++i) {
        EngineTestAccess::TickLevels(*engine);  // what the level loop does every 100 ms
        (void)engine->GetLatencyStats();
        (void)engine->GetPeerLatencies();
        (void)engine->GetEchoCancellerState();
        (void)engine->ListInputDevices();
        (void)engine->ListOutputDevices();
        engine->SetVolume(i % 2 ? 0.5 : 1.0);
        if (i % 7 == 0) engine->SetMonitorEnabled(i % 14 == 0);
        if (i % 10 == 5) removePeer();
        if (i % 10 == 0) addPeer();
        ++polls;
        std::this_thread::sleep_for(2ms);
      }
    });

    // The microphone and the speakers are switched from two threads at once
    // (a choice on the page while the device manager reports a change), each
    // waiting for audio on the new devices before its next switch.
    auto switcher = [&](bool input) {
      for (int i = 0; i < kSwitches; ++i) {
        const uint64_t capturedBefore = overlap.captureCalls.load();
        const uint64_t playedBefore = overlap.playbackCalls.load();
        const Status st = input ? engine->SetInputDevice(i % 2 ? "mic-b" : "mic-a")
                                : engine->SetOutputDevice(i % 2 ? "spk-b" : "spk-a");
        EXPECT_TRUE(st) << (input ? "input" : "output") << " switch " << i;
        EXPECT_TRUE(testing::WaitUntil(
            [&] {
              return overlap.captureCalls.load() >= capturedBefore + 3 &&
                     overlap.playbackCalls.load() >= playedBefore + 3;
            },
            kWait))
            << "no audio after " << (input ? "input" : "output") << " switch " << i;
      }
    };
    std::thread outputs(switcher, false);
    switcher(true);
    outputs.join();
    ASSERT_TRUE(testing::WaitUntil([&] { return polls.load() >= 10; }, kWait));
    stop.store(true);
    receiver.join();
    page.join();

    EXPECT_EQ(overlap.maxCapture.load(), 1) << "two capture callbacks ran at once";
    EXPECT_EQ(overlap.maxPlayback.load(), 1) << "two playback callbacks ran at once";
    // Every device but the last pair was closed; the last pair goes with the session.
    EXPECT_EQ(devices.OpenCount(), 2);
    // The capture thread reads the broadcaster: it is stopped (and joined)
    // before the stand-in session ends.
    ASSERT_TRUE(EngineTestAccess::ControlState(*engine).inputOpen);
    ASSERT_TRUE(EngineTestAccess::EndStandInSession(*engine));
    ASSERT_TRUE(engine->SetInputDevice(""));  // closes the devices outside a session
    EXPECT_EQ(devices.OpenCount(), 0);
    engine.reset();
  }
  EXPECT_TRUE(testing::WaitUntil([&] { return ThreadCount() <= threadsBefore; }, kWait))
      << ThreadCount() << " threads, " << threadsBefore << " before";
}

}  // namespace
}  // namespace talvox::engine
