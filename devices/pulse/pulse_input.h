#pragma once

#include <memory>
#include <string>

#include "engine/devices.h"
#include "engine/error.h"

namespace talvox::devices::pulse {

// A capture device on the PulseAudio server: 48 kHz mono signed 16-bit, the
// engine's frame callback called on a thread of the adapter with exactly 960
// samples per call, whatever sizes the server delivers in. The adapter owns
// its own server connection, so adapters never disturb one another.
class PulseInput final : public engine::AudioInput {
 public:
  ~PulseInput() override;

  // Releases the device; a running device is stopped first. Waits for a
  // callback under way and joins the adapter's thread (the engine's callbacks
  // never wait for anything a closing thread holds); from inside the
  // callback it only tells the thread to end.
  void Close() override;
  // While muted, captured frames are dropped and the callback is not called.
  void SetMuted(bool muted) override;
  void SetOnFrame(engine::FrameCallback onFrame) override;
  // Limited to [0, 1]; samples become trunc(s × volume). Not-a-number is ignored.
  void SetVolume(double volume) override;
  Status Start() override;
  // After Stop returns, the callback is not called again until Start.
  Status Stop() override;
  std::chrono::nanoseconds Latency() const override;

  struct Core;  // internal

 private:
  friend Result<std::shared_ptr<engine::AudioInput>> NewPulseInput(const std::string& deviceID);
  PulseInput() = default;

  std::shared_ptr<Core> core_;
};

// Opens the capture device with the given identifier text (see
// parsePulseDeviceID; empty or unparsable text selects the system default).
// The device is not started. Errors: "initializing audio context: …",
// "initializing capture device: …".
Result<std::shared_ptr<engine::AudioInput>> NewPulseInput(const std::string& deviceID);

}  // namespace talvox::devices::pulse
