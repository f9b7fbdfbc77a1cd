#pragma once

// The voice engine: one per process. It owns the processing stages, the mixer
// and the latency probe for its whole life, and for one room session the
// signaling client, the peer mesh, the audio devices and the background
// loops. The shell configures it through Options and hears from it through
// Options::Callbacks.
//
//   auto engine = talvox::engine::Engine::New(stopToken, options);
//   auto code = engine->HostRoom("Ann");      // or JoinRoom(code, "Bob")
//   ...
//   engine->Disconnect();
//
// Every public operation is safe to call from any thread, several at once.

#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "engine/error.h"
#include "engine/options.h"
#include "engine/probe/analyze.h"
#include "engine/probe/records.h"

namespace talvox::engine {

// The built-in signaling endpoint used when neither Options::ServerURL nor
// TALVOX_SERVER_URL names one: "wss://" + host + "/ws". The host is the
// build setting TALVOX_SIGNALING_HOST.
std::string DefaultServerURL();

class Engine {
 public:
  // Never fails. `ctx` is handed (through a token derived from it) to every
  // signaling client; requesting stop aborts dials in progress.
  [[nodiscard]] static std::unique_ptr<Engine> New(std::stop_token ctx, Options options);

  // Ends any session, waits for the engine's threads and for the peer
  // connections to finish closing: no callback runs after it returns (on the
  // WebRTC module's own threads the last wait is skipped). Callbacks may
  // still run during it, so do not destroy the engine while holding a lock
  // that a callback takes.
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // ---- room session ----

  // Creates a room; returns its code. Errors: "can't reach server",
  // "server error: <text>", "unexpected response: <type>",
  // "audio I/O factories not configured", "mic not available",
  // "audio output not available".
  Result<std::string> HostRoom(const std::string& nickname);
  // Joins a room. Errors as HostRoom, but a refusal is "room not found".
  Status JoinRoom(const std::string& roomCode, const std::string& nickname);
  // Ends the session; harmless outside one. OnDisconnected follows once.
  void Disconnect();

  // Session values; kept after the session ends.
  std::string PeerID() const;
  std::string RoomCode() const;
  std::string Nickname() const;
  // The resolved signaling URL.
  std::string ServerURL() const;
  // Names the signaling server of the sessions started from now on (a session
  // under way keeps its own); empty means TALVOX_SERVER_URL, then the built-in one.
  void SetServerURL(const std::string& url);
  // True between a successful HostRoom/JoinRoom and the teardown.
  bool InSession() const;

  // ---- live controls ----

  // Own microphone mute and volumes. Remembered and applied to every device
  // the engine opens later.
  void SetMuted(bool muted);
  void SetVolume(double volume);     // speaker
  void SetMicVolume(double volume);  // microphone

  void MutePeer(const std::string& peerID, bool muted);
  void SetPeerGain(const std::string& peerID, double gain);  // limited to 0.5 .. 4
  double GetPeerGain(const std::string& peerID) const;

  void SetAECEnabled(bool on);
  // The echo canceller's state for the page and the probe.
  struct EchoCancellerState {
    bool Enabled = false;
    double DelayMs = 0;            // echo delay it lines up with; 0 while unknown
    std::optional<double> ErleDb;  // echo reduction over the last second's far-end speech
  };
  EchoCancellerState GetEchoCancellerState() const;
  void SetNoiseSuppressionEnabled(bool on);
  void SetNoiseSuppressionAggressive(bool on);
  void SetDeReverbEnabled(bool on);
  void SetAGCEnabled(bool on);
  void SetVADEnabled(bool on);
  void SetCNGEnabled(bool on);
  void SetMonitorEnabled(bool on);

  void SetProbeMode(probe::Mode mode);
  probe::Mode ProbeMode() const;
  probe::Analysis GetLatencyStats() const;

  // "no device manager configured" without a device manager.
  Result<std::vector<DeviceInfo>> ListInputDevices() const;
  Result<std::vector<DeviceInfo>> ListOutputDevices() const;
  // Stores the id and, during a session, reopens both devices. Errors as
  // the device part of HostRoom.
  Status SetInputDevice(const std::string& deviceID);
  Status SetOutputDevice(const std::string& deviceID);

  // ICE round-trip time per connected peer in milliseconds; nullopt outside
  // a session.
  std::optional<std::map<std::string, double>> GetPeerLatencies() const;

  // Relay-only: connections of the sessions started from now on use only
  // TURN relays, so no peer learns this member's addresses (as
  // TALVOX_ICE_POLICY=relay, which stays in force when this is off).
  void SetRelayOnly(bool on);

  // Route per peer whose route is known ("direct", "direct through NAT",
  // "relayed"); nullopt outside a session. Never blocks on the stack.
  std::optional<std::map<std::string, std::string>> GetPeerRoutes() const;

  // The engine's machinery; engine-internal (see engine/engine_impl.h).
  struct Impl;

 private:
  // The test seam (engine/engine_test_access.h).
  friend class EngineTestAccess;
  explicit Engine(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace talvox::engine
