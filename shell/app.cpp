/*
 * Forwards the page's calls, bound by name in BindTo, to the engine, and turns the engine's
 * callbacks into page events through the shell context. The callbacks also keep a peer id to
 * nickname table under peerNicksMu_, which GetPeerInfos reads and which drives the join and leave
 * notifications. The room server is picked from the settings, the environment or a LocalRoomServer
 * run inside the program, with localMu_ guarding that switch. The constructor loads the settings,
 * and startup must run before any call that uses engine_, since engine_ is created only there.
 */
#include "shell/app.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "engine/probe/analyze.h"
#include "shell/local_room_server.h"
#include "engine/probe/records.h"

namespace talvox::shell {

using nlohmann::json;

namespace {

// A failed listing becomes JSON null rather than an empty array, so the page can tell "cannot
// list" from "no devices".
json DevicesToJson(const Result<std::vector<engine::DeviceInfo>>& devices) {
  if (!devices) return nullptr;
  json list = json::array();
  for (const auto& d : *devices) {
    list.push_back(json{{"id", d.ID}, {"name", d.Name}, {"isDefault", d.IsDefault}});
  }
  return list;
}

}  // namespace

namespace {

// Set but empty counts as unset, so TALVOX_SERVER_URL="" leaves the remembered or chosen server in
// charge.
bool ServerFromEnvironment() {
  const char* env = std::getenv("TALVOX_SERVER_URL");
  return env && *env;
}

}  // namespace

// Settings are loaded here so that startup can already read the remembered "serverUrl".
App::App(AppDevices devices, std::filesystem::path settingsFile)
    : devices_(std::move(devices)), settings_(std::move(settingsFile)) {
  settings_.Load();
}

// peerNicks_ is declared after engine_, so default destruction would destroy it first; the stop
// request and the explicit reset make the engine go down while the callbacks' state still exists.
App::~App() {
  stop_.request_stop();
  engine_.reset();  // ends the session and joins the message loop while peerNicks_ still exists
  local_.reset();
}

// Before startup ctx_ is null and events are dropped.
void App::Emit(const std::string& event, const json& payload) {
  if (ctx_) ctx_->Emit(event, payload);
}

// Every lambda captures this, so the App must outlive the engine. Each one updates the nickname
// table under its lock and only then emits, so page code never runs with peerNicksMu_ held.
engine::Callbacks App::MakeCallbacks() {
  engine::Callbacks cb;
  cb.OnSelfInfo = [this](const std::string& peerID, const std::string& nickname) {
    Emit("self_info", json{{"peer_id", peerID}, {"nickname", nickname}});
  };
  cb.OnPeerJoined = [this](const std::string& peerID, const std::string& nickname) {
    {
      // The scope ends the lock before Emit and NotifyPeer reach the page and the desktop.
      std::unique_lock lock(peerNicksMu_);
      peerNicks_[peerID] = nickname;
    }
    Emit("peer_joined", json{{"peer_id", peerID}, {"nickname", nickname}});
    NotifyPeer(nickname + " joined the room");
  };
  // peer_left is emitted on every report, even when the peer is unknown or was already removed.
  cb.OnPeerLeft = [this](const std::string& peerID) {
    std::string nickname;
    {
      std::unique_lock lock(peerNicksMu_);
      if (auto it = peerNicks_.find(peerID); it != peerNicks_.end()) {
        nickname = it->second;
        peerNicks_.erase(it);
      }
    }
    Emit("peer_left", json{{"peer_id", peerID}});
    // A member reported gone twice is announced once.
    if (!nickname.empty()) NotifyPeer(nickname + " left the room");
  };
  // Merges into the table rather than replacing it; entries from before stay until clearPeerNicks.
  // The listed entries use "id", unlike the "peer_id" of the other events.
  cb.OnExistingPeers = [this](const std::vector<engine::PeerInfo>& peers) {
    json list = json::array();
    {
      std::unique_lock lock(peerNicksMu_);
      for (const auto& p : peers) peerNicks_[p.ID] = p.Nickname;
    }
    for (const auto& p : peers) list.push_back(json{{"id", p.ID}, {"nickname", p.Nickname}});
    Emit("existing_peers", list);
  };
  // An empty level map is sent as {} rather than null.
  cb.OnAudioLevels = [this](const std::map<std::string, double>& levels) {
    json payload = json::object();
    for (const auto& [id, level] : levels) payload[id] = level;
    Emit("audio_levels", payload);
  };
  cb.OnReconnecting = [this](int attempt, int maxAttempts) {
    Emit("reconnecting", json{{"attempt", attempt}, {"maxAttempts", maxAttempts}});
  };
  cb.OnReconnected = [this] { Emit("reconnected", nullptr); };
  // The table is cleared before the event, so a GetPeerInfos made while handling "disconnected"
  // already sees it empty.
  cb.OnDisconnected = [this] {
    clearPeerNicks();
    Emit("disconnected", nullptr);
  };
  cb.OnPeerReconnecting = [this](const std::string& peerID) { Emit("peer_reconnecting", json{{"peer_id", peerID}}); };
  cb.OnPeerReconnected = [this](const std::string& peerID) { Emit("peer_reconnected", json{{"peer_id", peerID}}); };
  cb.OnSessionEnded = [this](const std::string& reason) { Emit("session_ended", json{{"reason", reason}}); };
  cb.OnPeerRoute = [this](const std::string& peerID, const std::string& route) {
    Emit("peer_route", json{{"peer_id", peerID}, {"route", route}});
  };
  cb.OnPeerUnreachable = [this](const std::string& peerID) { Emit("peer_unreachable", json{{"peer_id", peerID}}); };
  cb.OnDevicesChanged = [this](bool inputLost, bool outputLost) {
    Emit("devices_changed", json{{"inputLost", inputLost}, {"outputLost", outputLost}});
  };
  return cb;
}

// ServerURL stays empty when TALVOX_SERVER_URL is set or nothing is remembered. chosenServer_
// keeps this choice so that turning the local server off can restore it.
void App::startup(ShellContext* ctx) {
  ctx_ = ctx;
  engine::Options options;
  // The remembered room server, unless the environment names one.
  const json remembered = settings_.Get();
  options.ServerURL = "";
  if (!ServerFromEnvironment() && remembered.contains("serverUrl")) {
    options.ServerURL = remembered["serverUrl"].get<std::string>();
  }
  chosenServer_ = options.ServerURL;
  options.Callbacks = MakeCallbacks();
  options.CreateAudioInput = devices_.CreateAudioInput;
  options.CreateAudioOutput = devices_.CreateAudioOutput;
  options.DeviceManager = devices_.DeviceManager;
  // Probe off and without trace files. Echo requests every 50 frames take
  // effect once the telemetry view switches the probe on, so it gets audio
  // round trips; no pings.
  auto probe = std::make_shared<probe::Options>();
  probe->InitialMode = probe::ModeOff;
  probe->Enabled = false;
  probe->EchoEvery = 50;
  probe->DCPingHz = 0;
  options.Probe = probe;
  // The engine gets stop_'s token, so the destructor's request_stop reaches it.
  engine_ = engine::Engine::New(stop_.get_token(), std::move(options));
}

// Each session starts with an empty nickname table: nothing of an earlier
// room's members lingers.
void App::clearPeerNicks() {
  std::unique_lock lock(peerNicksMu_);
  peerNicks_.clear();
}

// Settings are read on each call, so a change applies to the next member at once. Only an explicit
// boolean false silences: a missing key or {"notifications": "no"} still notifies.
void App::NotifyPeer(const std::string& text) {
  if (!ctx_ || leaving_.load()) return;
  const json s = settings_.Get();
  if (auto it = s.find("notifications"); it != s.end() && it->is_boolean() && !it->get<bool>()) return;
  ctx_->Notify(text);
}

// "can't reach server: why" names the server after the headline:
// "can't reach server wss://host/ws: why".
Error App::NameServer(const Error& e) const {
  // "can't reach server: timeout" becomes "can't reach server <URL>: timeout", and a bare "can't
  // reach server" becomes "can't reach server <URL>". "can't reach serverX" has a tail not
  // starting with ": ", so it is returned unchanged.
  constexpr std::string_view kHeadline = "can't reach server";
  const std::string& text = e.Text();
  if (!text.starts_with(kHeadline)) return e;
  const std::string_view why = std::string_view(text).substr(kHeadline.size());
  if (!why.empty() && !why.starts_with(": ")) return e;
  Error named(std::string(kHeadline) + " " + engine_->ServerURL() + std::string(why));
  // The page shows it too; standard error keeps it for a bug report.
  std::fprintf(stderr, "talvox: %s\n", named.Text().c_str());
  return named;
}

Result<std::string> App::HostRoom(const std::string& nickname) {
  // leaving_ is reset first, so departures in the new session notify again. The table is cleared
  // only outside a session, so a call during one keeps the known members.
  leaving_.store(false);
  if (!engine_->InSession()) clearPeerNicks();
  auto code = engine_->HostRoom(nickname);
  if (!code) return std::unexpected(NameServer(code.error()));
  return code;
}
Status App::JoinRoom(const std::string& roomCode, const std::string& nickname) {
  leaving_.store(false);
  if (!engine_->InSession()) clearPeerNicks();
  auto st = engine_->JoinRoom(roomCode, nickname);
  if (!st) return std::unexpected(NameServer(st.error()));
  return st;
}
void App::Disconnect() {
  // leaving_ is set before the engine tears the session down, so the departures it reports
  // meanwhile raise no notification.
  leaving_.store(true);
  engine_->Disconnect();
}
void App::SetMuted(bool muted) { engine_->SetMuted(muted); }
void App::SetVolume(double volume) { engine_->SetVolume(volume); }
void App::SetMicVolume(double volume) { engine_->SetMicVolume(volume); }
void App::MutePeer(const std::string& peerID, bool muted) { engine_->MutePeer(peerID, muted); }
void App::SetPeerGain(const std::string& peerID, double gain) { engine_->SetPeerGain(peerID, gain); }
double App::GetPeerGain(const std::string& peerID) { return engine_->GetPeerGain(peerID); }
void App::SetAECEnabled(bool on) { engine_->SetAECEnabled(on); }
void App::SetNoiseSuppressionEnabled(bool on) { engine_->SetNoiseSuppressionEnabled(on); }
void App::SetNoiseSuppressionAggressive(bool on) { engine_->SetNoiseSuppressionAggressive(on); }
void App::SetDeReverbEnabled(bool on) { engine_->SetDeReverbEnabled(on); }
void App::SetAGCEnabled(bool on) { engine_->SetAGCEnabled(on); }
void App::SetVADEnabled(bool on) { engine_->SetVADEnabled(on); }
void App::SetCNGEnabled(bool on) { engine_->SetCNGEnabled(on); }
void App::SetMonitorEnabled(bool on) { engine_->SetMonitorEnabled(on); }
Status App::SetInputDevice(const std::string& deviceID) { return engine_->SetInputDevice(deviceID); }
Status App::SetOutputDevice(const std::string& deviceID) { return engine_->SetOutputDevice(deviceID); }
json App::ListInputDevices() { return DevicesToJson(engine_->ListInputDevices()); }
json App::ListOutputDevices() { return DevicesToJson(engine_->ListOutputDevices()); }

json App::GetPeerLatencies() {
  auto latencies = engine_->GetPeerLatencies();
  if (!latencies) return nullptr;
  json out = json::object();
  for (const auto& [id, ms] : *latencies) out[id] = ms;
  return out;
}

// A shared lock lets readers run together. The copy means the caller never holds peerNicksMu_.
std::map<std::string, std::string> App::GetPeerInfos() {
  std::shared_lock lock(peerNicksMu_);
  return std::map<std::string, std::string>(peerNicks_.begin(), peerNicks_.end());
}

json App::GetPeerRoutes() {
  auto routes = engine_->GetPeerRoutes();
  if (!routes) return nullptr;
  return json(*routes);
}

void App::SetRelayOnly(bool on) { engine_->SetRelayOnly(on); }

json App::GetLatencyStats() {
  // probe::ToJson yields text, which is parsed back so the echo canceller's fields can be added to
  // it. A missing ErleDb becomes null.
  json j = json::parse(probe::ToJson(engine_->GetLatencyStats()));
  // The echo canceller's state rides along for the overlay's pipeline view.
  const engine::Engine::EchoCancellerState ec = engine_->GetEchoCancellerState();
  j["EchoCanceller"] = {{"Enabled", ec.Enabled},
                        {"DelayMs", ec.DelayMs},
                        {"ErleDb", ec.ErleDb ? json(*ec.ErleDb) : json(nullptr)}};
  return j;
}

Status App::SetProbeMode(int64_t mode) {
  // Only the three probe constants pass. For example 3 or -1 fails without reaching the engine.
  if (mode != probe::ModeOff && mode != probe::ModeStats && mode != probe::ModeFullTrace) {
    return Fail("probe mode must be 0, 1 or 2");
  }
  engine_->SetProbeMode(static_cast<probe::Mode>(mode));
  return {};
}

int64_t App::ProbeMode() { return static_cast<int64_t>(engine_->ProbeMode()); }

// "local" in the answer is the local server's URL whenever it runs, but the local flag is true
// only when the engine actually uses that URL. "fromEnvironment" is reported false while the local
// server is in use, even with TALVOX_SERVER_URL set.
json App::ServerInUse() {
  std::lock_guard lock(localMu_);
  const std::string url = engine_->ServerURL();
  const bool local = local_ && url == local_->URL();
  return json{{"url", url},
              {"fromEnvironment", !local && ServerFromEnvironment()},
              {"local", local_ ? json(local_->URL()) : json(nullptr)}};
}

json App::GetSettings() {
  const auto problem = settings_.TakeProblem();
  return json{{"settings", settings_.Get()}, {"problem", problem ? json(*problem) : json(nullptr)}, {"server", ServerInUse()}};
}

// The scope ends localMu_ before ServerInUse, which locks it again; std::mutex is not recursive.
// Turning it on while it runs, or off while stopped, changes nothing and just reports.
Result<json> App::SetLocalServer(bool on) {
  {
    std::lock_guard lock(localMu_);
    if (on && !local_) {
      const char* address = std::getenv("TALVOX_LOCAL_SERVER_ADDRESS");
      std::uint16_t port = LocalRoomServer::kPort;
      // strtol with the end check rejects "8470x", "-1" and "70000". An empty variable keeps the
      // default kPort.
      if (const char* p = std::getenv("TALVOX_LOCAL_SERVER_PORT"); p && *p) {
        char* end = nullptr;
        const long n = std::strtol(p, &end, 10);
        if (*end != '\0' || n < 0 || n > 65535) return Fail("TALVOX_LOCAL_SERVER_PORT must be a port number, not \"" + std::string(p) + "\"");
        port = static_cast<std::uint16_t>(n);
      }
      auto started = LocalRoomServer::Start(address ? address : "", port);
      // A start failure leaves local_ null and the engine's URL untouched.
      if (!started) return std::unexpected(started.error());
      local_ = std::move(*started);
      engine_->SetServerURL(local_->URL());
    } else if (!on && local_) {
      local_.reset();
      // With TALVOX_SERVER_URL set the engine gets "", leaving the server to the environment, as
      // in startup.
      engine_->SetServerURL(ServerFromEnvironment() ? "" : chosenServer_);
    }
  }
  return ServerInUse();
}

Status App::SaveSettings(const json& changes) { return settings_.Update(changes); }

Status App::SetPushToTalkKey(const std::string& code) {
  // Without a context the key is accepted as success and ignored.
  if (!ctx_) return {};
  return ctx_->SetPushToTalkKey(code);
}

void App::SetLaunchLink(std::string link) {
  std::lock_guard lock(launchMu_);
  launchLink_ = std::move(link);
}

void App::ReceiveLink(std::string link) {
  // Stored before the event, so a TakeLaunchLink made in answer to "launch_link" finds it.
  SetLaunchLink(std::move(link));
  Emit("launch_link", nullptr);
}

json App::TakeLaunchLink() {
  std::lock_guard lock(launchMu_);
  // A moved-from optional stays engaged, so the reset is what makes the next take answer null.
  auto link = std::move(launchLink_);
  launchLink_.reset();
  return link ? json(*link) : json(nullptr);
}

Status App::SetServerURL(const std::string& url) {
  // The URL is checked before anything changes, so a rejected one leaves both chosenServer_ and
  // the engine as they were. It is kept even when the environment wins, for SetLocalServer(false)
  // to restore.
  if (auto st = SettingsStore::CheckServerURL(url); !st) return st;
  std::lock_guard lock(localMu_);
  chosenServer_ = url;
  if (!ServerFromEnvironment()) engine_->SetServerURL(url);
  return {};
}

// Each page name matches its method. GetPeerInfos' map is sent as a JSON object of id to nickname.
void App::BindTo(Bridge& b) {
  b.Bind<std::string>("HostRoom", [this](std::string nick) { return HostRoom(nick); });
  b.Bind<std::string, std::string>("JoinRoom",
                                   [this](std::string code, std::string nick) { return JoinRoom(code, nick); });
  b.Bind<>("Disconnect", [this] { Disconnect(); });
  b.Bind<bool>("SetMuted", [this](bool v) { SetMuted(v); });
  b.Bind<double>("SetVolume", [this](double v) { SetVolume(v); });
  b.Bind<double>("SetMicVolume", [this](double v) { SetMicVolume(v); });
  b.Bind<std::string, bool>("MutePeer", [this](std::string id, bool v) { MutePeer(id, v); });
  b.Bind<std::string, double>("SetPeerGain", [this](std::string id, double g) { SetPeerGain(id, g); });
  b.Bind<std::string>("GetPeerGain", [this](std::string id) { return GetPeerGain(id); });
  b.Bind<bool>("SetAECEnabled", [this](bool v) { SetAECEnabled(v); });
  b.Bind<bool>("SetNoiseSuppressionEnabled", [this](bool v) { SetNoiseSuppressionEnabled(v); });
  b.Bind<bool>("SetNoiseSuppressionAggressive", [this](bool v) { SetNoiseSuppressionAggressive(v); });
  b.Bind<bool>("SetDeReverbEnabled", [this](bool v) { SetDeReverbEnabled(v); });
  b.Bind<bool>("SetAGCEnabled", [this](bool v) { SetAGCEnabled(v); });
  b.Bind<bool>("SetVADEnabled", [this](bool v) { SetVADEnabled(v); });
  b.Bind<bool>("SetCNGEnabled", [this](bool v) { SetCNGEnabled(v); });
  b.Bind<bool>("SetMonitorEnabled", [this](bool v) { SetMonitorEnabled(v); });
  b.Bind<std::string>("SetInputDevice", [this](std::string id) { return SetInputDevice(id); });
  b.Bind<std::string>("SetOutputDevice", [this](std::string id) { return SetOutputDevice(id); });
  b.Bind<>("ListInputDevices", [this] { return ListInputDevices(); });
  b.Bind<>("ListOutputDevices", [this] { return ListOutputDevices(); });
  b.Bind<>("GetPeerLatencies", [this] { return GetPeerLatencies(); });
  b.Bind<>("GetPeerInfos", [this] { return json(GetPeerInfos()); });
  b.Bind<>("GetPeerRoutes", [this] { return GetPeerRoutes(); });
  b.Bind<bool>("SetRelayOnly", [this](bool v) { SetRelayOnly(v); });
  b.Bind<>("GetLatencyStats", [this] { return GetLatencyStats(); });
  b.Bind<int64_t>("SetProbeMode", [this](int64_t m) { return SetProbeMode(m); });
  b.Bind<>("ProbeMode", [this] { return ProbeMode(); });
  b.Bind<>("Version", [this] { return Version(); });
  b.Bind<>("GetSettings", [this] { return GetSettings(); });
  b.BindRaw("SaveSettings", [this](const json& args) -> Result<json> {
    // Anything other than an array counts as zero arguments. For example ["x"] passes the count
    // but fails the object check, and only then are the changes merged.
    const size_t n = args.is_array() ? args.size() : 0;
    if (n != 1) return Fail("SaveSettings: expected 1 argument, got " + std::to_string(n));
    if (!args[0].is_object()) return Fail("SaveSettings: argument 1 must be an object");
    if (auto st = SaveSettings(args[0]); !st) return std::unexpected(st.error());
    return json(nullptr);
  });
  b.Bind<std::string>("SetServerURL", [this](std::string url) { return SetServerURL(url); });
  b.Bind<>("TakeLaunchLink", [this] { return TakeLaunchLink(); });
  b.Bind<bool>("SetLocalServer", [this](bool on) { return SetLocalServer(on); });
  b.Bind<std::string>("SetPushToTalkKey", [this](std::string code) { return SetPushToTalkKey(code); });
}

}  // namespace talvox::shell
