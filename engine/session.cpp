// A stay in a room: its start, its message loop's life, its teardown; the
// session values and background threads.

#include "engine/session.h"

namespace talvox::engine {

void MeshBroadcaster::BroadcastAudio(std::span<const uint8_t> packet) {
  mesh_->BroadcastAudio(packet);
}

Session::Session(const Options& opts, const Clock& clock, std::stop_token ctx, AudioPaths& paths, Loops& loops)
    : callbacks_(opts.Callbacks),
      clock_(clock),
      ctx_(std::move(ctx)),
      paths_(paths),
      loops_(loops),
      serverURL_(opts.ServerURL) {
  redialTiming_.budget = opts.ServerRetryBudget;
  redialTiming_.idleTimeout = opts.ServerIdleTimeout;
}

Session::~Session() { ReapTasks(true); }

// ---- background tasks ----

void Session::Spawn(std::function<void()> fn) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread t([fn = std::move(fn), done] {
    fn();
    done->store(true);
  });
  std::lock_guard lk(tasksMu_);
  tasks_.push_back(Task{std::move(t), std::move(done)});
}

void Session::ReapTasks(bool all) {
  std::vector<Task> finished;
  {
    std::lock_guard lk(tasksMu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (all || it->done->load()) {
        finished.push_back(std::move(*it));
        it = tasks_.erase(it);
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

// ---- a stay ----

void Session::Disconnect() {
  std::unique_lock lk(mu_);
  cleanupLocked(lk);
}

Result<std::string> Session::Start(bool host, const std::string& code, const std::string& nick) {
  ReapTasks(false);
  auto devicesLock = paths_.DeviceChange();
  std::unique_lock lk(mu_);
  // A teardown still closing the last stay finishes first: its last
  // notifications come before any of the new stay.
  idle_.wait(lk, [&] { return teardowns_ == 0; });

  // A stay whose message loop has ended (the signaling client gave up) and
  // that is not yet torn down is torn down first. A stay that is still live
  // is refused rather than doubled.
  const AudioPaths::Settings held = paths_.CurrentSettings();
  if (stay_ || client_.load() || held.inputOpen || held.outputOpen || mesh_.load()) {
    if (stay_ && stay_->loopEnded.load()) {
      cleanupLocked(lk);
    } else {
      return Fail("already in a room");
    }
  }

  // Every failure after the client exists closes it with mu_ released: its
  // reading thread may be waiting for mu_ in the reconnect hand-off.
  auto failWith = [&](std::shared_ptr<signaling::Client> c, std::string text) {
    client_.store(nullptr);
    lk.unlock();
    if (c) c->Close();
    c.reset();
    return Fail(std::move(text));
  };

  // The attempt's nickname is kept even when the server cannot be reached.
  nickname_ = nick;
  // Failures to reach the server keep the headline "can't reach server" and
  // say why after it ("can't reach server: Connection refused").
  auto made = signaling::NewClient(ctx_, serverURL_, redialTiming_);
  if (!made) return std::unexpected(made.error());  // already "can't reach server: <why>"
  std::shared_ptr<signaling::Client> c = *made;
  client_.store(c);
  auto s = std::make_shared<Stay>();
  s->number = ++stayCount_;
  s->client = c;
  setupReconnectCallbacks(c, s);

  Status sent = host ? c->CreateRoom(nick) : c->JoinRoom(code, nick);
  if (!sent) return failWith(std::move(c), Wrap("can't reach server", sent.error()).Text());

  auto queue = c->Messages();
  std::optional<signaling::ServerMessage> first = queue->PopFor(firstMessageTimeout_);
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

  peerID_ = first->PeerID;
  roomCode_ = host ? first->Room : code;
  setOfferedIceLocked(first->IceServers);
  presentPeers_.clear();
  reconnectingPeers_.clear();
  setupMesh();
  s->mesh = mesh_.load();
  stay_ = s;
  if (Status audio = paths_.StartDevices(); !audio) {
    cleanupLocked(lk);
    return std::unexpected(audio.error());
  }
  startLoops();
  startIceUpkeep();

  s->loopStarted.store(true);
  Spawn([this, s] { runStay(s); });

  const auto& cb = callbacks_;
  if (cb.OnSelfInfo) cb.OnSelfInfo(peerID_, nickname_);
  if (!host) {
    std::vector<PeerInfo> peers;
    peers.reserve(first->Peers.size());
    for (const auto& p : first->Peers) {
      peers.push_back(PeerInfo{p.ID, p.Nickname});
      presentPeers_.insert(p.ID);
    }
    if (cb.OnExistingPeers) cb.OnExistingPeers(peers);
  }
  return roomCode_;
}

void Session::runStay(std::shared_ptr<Stay> s) {
  s->loopThread.store(std::this_thread::get_id());
  handleMessages(*s);
  s->loopEnded.store(true);
  bool byItself = false;
  {
    std::unique_lock lk(mu_);
    if (stay_ == s && !s->ending.load()) {
      byItself = true;
      // Counted as a teardown until the last notification is out, so a new
      // stay waits for it.
      ++teardowns_;
      cleanupLocked(lk);
    }
  }
  const auto& cb = callbacks_;
  if (byItself && cb.OnSessionEnded) {
    std::string reason = s->client->EndReason();
    cb.OnSessionEnded(reason.empty() ? std::string(signaling::kLostServer) : reason);
  }
  if (cb.OnDisconnected) cb.OnDisconnected();
  s->loopDone.set_value();
  if (byItself) {
    std::lock_guard lk(mu_);
    --teardowns_;
    idle_.notify_all();
  }
}

// The hooks act only while their stay is the session's current one.
void Session::setupReconnectCallbacks(const std::shared_ptr<signaling::Client>& c, std::weak_ptr<Stay> ws) {
  std::weak_ptr<Session> weak = self_;
  auto current = [weak, ws]() -> std::shared_ptr<Session> {
    auto e = weak.lock();
    auto s = ws.lock();
    if (!e || !s || s->ending.load()) return nullptr;
    std::lock_guard lk(e->mu_);
    return e->stay_ == s ? e : nullptr;
  };
  c->OnReconnecting = [current](int attempt) {
    auto e = current();
    if (e && e->callbacks_.OnReconnecting) e->callbacks_.OnReconnecting(attempt, kMaxReconnectAttempts);
  };
  // The mesh stays: the connections to the peers carried the call through
  // the outage and go on carrying it.
  c->OnReconnected = [current] {
    auto e = current();
    if (e && e->callbacks_.OnReconnected) e->callbacks_.OnReconnected();
  };
}

void Session::cleanupLocked(std::unique_lock<std::mutex>& lk) {
  ++teardowns_;
  std::shared_ptr<Stay> s = std::move(stay_);
  stay_.reset();
  if (s) s->ending.store(true);
  loops_.Stop();
  stopIceUpkeep();

  // The sending side goes before the devices are taken: a device change
  // under way then opens nothing more (AudioPaths::StartDevices).
  paths_.StopSending();
  AudioPaths::Held devices = paths_.TakeDevices();
  std::shared_ptr<webrtc::Mesh> m = mesh_.exchange(nullptr);
  std::shared_ptr<signaling::Client> c = client_.exchange(nullptr);
  std::map<std::string, std::shared_ptr<audio::OpusDecoder>> decoders = paths_.TakeDecoders();
  // Reports of the closing connections are ignored from here: the peers
  // still present are reported gone below, each once.
  meshGen_.store(meshGen_.load() + 1);
  std::vector<std::string> gone(presentPeers_.begin(), presentPeers_.end());
  presentPeers_.clear();
  reconnectingPeers_.clear();

  lk.unlock();
  devices.StopAndClose();
  if (m) (void)m->Close();
  for (const auto& id : decoders) paths_.mixer.RemoveStream(id.first);
  for (const auto& id : gone) {
    paths_.mixer.RemoveStream(id);
    if (callbacks_.OnPeerLeft) callbacks_.OnPeerLeft(id);
  }
  if (c) (void)c->Close();
  // The stay's loop drains and says "disconnected" before a new stay can
  // start (not when the loop itself is ending its stay).
  if (s && s->loopStarted.load() && s->loopThread.load() != std::this_thread::get_id()) s->loopFinished.wait();
  devices = {};
  m.reset();
  c.reset();
  decoders.clear();
  lk.lock();
  --teardowns_;
  idle_.notify_all();
}

void Session::startLoops() { loops_.Start(DCPingPeriod(paths_.probe.DCPingHz()), paths_.probe.Present()); }

// ---- session values ----

std::string Session::PeerID() const {
  std::lock_guard lk(mu_);
  return peerID_;
}

std::string Session::RoomCode() const {
  std::lock_guard lk(mu_);
  return roomCode_;
}

std::string Session::Nickname() const {
  std::lock_guard lk(mu_);
  return nickname_;
}

std::string Session::ServerURL() const {
  std::lock_guard lk(mu_);
  return serverURL_;
}

void Session::SetServerURL(std::string url) {
  std::lock_guard lk(mu_);
  serverURL_ = std::move(url);
}

}  // namespace talvox::engine
