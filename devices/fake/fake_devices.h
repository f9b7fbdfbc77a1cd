#pragma once

// Fake audio devices for engine tests: a capture device that delivers
// 960-sample frames from its own thread at a chosen pace (or on demand from
// the test), a playback device that pulls frames on its own thread and keeps
// everything it was given, and factories that hand them out or fail on
// request. They follow the real adapters' rules: mute drops frames, volume
// scales samples with truncation toward zero, a short playback answer is
// padded with silence.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "engine/devices.h"
#include "tests/support/wait_until.h"

namespace talvox::devices::fake {

inline constexpr size_t kFakeFrameSamples = 960;

// Fills one frame of samples; `index` counts frames delivered by this device.
using FrameSource = std::function<void(uint64_t index, std::span<int16_t> samples)>;

class FakeInput : public engine::AudioInput {
 public:
  // period 0: no thread; frames are delivered only by Deliver().
  FakeInput(std::string deviceID, std::chrono::microseconds period, FrameSource source);
  ~FakeInput() override;

  void Close() override;
  void SetMuted(bool muted) override;
  void SetOnFrame(engine::FrameCallback onFrame) override;
  void SetVolume(double volume) override;
  Status Start() override;
  Status Stop() override;
  // No sound server in between: nothing to report.
  std::chrono::nanoseconds Latency() const override { return std::chrono::nanoseconds{0}; }

  // Delivers one frame on the calling thread, as the device thread would.
  void Deliver(std::span<const int16_t> samples);
  // Delivers raw bytes on the calling thread.
  void DeliverBytes(std::span<uint8_t> bytes);

  const std::string& DeviceID() const { return deviceID_; }
  bool Started() const { return started_; }
  bool Closed() const { return closed_; }
  bool Muted() const;
  double Volume() const;
  uint64_t FramesDelivered() const { return delivered_; }
  // Makes the next Start fail.
  void FailStart(bool fail) { failStart_ = fail; }

 private:
  void run();
  void deliverLocked(std::vector<uint8_t>& scratch);

  const std::string deviceID_;
  const std::chrono::microseconds period_;
  FrameSource source_;

  mutable std::mutex mu_;  // guards onFrame_, muted_, volume_
  engine::FrameCallback onFrame_;
  bool muted_ = false;
  double volume_ = 1.0;

  std::mutex runMu_;  // guards the thread and the stop flag
  std::condition_variable runCv_;
  bool stopping_ = false;
  std::thread thread_;

  std::atomic<bool> started_{false};
  std::atomic<bool> closed_{false};
  std::atomic<bool> failStart_{false};
  std::atomic<uint64_t> delivered_{0};
};

class FakeOutput : public engine::AudioOutput {
 public:
  // period 0: no thread; frames are pulled only by Pull().
  FakeOutput(std::string deviceID, std::chrono::microseconds period);
  ~FakeOutput() override;

  void Close() override;
  void SetOnNeedData(engine::NeedDataCallback onNeedData) override;
  void SetVolume(double volume) override;
  Status Start() override;
  Status Stop() override;
  // No sound server in between: nothing to report.
  std::chrono::nanoseconds Latency() const override { return std::chrono::nanoseconds{0}; }

  // Pulls one block of frameCount samples on the calling thread and returns
  // the bytes played (after volume), also appended to Played().
  std::vector<uint8_t> Pull(uint32_t frameCount);

  const std::string& DeviceID() const { return deviceID_; }
  bool Started() const { return started_; }
  bool Closed() const { return closed_; }
  double Volume() const;
  // Everything played so far, as samples.
  std::vector<int16_t> Played() const;
  size_t PlayedSamples() const;
  // What was played after the first `from` samples (empty when fewer were).
  std::vector<int16_t> PlayedSince(size_t from) const;
  void FailStart(bool fail) { failStart_ = fail; }

 private:
  void run();

  const std::string deviceID_;
  const std::chrono::microseconds period_;

  mutable std::mutex mu_;  // guards onNeedData_, volume_
  engine::NeedDataCallback onNeedData_;
  double volume_ = 1.0;

  mutable std::mutex playedMu_;
  std::vector<int16_t> played_;

  std::mutex runMu_;
  std::condition_variable runCv_;
  bool stopping_ = false;
  std::thread thread_;

  std::atomic<bool> started_{false};
  std::atomic<bool> closed_{false};
  std::atomic<bool> failStart_{false};
};

// Hands out fake devices and remembers them; can be told to fail opening or
// starting. Thread-safe.
class FakeDevices {
 public:
  struct Config {
    std::chrono::microseconds inputPeriod{20000};
    std::chrono::microseconds outputPeriod{20000};
    FrameSource source{};  // empty: silence
    bool failOpenInput = false;
    bool failOpenOutput = false;
    bool failStartInput = false;
    bool failStartOutput = false;
  };

  FakeDevices();
  explicit FakeDevices(Config config);

  engine::AudioInputFactory InputFactory();
  engine::AudioOutputFactory OutputFactory();

  void SetConfig(Config config);
  Config GetConfig() const;

  std::vector<std::shared_ptr<FakeInput>> Inputs() const;
  std::vector<std::shared_ptr<FakeOutput>> Outputs() const;
  std::shared_ptr<FakeInput> LastInput() const;
  std::shared_ptr<FakeOutput> LastOutput() const;
  // Devices handed out and not closed yet.
  int OpenCount() const;
  // Waits until the capture device started last has delivered `frames`
  // frames; false on timeout.
  bool WaitForInputFrames(uint64_t frames, std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex mu_;
  Config config_;
  std::vector<std::shared_ptr<FakeInput>> inputs_;
  std::vector<std::shared_ptr<FakeOutput>> outputs_;
};

}  // namespace talvox::devices::fake
