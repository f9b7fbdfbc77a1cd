#pragma once

// What the shell gives the engine: the server address, the notification hooks,
// the audio device factories and enumerator, and the latency probe's settings.
// This header stands alone so the device adapters can implement the device
// interfaces without pulling in the rest of the engine.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "engine/audio/receive_stream.h"
#include "engine/error.h"

namespace talvox::probe {
struct Options;
}

namespace talvox::engine {

// A member of the room as the page sees it. JSON: {"id": ..., "nickname": ...}.
struct PeerInfo {
  std::string ID;
  std::string Nickname;
  bool operator==(const PeerInfo&) const = default;
};

// An audio device as listed by a DeviceManager.
// JSON: {"id": ..., "name": ..., "isDefault": true|false}.
struct DeviceInfo {
  std::string ID;
  std::string Name;
  bool IsDefault = false;
  bool operator==(const DeviceInfo&) const = default;
};

// JSON texts of the records above (keys "id", "name", "isDefault", "nickname").
std::string ToJson(const DeviceInfo& d);
std::string ToJson(const std::vector<DeviceInfo>& ds);
std::string ToJson(const PeerInfo& p);
std::string ToJson(const std::vector<PeerInfo>& ps);
// Quotes and escapes a text as a JSON string literal.
std::string JsonQuote(const std::string& s);

// Notification hooks. Each may be empty; the engine calls only those set.
// They run on engine threads (message loop, level loop, signaling reader), so
// they must be thread-safe. OnSelfInfo and OnExistingPeers run while the engine
// mutex is held: their handlers must not call back into the engine.
struct Callbacks {
  std::function<void(const std::string& peerID, const std::string& nickname)> OnSelfInfo;
  std::function<void(const std::string& peerID, const std::string& nickname)> OnPeerJoined;
  std::function<void(const std::string& peerID)> OnPeerLeft;
  std::function<void(const std::vector<PeerInfo>& peers)> OnExistingPeers;
  std::function<void(const std::map<std::string, double>& levels)> OnAudioLevels;
  // The room server is unreachable; the call goes on over the existing
  // connections while the engine redials. maxAttempts is 0: the attempts are
  // bounded by time (Options::ServerRetryBudget), not by count.
  std::function<void(int attempt, int maxAttempts)> OnReconnecting;
  // The room server took the member back (same peer id when it could).
  std::function<void()> OnReconnected;
  std::function<void()> OnDisconnected;
  // A peer's connection went silent; it keeps its place, gain and mute
  // until it comes back (OnPeerReconnected) or fails (OnPeerLeft).
  std::function<void(const std::string& peerID)> OnPeerReconnecting;
  std::function<void(const std::string& peerID)> OnPeerReconnected;
  // The session ended by itself, just before OnDisconnected: the room server
  // stayed away past the retry budget ("lost the room server") or refused
  // the rejoin ("the room no longer exists on the server", ...).
  std::function<void(const std::string& reason)> OnSessionEnded;
  // The way the audio travels to a peer became known or changed: "direct"
  // (same network), "direct through NAT" or "relayed" (through a TURN relay).
  std::function<void(const std::string& peerID, const std::string& route)> OnPeerRoute;
  // No way to a peer was found (its connection failed before it ever carried
  // audio): the peer stays in the room, but nobody hears it and it hears
  // nobody. OnPeerLeft follows when it leaves.
  std::function<void(const std::string& peerID)> OnPeerUnreachable;
  // The machine's audio devices changed: one came or went, or the system
  // default changed. inputLost / outputLost: the chosen device went away, so
  // the engine forgot it and uses the system default (during a session it
  // has already reopened the devices). Runs on the device manager's thread.
  std::function<void(bool inputLost, bool outputLost)> OnDevicesChanged;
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

// The one operation through which the engine sends every outgoing packet:
// the mesh implements it by writing the packet to every peer connection.
class AudioBroadcaster {
 public:
  virtual ~AudioBroadcaster() = default;
  virtual void BroadcastAudio(std::span<const uint8_t> packet) = 0;
};

// Engine configuration, copied into the engine by New.
struct Options {
  // Signaling server URL; empty means TALVOX_SERVER_URL, then the built-in
  // default.
  std::string ServerURL;
  talvox::engine::Callbacks Callbacks;
  AudioInputFactory CreateAudioInput;
  AudioOutputFactory CreateAudioOutput;
  // May be empty.
  std::shared_ptr<talvox::engine::DeviceManager> DeviceManager;
  // The latency probe's settings; empty means the zero settings (probe off,
  // no files, no echo requests, no pings).
  std::shared_ptr<const talvox::probe::Options> Probe;
  // How long the engine keeps redialing an unreachable room server before it
  // ends the session, and after how long a silent server connection counts
  // as lost (0: never).
  std::chrono::milliseconds ServerRetryBudget{120000};
  std::chrono::milliseconds ServerIdleTimeout{20000};
  // What the receive side does about lost, late and jittery packets (loss
  // concealment, FEC, adaptive playout); all on by default. FEC off also keeps
  // the encoder from adding FEC data.
  talvox::audio::ReceiveOptions Receive;
};

}  // namespace talvox::engine
