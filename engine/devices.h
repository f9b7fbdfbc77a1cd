#pragma once

// The engine's audio device interfaces: what a capture or playback device and
// a device lister implement, and the factories through which the engine opens
// devices. The adapters (devices/) build on this header alone.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "engine/error.h"

namespace talvox::engine {

// An audio device as listed by a DeviceManager.
// JSON: {"id": ..., "name": ..., "isDefault": true|false}.
struct DeviceInfo {
  std::string ID;
  std::string Name;
  bool IsDefault = false;
  bool operator==(const DeviceInfo&) const = default;
};

// Capture frame hook: called on the device's own thread with each captured
// frame (48 kHz mono s16le, normally 960 samples = 1920 bytes). The bytes
// belong to the device and are valid only during the call; the engine may
// rewrite them in place.
using FrameCallback = std::function<void(std::span<uint8_t> frame)>;

// Playback hook: called on the device's own thread when it needs frameCount
// samples. `out` is the device's buffer of 2 * frameCount bytes; the hook
// writes PCM from its start and returns how many bytes it wrote (at most
// out.size()). The device zeroes whatever the hook did not write; returning 0
// means silence.
using NeedDataCallback = std::function<size_t(uint32_t frameCount, std::span<uint8_t> out)>;

// A capture device. The engine sets the hook before Start, stops a started
// device before Close, and calls Close once.
class AudioInput {
 public:
  virtual ~AudioInput() = default;
  virtual void Close() = 0;
  virtual void SetMuted(bool muted) = 0;
  virtual void SetOnFrame(FrameCallback onFrame) = 0;
  // Clamped to [0, 1] by the device.
  virtual void SetVolume(double volume) = 0;
  virtual Status Start() = 0;
  virtual Status Stop() = 0;
  // How long ago the newest sample of the frame being delivered was captured:
  // the sound server's capture latency plus the device's own buffering.
  // Any thread, never blocks; zero when unknown (file and test devices).
  virtual std::chrono::nanoseconds Latency() const { return std::chrono::nanoseconds{0}; }
};

// A playback device. Same lifecycle as AudioInput.
class AudioOutput {
 public:
  virtual ~AudioOutput() = default;
  virtual void Close() = 0;
  virtual void SetOnNeedData(NeedDataCallback onNeedData) = 0;
  // Clamped to [0, 1] by the device.
  virtual void SetVolume(double volume) = 0;
  virtual Status Start() = 0;
  virtual Status Stop() = 0;
  // How long until a sample handed over now is heard: the sound server's
  // playback latency plus the device's own buffering. Any thread, never
  // blocks; zero when unknown (file and test devices).
  virtual std::chrono::nanoseconds Latency() const { return std::chrono::nanoseconds{0}; }
};

// What a DeviceManager reports when devices change.
struct DeviceEvent {
  // The system default microphone / speakers is now another device.
  bool DefaultInputChanged = false;
  bool DefaultOutputChanged = false;
  bool operator==(const DeviceEvent&) const = default;
};

// Lists the machine's audio devices.
class DeviceManager {
 public:
  virtual ~DeviceManager() = default;
  virtual Result<std::vector<DeviceInfo>> ListInputDevices() = 0;
  virtual Result<std::vector<DeviceInfo>> ListOutputDevices() = 0;
  // Reports devices that come or go and changes of the system defaults to
  // `onChange`, on a thread of the manager, one call at a time; changes that
  // happen during a call may be reported together in the next. An empty
  // function stops the reports: once that call returns no report runs (so
  // never call it from inside a report). One listener at a time; managers
  // that cannot watch ignore it.
  virtual void SetOnChange(std::function<void(const DeviceEvent&)> onChange) { (void)onChange; }
};

// Open a device by its id text; an empty (or unparsable) id means the system
// default device. The device comes back constructed but not started.
using AudioInputFactory =
    std::function<Result<std::shared_ptr<AudioInput>>(const std::string& deviceID)>;
using AudioOutputFactory =
    std::function<Result<std::shared_ptr<AudioOutput>>(const std::string& deviceID)>;

}  // namespace talvox::engine
