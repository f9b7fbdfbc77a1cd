#pragma once

#include <chrono>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "devices/file/paced_worker.h"
#include "engine/devices.h"

namespace talvox::devices::file {

// A capture device that plays a sound file into the engine: one 960-sample
// frame every 20 ms on its own thread, then silence (or the file again when
// looping). Any file libsndfile reads is accepted and converted to 48 kHz
// mono 16-bit.
class WavFileInput final : public engine::AudioInput {
 public:
  // Reads the whole file. Errors: "reading <path>: <reason>".
  static Result<std::shared_ptr<WavFileInput>> Open(const std::string& path, bool loop);
  // A device that captures silence (no file).
  static std::shared_ptr<WavFileInput> Silence();
  ~WavFileInput() override;

  void Close() override;
  void SetMuted(bool muted) override;
  void SetOnFrame(engine::FrameCallback onFrame) override;
  void SetVolume(double volume) override;
  Status Start() override;
  Status Stop() override;
  // No sound server in between: nothing to report.
  std::chrono::nanoseconds Latency() const override { return std::chrono::nanoseconds{0}; }

  // The converted samples (48 kHz mono).
  const std::vector<int16_t>& Samples() const { return samples_; }

 private:
  WavFileInput(std::vector<int16_t> samples, bool loop);
  void Step();  // worker thread: one frame

  const std::vector<int16_t> samples_;
  const bool loop_;
  size_t position_ = 0;                      // worker thread only
  std::array<uint8_t, 1920> frame_{};        // worker thread only

  std::shared_mutex mu_;  // guards onFrame_, muted_, volume_
  engine::FrameCallback onFrame_;
  bool muted_ = false;
  double volume_ = 1.0;

  PacedWorker worker_;
};

// Decodes a sound file into 48 kHz mono 16-bit samples: channels are
// averaged, other rates are resampled by linear interpolation.
Result<std::vector<int16_t>> ReadSoundFile(const std::string& path);

}  // namespace talvox::devices::file
