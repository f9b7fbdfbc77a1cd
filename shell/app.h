#pragma once

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/engine.h"
#include "engine/options.h"
#include "shell/bridge.h"
#include "shell/settings_store.h"
#include "shell/shell_context.h"
#include "talvox/version.h"

namespace talvox::shell {

class LocalRoomServer;

// What the program runs on: the device factories and the device enumerator
// (PulseAudio in the program, fakes in tests).
struct AppDevices {
  engine::AudioInputFactory CreateAudioInput;
  engine::AudioOutputFactory CreateAudioOutput;
  std::shared_ptr<engine::DeviceManager> DeviceManager;
};

// The one object bound to the page. It forwards the page's calls to the
// engine and turns the engine's notifications into page events.
class App {
 public:
  static constexpr const char* kVersion = talvox::kVersion;

  // `settingsFile` is where the user's settings are remembered (read here);
  // empty: nothing is remembered and saving says so.
  explicit App(AppDevices devices, std::filesystem::path settingsFile = {});
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Called once by the window before the page's calls are served: keeps the
  // context and creates the engine.
  void startup(ShellContext* ctx);

  // Binds every page-callable method to `bridge` (startup is not one of them).
  void BindTo(Bridge& bridge);

  Result<std::string> HostRoom(const std::string& nickname);
  Status JoinRoom(const std::string& roomCode, const std::string& nickname);
  void Disconnect();
  void SetMuted(bool muted);
  void SetVolume(double volume);
  void SetMicVolume(double volume);
  void MutePeer(const std::string& peerID, bool muted);
  void SetPeerGain(const std::string& peerID, double gain);
  double GetPeerGain(const std::string& peerID);
  void SetAECEnabled(bool on);
  void SetNoiseSuppressionEnabled(bool on);
  void SetNoiseSuppressionAggressive(bool on);
  void SetDeReverbEnabled(bool on);
  void SetAGCEnabled(bool on);
  void SetVADEnabled(bool on);
  void SetCNGEnabled(bool on);
  void SetMonitorEnabled(bool on);
  Status SetInputDevice(const std::string& deviceID);
  Status SetOutputDevice(const std::string& deviceID);
  // Device lists as JSON; null when the engine cannot list them.
  nlohmann::json ListInputDevices();
  nlohmann::json ListOutputDevices();
  // Peer id to round trip in milliseconds; null outside a session.
  nlohmann::json GetPeerLatencies();
  // A copy of the peer id to nickname table.
  std::map<std::string, std::string> GetPeerInfos();
  // Peer id to route ("direct", "direct through NAT", "relayed") for peers
  // whose route is known; null outside a session.
  nlohmann::json GetPeerRoutes();
  // Relay-only connections from the next session on.
  void SetRelayOnly(bool on);
  nlohmann::json GetLatencyStats();
  Status SetProbeMode(int64_t mode);
  int64_t ProbeMode();
  std::string Version() const { return kVersion; }

  // The remembered settings, what went wrong reading them (once) and the room
  // server in use: {"settings": {...}, "problem": text or null,
  // "server": {"url": text, "fromEnvironment": bool}}.
  nlohmann::json GetSettings();
  // Merges the given keys into the remembered settings and saves them.
  Status SaveSettings(const nlohmann::json& changes);
  // The room server of the next sessions: a ws:// or wss:// address, or empty
  // for the built-in one. TALVOX_SERVER_URL, when set, wins over it.
  Status SetServerURL(const std::string& url);

  // Push-to-talk outside the window: the key (page key code) the window holds
  // while it is in the background, empty for none (see ShellContext).
  Status SetPushToTalkKey(const std::string& code);

  // "let people on my network join": runs the room server inside the program
  // on this computer's network address (TALVOX_LOCAL_SERVER_ADDRESS and
  // TALVOX_LOCAL_SERVER_PORT, when set, choose the address and the port;
  // default the first network address and port 8470), and the next sessions
  // use it; off stops it and gives back the server chosen before. Answers
  // the room server in use as GetSettings's "server".
  Result<nlohmann::json> SetLocalServer(bool on);

  // An invite link the program was started with (talvox://join/CODE...). The
  // page takes it once: the link as text, then null.
  void SetLaunchLink(std::string link);
  nlohmann::json TakeLaunchLink();
  // A link that reaches the running program (its own, or one a later start
  // handed over): kept as the launch link, and the page told to take it
  // ("launch_link").
  void ReceiveLink(std::string link);

  engine::Engine* EngineForTesting() { return engine_.get(); }

 private:
  void clearPeerNicks();
  engine::Callbacks MakeCallbacks();
  void Emit(const std::string& event, const nlohmann::json& payload);

  // The room server in use: {"url", "fromEnvironment", "local": URL or null}.
  nlohmann::json ServerInUse();

  // Names the server in a failure to reach it.
  Error NameServer(const Error& e) const;
  // A desktop notification of a member coming or going, unless the user
  // switched them off ("notifications": false) or is leaving the room.
  void NotifyPeer(const std::string& text);

  AppDevices devices_;
  SettingsStore settings_;
  std::mutex launchMu_;
  // The room server run inside the program, and the one chosen apart from it
  // (the settings' or SetServerURL's; empty: the environment's or the
  // built-in one), given back when it stops.
  std::mutex localMu_;
  std::unique_ptr<LocalRoomServer> local_;
  std::string chosenServer_;
  std::optional<std::string> launchLink_;
  ShellContext* ctx_ = nullptr;
  // From Disconnect to the next Host/Join: the departures the engine reports
  // then are this member's own leaving, not news.
  std::atomic<bool> leaving_{false};
  std::stop_source stop_;
  std::unique_ptr<engine::Engine> engine_;

  // Remote peers only. Lock order: engine mutex before peerNicksMu_; the
  // engine is never called with peerNicksMu_ held.
  std::shared_mutex peerNicksMu_;
  std::map<std::string, std::string> peerNicks_;
};

}  // namespace talvox::shell
