#include "engine/engine.h"

#include <cstdlib>

#include "engine/engine_impl.h"
#include "engine/webrtc/peer_connection.h"

#ifndef TALVOX_SIGNALING_HOST
#define TALVOX_SIGNALING_HOST "signal.talvox.app"
#endif

namespace talvox::engine {

std::string DefaultServerURL() { return std::string("wss://") + TALVOX_SIGNALING_HOST + "/ws"; }

void MeshBroadcaster::BroadcastAudio(std::span<const uint8_t> packet) {
  mesh_->BroadcastAudio(packet);
}

// ---- construction ----

std::unique_ptr<Engine> Engine::New(std::stop_token ctx, Options options) {
  return std::unique_ptr<Engine>(new Engine(Impl::Create(std::move(ctx), std::move(options))));
}

Engine::Impl::Impl(Options options, const Clock& c)
    : opts(std::move(options)),
      clock(c),
      paths(opts, c),
      loops(c, [this](std::function<void()> fn) { spawn(std::move(fn)); },
            Loops::Ticks{.level = [this] { levelTick(); },
                         .dcPing = [this](int64_t now) { paths.SendDCPing(now); },
                         .echoReap = [this](int64_t now) { paths.ReapEchoes(now); }}) {
  redialTiming.budget = opts.ServerRetryBudget;
  redialTiming.idleTimeout = opts.ServerIdleTimeout;
}

std::shared_ptr<Engine::Impl> Engine::Impl::Create(std::stop_token ctx, Options options, const Clock& clock) {
  if (options.ServerURL.empty()) {
    const char* env = std::getenv("TALVOX_SERVER_URL");
    options.ServerURL = (env && *env) ? std::string(env) : DefaultServerURL();
  }
  auto impl = std::make_shared<Impl>(std::move(options), clock);
  impl->parentLink = std::make_unique<std::stop_callback<std::function<void()>>>(
      ctx, std::function<void()>([src = &impl->cancelSource] { src->request_stop(); }));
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
  impl_->disconnect();
  impl_->reapTasks(true);
  if (impl_->meshesMade.load()) webrtc::WaitForClosedConnections();
}

Engine::Impl::~Impl() { reapTasks(true); }

// ---- background tasks ----

void Engine::Impl::spawn(std::function<void()> fn) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread t([fn = std::move(fn), done] {
    fn();
    done->store(true);
  });
  std::lock_guard lk(tasksMu);
  tasks.push_back(Task{std::move(t), std::move(done)});
}

void Engine::Impl::reapTasks(bool all) {
  std::vector<Task> finished;
  {
    std::lock_guard lk(tasksMu);
    for (auto it = tasks.begin(); it != tasks.end();) {
      if (all || it->done->load()) {
        finished.push_back(std::move(*it));
        it = tasks.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& t : finished) {
    if (!t.thread.joinable()) continue;
    if (t.thread.get_id() == std::this_thread::get_id()) {
      t.thread.detach();
    } else {
      t.thread.join();
    }
  }
}

// ---- room session ----

Result<std::string> Engine::HostRoom(const std::string& nickname) {
  return impl_->startSession(true, "", nickname);
}

Status Engine::JoinRoom(const std::string& roomCode, const std::string& nickname) {
  auto r = impl_->startSession(false, roomCode, nickname);
  if (!r) return std::unexpected(r.error());
  return {};
}

void Engine::Disconnect() { impl_->disconnect(); }

void Engine::Impl::disconnect() {
  std::unique_lock lk(mu);
  cleanupLocked(lk);
}

Result<std::string> Engine::Impl::startSession(bool host, const std::string& code,
                                               const std::string& nick) {
  reapTasks(false);
  auto devicesLock = paths.DeviceChange();
  std::unique_lock lk(mu);
  // A teardown still closing the last session finishes first: its last
  // notifications come before any of the new session.
  sessionIdle.wait(lk, [&] { return teardowns == 0; });

  // A session whose message loop has ended (the signaling client gave up)
  // and that is not yet torn down is torn down first. A session that is
  // still live is refused rather than doubled.
  const AudioPaths::Settings held = paths.CurrentSettings();
  if (session || client.load() || held.inputOpen || held.outputOpen || mesh.load()) {
    if (session && session->loopEnded.load()) {
      cleanupLocked(lk);
    } else {
      return Fail("already in a room");
    }
  }

  // Every failure after the client exists closes it with mu released: its
  // reading thread may be waiting for mu in the reconnect hand-off.
  auto failWith = [&](std::shared_ptr<signaling::Client> c, std::string text) {
    client.store(nullptr);
    lk.unlock();
    if (c) c->Close();
    c.reset();
    return Fail(std::move(text));
  };

  // The attempt's nickname is kept even when the server cannot be reached.
  nickname = nick;
  // Failures to reach the server keep the headline "can't reach server" and
  // say why after it ("can't reach server: Connection refused").
  auto made = signaling::NewClient(cancelSource.get_token(), opts.ServerURL, redialTiming);
  if (!made) return std::unexpected(made.error());  // already "can't reach server: <why>"
  std::shared_ptr<signaling::Client> c = *made;
  client.store(c);
  auto s = std::make_shared<Session>();
  s->number = ++sessionCount;
  s->client = c;
  setupReconnectCallbacks(c, s);

  Status sent = host ? c->CreateRoom(nick) : c->JoinRoom(code, nick);
  if (!sent) return failWith(std::move(c), Wrap("can't reach server", sent.error()).Text());

  auto queue = c->Messages();
  std::optional<signaling::ServerMessage> first = queue->PopFor(firstMessageTimeout);
  if (!first) {
    std::string why = c->EndReason();
    if (why.empty()) why = "no answer from the server";
    return failWith(std::move(c), "can't reach server: " + why);
  }

  const std::string successType = host ? "created" : "joined";
  if (first->Type == "error") {
    return failWith(std::move(c), host ? "server error: " + first->Message : "room not found");
  }
  if (first->Type != successType) {
    return failWith(std::move(c), "unexpected response: " + first->Type);
  }

  peerID = first->PeerID;
  roomCode = host ? first->Room : code;
  setOfferedIceLocked(first->IceServers);
  presentPeers.clear();
  reconnectingPeers.clear();
  setupMesh();
  s->mesh = mesh.load();
  session = s;
  if (Status audio = paths.StartDevices(); !audio) {
    cleanupLocked(lk);
    return std::unexpected(audio.error());
  }
  startLoops();
  startIceUpkeep();

  s->loopStarted.store(true);
  spawn([this, s] { runSession(s); });

  const auto& cb = opts.Callbacks;
  if (cb.OnSelfInfo) cb.OnSelfInfo(peerID, nickname);
  if (!host) {
    std::vector<PeerInfo> peers;
    peers.reserve(first->Peers.size());
    for (const auto& p : first->Peers) {
      peers.push_back(PeerInfo{p.ID, p.Nickname});
      presentPeers.insert(p.ID);
    }
    if (cb.OnExistingPeers) cb.OnExistingPeers(peers);
  }
  return roomCode;
}

void Engine::Impl::runSession(std::shared_ptr<Session> s) {
  s->loopThread.store(std::this_thread::get_id());
  handleMessages(*s);
  s->loopEnded.store(true);
  bool byItself = false;
  {
    std::unique_lock lk(mu);
    if (session == s && !s->ending.load()) {
      byItself = true;
      // Counted as a teardown until the last notification is out, so a new
      // session waits for it.
      ++teardowns;
      cleanupLocked(lk);
    }
  }
  const auto& cb = opts.Callbacks;
  if (byItself && cb.OnSessionEnded) {
    std::string reason = s->client->EndReason();
    cb.OnSessionEnded(reason.empty() ? std::string(signaling::kLostServer) : reason);
  }
  if (cb.OnDisconnected) cb.OnDisconnected();
  s->loopDone.set_value();
  if (byItself) {
    std::lock_guard lk(mu);
    --teardowns;
    sessionIdle.notify_all();
  }
}

// The hooks act only while their session is the engine's current one.
void Engine::Impl::setupReconnectCallbacks(const std::shared_ptr<signaling::Client>& c, std::weak_ptr<Session> ws) {
  std::weak_ptr<Impl> weak = weak_from_this();
  auto current = [weak, ws]() -> std::shared_ptr<Impl> {
    auto e = weak.lock();
    auto s = ws.lock();
    if (!e || !s || s->ending.load()) return nullptr;
    std::lock_guard lk(e->mu);
    return e->session == s ? e : nullptr;
  };
  c->OnReconnecting = [current](int attempt) {
    auto e = current();
    if (e && e->opts.Callbacks.OnReconnecting) e->opts.Callbacks.OnReconnecting(attempt, kMaxReconnectAttempts);
  };
  // The mesh stays: the connections to the peers carried the call through
  // the outage and go on carrying it.
  c->OnReconnected = [current] {
    auto e = current();
    if (e && e->opts.Callbacks.OnReconnected) e->opts.Callbacks.OnReconnected();
  };
}

void Engine::Impl::cleanupLocked(std::unique_lock<std::mutex>& lk) {
  ++teardowns;
  std::shared_ptr<Session> s = std::move(session);
  session.reset();
  if (s) s->ending.store(true);
  loops.Stop();
  stopIceUpkeep();

  // The sending side goes before the devices are taken: a device change
  // under way then opens nothing more (AudioPaths::StartDevices).
  paths.StopSending();
  AudioPaths::Held devices = paths.TakeDevices();
  std::shared_ptr<webrtc::Mesh> m = mesh.exchange(nullptr);
  std::shared_ptr<signaling::Client> c = client.exchange(nullptr);
  std::map<std::string, std::shared_ptr<audio::OpusDecoder>> decoders = paths.TakeDecoders();
  // Reports of the closing connections are ignored from here: the peers
  // still present are reported gone below, each once.
  meshGen.store(meshGen.load() + 1);
  std::vector<std::string> gone(presentPeers.begin(), presentPeers.end());
  presentPeers.clear();
  reconnectingPeers.clear();

  lk.unlock();
  devices.StopAndClose();
  if (m) (void)m->Close();
  for (const auto& id : decoders) paths.mixer.RemoveStream(id.first);
  for (const auto& id : gone) {
    paths.mixer.RemoveStream(id);
    if (opts.Callbacks.OnPeerLeft) opts.Callbacks.OnPeerLeft(id);
  }
  if (c) (void)c->Close();
  // The session's loop drains and says "disconnected" before a new session
  // can start (not when the loop itself is ending its session).
  if (s && s->loopStarted.load() && s->loopThread.load() != std::this_thread::get_id()) s->loopFinished.wait();
  devices = {};
  m.reset();
  c.reset();
  decoders.clear();
  lk.lock();
  --teardowns;
  sessionIdle.notify_all();
}

// ---- the session's loops ----

void Engine::Impl::startLoops() { loops.Start(DCPingPeriod(paths.probe.DCPingHz()), paths.probe.Present()); }

void Engine::Impl::levelTick() {
  std::string id;
  {
    std::lock_guard lk(mu);
    id = peerID;
  }
  paths.UpdateDeviceLatency();
  const std::map<std::string, double> levels = paths.TakeLevels(id);
  // The far ends' loss reports set how much FEC the encoder spends.
  if (auto m = mesh.load()) paths.SetRemoteLoss(m->RemoteLossFraction());
  if (levels.empty()) return;
  if (opts.Callbacks.OnAudioLevels) opts.Callbacks.OnAudioLevels(levels);
}

// ---- session values ----

void Engine::SetRelayOnly(bool on) { impl_->relayOnly.store(on); }

std::optional<std::map<std::string, std::string>> Engine::GetPeerRoutes() const {
  std::shared_ptr<webrtc::Mesh> m = impl_->mesh.load();
  if (!m) return std::nullopt;
  std::map<std::string, std::string> out;
  for (const auto& [id, route] : m->GetRoutes()) out[id] = std::string(webrtc::RouteName(route));
  return out;
}

std::string Engine::PeerID() const {
  std::lock_guard lk(impl_->mu);
  return impl_->peerID;
}

std::string Engine::RoomCode() const {
  std::lock_guard lk(impl_->mu);
  return impl_->roomCode;
}

std::string Engine::Nickname() const {
  std::lock_guard lk(impl_->mu);
  return impl_->nickname;
}

std::string Engine::ServerURL() const {
  std::lock_guard lk(impl_->mu);
  return impl_->opts.ServerURL;
}

void Engine::SetServerURL(const std::string& url) {
  std::string resolved = url;
  if (resolved.empty()) {
    const char* env = std::getenv("TALVOX_SERVER_URL");
    resolved = (env && *env) ? std::string(env) : DefaultServerURL();
  }
  std::lock_guard lk(impl_->mu);
  impl_->opts.ServerURL = std::move(resolved);
}

bool Engine::InSession() const { return impl_->client.load() != nullptr; }

}  // namespace talvox::engine
