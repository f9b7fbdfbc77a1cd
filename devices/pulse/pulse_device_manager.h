#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "engine/devices.h"
#include "engine/error.h"

namespace talvox::devices::pulse {

enum class PulseDeviceKind { kCapture, kPlayback };

// Lists the server's sources (capture) or sinks (playback) in the server's
// order, each with ID = formatPulseDeviceID(name), Name = its description
// (the name when it has none) and IsDefault from the server's default source
// or sink. Monitor sources are not listed: people pick microphones. Uses a
// short-lived connection of its own, so listing never disturbs running
// devices. Errors: "initializing audio context: …", "enumerating devices: …".
Result<std::vector<engine::DeviceInfo>> listPulseDevices(PulseDeviceKind kind);

class PulseDeviceWatcher;

// The engine's device enumerator on the PulseAudio server. Its reports of
// changes come from a connection of their own (PulseDeviceWatcher); a server
// that cannot be watched leaves the manager listing without reporting.
class PulseDeviceManager final : public engine::DeviceManager {
 public:
  PulseDeviceManager();
  ~PulseDeviceManager() override;
  Result<std::vector<engine::DeviceInfo>> ListInputDevices() override;
  Result<std::vector<engine::DeviceInfo>> ListOutputDevices() override;
  void SetOnChange(std::function<void(const engine::DeviceEvent&)> onChange) override;

 private:
  std::mutex watchMu_;
  std::unique_ptr<PulseDeviceWatcher> watcher_;
};

}  // namespace talvox::devices::pulse
