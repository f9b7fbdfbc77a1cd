#pragma once

#include <chrono>
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "devices/file/paced_worker.h"
#include "engine/devices.h"

typedef struct sf_private_tag SNDFILE;

namespace talvox::devices::file {

// A playback device that records what the engine plays into a 48 kHz mono
// 16-bit WAV file: it asks for 960 samples every 20 ms on its own thread.
// The header's lengths are brought up to date every second while it records,
// so the file stays playable when the process dies without closing it.
class WavFileOutput final : public engine::AudioOutput {
 public:
  // Creates (or truncates) the file. Errors: "writing <path>: <reason>".
  static Result<std::shared_ptr<WavFileOutput>> Create(const std::string& path);
  // A device that plays into nothing.
  static std::shared_ptr<WavFileOutput> Discard();
  ~WavFileOutput() override;

  void Close() override;
  void SetOnNeedData(engine::NeedDataCallback onNeedData) override;
  void SetVolume(double volume) override;
  Status Start() override;
  Status Stop() override;
  // No sound server in between: nothing to report.
  std::chrono::nanoseconds Latency() const override { return std::chrono::nanoseconds{0}; }

 private:
  explicit WavFileOutput(SNDFILE* file);
  void Step(SNDFILE* file);  // worker thread: one frame

  std::shared_mutex mu_;  // guards onNeedData_, volume_
  engine::NeedDataCallback onNeedData_;
  double volume_ = 1.0;

  std::mutex runMu_;  // guards file_
  SNDFILE* file_ = nullptr;
  std::array<uint8_t, 1920> out_{};      // worker thread only
  std::array<int16_t, 960> samples_{};   // worker thread only
  uint32_t framesSinceHeader_ = 0;       // worker thread only
  PacedWorker worker_;
};

}  // namespace talvox::devices::file
