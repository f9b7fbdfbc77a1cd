#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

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

  // Stops the device and completes the file; safe at any time: before
  // Start, while another thread starts it, twice, from inside the callback
  // (the frame under way is then not written). Start fails after it.
  void Close() override;
  void SetOnNeedData(engine::NeedDataCallback onNeedData) override;
  void SetVolume(double volume) override;
  // Error: "device is closed".
  Status Start() override;
  Status Stop() override;
  // No sound server in between: nothing to report.
  std::chrono::nanoseconds Latency() const override { return std::chrono::nanoseconds{0}; }

  struct Core;  // internal

 private:
  explicit WavFileOutput(SNDFILE* file);

  std::mutex runMu_;  // orders Start and Close
  bool closed_ = false;  // under runMu_
  std::shared_ptr<Core> core_;  // shared with the worker's steps
  PacedWorker worker_;
};

}  // namespace talvox::devices::file
