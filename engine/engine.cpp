#include "engine/engine.h"

#include <cstdlib>

#include "engine/engine_impl.h"
#include "engine/webrtc/peer_connection.h"

#ifndef TALVOX_SIGNALING_HOST
#define TALVOX_SIGNALING_HOST "signal.talvox.app"
#endif

namespace talvox::engine {

std::string DefaultServerURL() { return std::string("wss://") + TALVOX_SIGNALING_HOST + "/ws"; }

// ---- construction ----

std::unique_ptr<Engine> Engine::New(std::stop_token ctx, Options options) {
  return std::unique_ptr<Engine>(new Engine(Impl::Create(std::move(ctx), std::move(options))));
}

Engine::Impl::Impl(Options options, const Clock& c)
    : opts(std::move(options)),
      clock(c),
      paths(opts, c),
      loops(c, [this](std::function<void()> fn) { session.Spawn(std::move(fn)); },
            Loops::Ticks{.level = [this] { levelTick(); },
                         .dcPing = [this](int64_t now) { paths.SendDCPing(now); },
                         .echoReap = [this](int64_t now) { paths.ReapEchoes(now); }}),
      session(opts, c, cancelSource.get_token(), paths, loops) {}

std::shared_ptr<Engine::Impl> Engine::Impl::Create(std::stop_token ctx, Options options, const Clock& clock) {
  if (options.ServerURL.empty()) {
    const char* env = std::getenv("TALVOX_SERVER_URL");
    options.ServerURL = (env && *env) ? std::string(env) : DefaultServerURL();
  }
  auto impl = std::make_shared<Impl>(std::move(options), clock);
  impl->parentLink = std::make_unique<std::stop_callback<std::function<void()>>>(
      ctx, std::function<void()>([src = &impl->cancelSource] { src->request_stop(); }));
  // The session's callbacks keep the whole machinery alive while they run.
  impl->session.SetSelf(std::shared_ptr<Session>(impl, &impl->session));
  if (impl->opts.DeviceManager) {
    // What is there now, so a report can tell which chosen device went.
    (void)impl->paths.Relist();
    // ~Engine stops the reports before the engine goes, so the raw pointer holds.
    impl->opts.DeviceManager->SetOnChange([i = impl.get()](const DeviceEvent& e) { i->paths.DevicesChanged(e); });
  }
  return impl;
}

Engine::Engine(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// After the session's own threads, the connections closed by the teardown
// (and by earlier reconnections) finish closing: their "closed" reports run
// the peer-left callbacks, and none of them may reach the shell after the
// engine is gone. The wait is skipped on the WebRTC module's own threads, and
// for an engine that never had a mesh (nothing of the module started).
Engine::~Engine() {
  if (impl_->opts.DeviceManager) impl_->opts.DeviceManager->SetOnChange(nullptr);
  impl_->session.Disconnect();
  impl_->session.ReapTasks(true);
  if (impl_->session.MeshesMade()) webrtc::WaitForClosedConnections();
}

// ---- room session ----

Result<std::string> Engine::HostRoom(const std::string& nickname) {
  return impl_->session.Start(true, "", nickname);
}

Status Engine::JoinRoom(const std::string& roomCode, const std::string& nickname) {
  auto r = impl_->session.Start(false, roomCode, nickname);
  if (!r) return std::unexpected(r.error());
  return {};
}

void Engine::Disconnect() { impl_->session.Disconnect(); }

// ---- the session's loops ----

void Engine::Impl::levelTick() {
  const std::string id = session.PeerID();
  paths.UpdateDeviceLatency();
  const std::map<std::string, double> levels = paths.TakeLevels(id);
  // The far ends' loss reports set how much FEC the encoder spends.
  if (auto m = session.CurrentMesh()) paths.SetRemoteLoss(m->RemoteLossFraction());
  if (levels.empty()) return;
  if (opts.Callbacks.OnAudioLevels) opts.Callbacks.OnAudioLevels(levels);
}

// ---- session values ----

void Engine::SetRelayOnly(bool on) { impl_->session.SetRelayOnly(on); }

std::optional<std::map<std::string, std::string>> Engine::GetPeerRoutes() const {
  std::shared_ptr<webrtc::Mesh> m = impl_->session.CurrentMesh();
  if (!m) return std::nullopt;
  std::map<std::string, std::string> out;
  for (const auto& [id, route] : m->GetRoutes()) out[id] = std::string(webrtc::RouteName(route));
  return out;
}

std::string Engine::PeerID() const { return impl_->session.PeerID(); }
std::string Engine::RoomCode() const { return impl_->session.RoomCode(); }
std::string Engine::Nickname() const { return impl_->session.Nickname(); }
std::string Engine::ServerURL() const { return impl_->session.ServerURL(); }

void Engine::SetServerURL(const std::string& url) {
  std::string resolved = url;
  if (resolved.empty()) {
    const char* env = std::getenv("TALVOX_SERVER_URL");
    resolved = (env && *env) ? std::string(env) : DefaultServerURL();
  }
  impl_->session.SetServerURL(std::move(resolved));
}

bool Engine::InSession() const { return impl_->session.InSession(); }

}  // namespace talvox::engine
