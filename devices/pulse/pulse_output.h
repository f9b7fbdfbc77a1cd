#pragma once

#include <memory>
#include <string>

#include "engine/devices.h"
#include "engine/error.h"

namespace talvox::devices::pulse {

// A playback device on the PulseAudio server: 48 kHz mono signed 16-bit. The
// engine's callback is asked for exactly 480 samples per call, on a thread of
// the adapter, as the server asks for data in its own sizes. What the callback
// writes is played, the rest of the frame is silence, and the volume is
// applied on the way out.
class PulseOutput final : public engine::AudioOutput {
 public:
  ~PulseOutput() override;

  // Releases the device; a running device is stopped first. Waits for a
  // callback under way and joins the adapter's thread (the engine's callbacks
  // never wait for anything a closing thread holds); from inside the
  // callback it only tells the thread to end.
  void Close() override;
  void SetOnNeedData(engine::NeedDataCallback onNeedData) override;
  // Limited to [0, 1]; samples become trunc(s × volume). Not-a-number is ignored.
  void SetVolume(double volume) override;
  Status Start() override;
  // After Stop returns, the callback is not called again until Start; what
  // the server still held for playing is dropped.
  Status Stop() override;
  std::chrono::nanoseconds Latency() const override;

  // How often the server ran out of data to play since the device opened,
  // and how often of those it cut audio that was louder than comfort noise.
  // After each heard one the device buffers one period (10 ms) more, up to
  // ten; underflows in silence (a call being set up) leave it as it is.
  uint64_t Underflows() const;
  uint64_t HeardUnderflows() const;

  struct Core;  // internal

 private:
  friend Result<std::shared_ptr<engine::AudioOutput>> NewPulseOutput(const std::string& deviceID);
  PulseOutput() = default;

  std::shared_ptr<Core> core_;
};

// Opens the playback device with the given identifier text (see
// parsePulseDeviceID; empty or unparsable text selects the system default).
// The device is not started. Errors: "initializing audio context: …",
// "initializing playback device: …".
Result<std::shared_ptr<engine::AudioOutput>> NewPulseOutput(const std::string& deviceID);

}  // namespace talvox::devices::pulse
