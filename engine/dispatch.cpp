// Server-message dispatch and the wiring of each new mesh.

#include "engine/engine_impl.h"

namespace talvox::engine {

void Engine::Impl::setupMesh() {
  const uint64_t gen = meshGen.load() + 1;
  meshGen.store(gen);
  auto m = std::make_shared<webrtc::Mesh>();
  std::weak_ptr<Impl> weak = weak_from_this();

  m->OnSignal = [weak, gen](const std::string& peer, const std::string& sdp,
                            const std::string& ice) {
    auto e = weak.lock();
    if (!e || e->meshGen.load() != gen) return;
    if (auto c = e->client.load()) (void)c->Signal(peer, sdp, ice);
  };
  m->OnPeerConnected = [weak, gen](const std::string& peer) {
    if (auto e = weak.lock()) e->onPeerConnected(gen, peer);
  };
  m->OnPeerDisconnected = [weak, gen](const std::string& peer) {
    if (auto e = weak.lock()) e->onPeerDisconnected(gen, peer);
  };
  // A packet from a replaced mesh (a connection still closing after a
  // reconnection) is dropped: the decoder filed under its peer id now belongs
  // to the newer connection, whose receive thread alone may use it.
  m->OnAudio = [weak, gen](const std::string& peer, std::span<const uint8_t> data) {
    auto e = weak.lock();
    if (!e || e->meshGen.load() != gen) return;
    e->handlePeerAudio(peer, data);
  };

  mesh.store(m);
  meshesMade.store(true);
  broadcaster.store(std::make_shared<MeshBroadcaster>(m));
  decoder.clear();
}

void Engine::Impl::onPeerConnected(uint64_t gen, const std::string& peer) {
  if (meshGen.load() != gen || !mesh.load()) return;
  mixer.AddStream(peer);
  auto dec = audio::NewOpusDecoder();
  if (!dec) return;  // the queue stays; this peer's packets are dropped
  std::shared_ptr<audio::OpusDecoder> d = std::move(*dec);
  std::lock_guard lk(mu);
  if (meshGen.load() != gen) return;
  decoder[peer] = std::move(d);
}

// Reports of a mesh that has since been replaced are ignored: the peer may
// already be connected again under the same id in the newer mesh.
void Engine::Impl::onPeerDisconnected(uint64_t gen, const std::string& peer) {
  if (meshGen.load() != gen) return;
  mixer.RemoveStream(peer);
  std::shared_ptr<audio::OpusDecoder> gone;
  {
    std::lock_guard lk(mu);
    if (meshGen.load() != gen) return;
    auto it = decoder.find(peer);
    if (it != decoder.end()) {
      gone = std::move(it->second);
      decoder.erase(it);
    }
  }
  if (opts.Callbacks.OnPeerLeft) opts.Callbacks.OnPeerLeft(peer);
}

void Engine::Impl::handleMessages(std::shared_ptr<signaling::MessageQueue> queue) {
  const auto& cb = opts.Callbacks;
  while (std::optional<signaling::ServerMessage> m = queue->Pop()) {
    if (m->Type == "joined") {
      std::string nick;
      {
        std::lock_guard lk(mu);
        peerID = m->PeerID;
        nick = nickname;
      }
      if (cb.OnSelfInfo) cb.OnSelfInfo(m->PeerID, nick);
      if (cb.OnExistingPeers) {
        std::vector<PeerInfo> peers;
        peers.reserve(m->Peers.size());
        for (const auto& p : m->Peers) peers.push_back(PeerInfo{p.ID, p.Nickname});
        cb.OnExistingPeers(peers);
      }
    } else if (m->Type == "signal") {
      handleSignal(*m);
    } else if (m->Type == "peer_left") {
      if (cb.OnPeerLeft) cb.OnPeerLeft(m->PeerID);
      if (auto ms = mesh.load()) (void)ms->RemovePeer(m->PeerID);
      mixer.RemoveStream(m->PeerID);
    } else if (m->Type == "peer_joined") {
      if (cb.OnPeerJoined) cb.OnPeerJoined(m->PeerID, m->Nickname);
      if (auto ms = mesh.load()) {
        auto offer = ms->AddPeerAsOfferer(m->PeerID);
        if (offer) {
          if (auto c = client.load()) (void)c->Signal(m->PeerID, *offer, "");
        }
      }
    }
    // Every other type (also "created" and "error" after the first answer)
    // is ignored.
  }
  if (cb.OnDisconnected) cb.OnDisconnected();
}

void Engine::Impl::handleSignal(const signaling::ServerMessage& m) {
  auto ms = mesh.load();
  if (!ms) return;
  const std::string& from = m.From;
  if (!m.SDP.empty()) {
    if (ms->GetPeer(from)) {
      (void)ms->HandleAnswer(from, m.SDP);
    } else {
      auto answer = ms->AddPeerAsAnswerer(from, m.SDP);
      if (answer) {
        if (auto c = client.load()) (void)c->Signal(from, *answer, "");
      }
    }
  }
  if (!m.ICE.empty()) (void)ms->AddICECandidate(from, m.ICE);
}

}  // namespace talvox::engine
