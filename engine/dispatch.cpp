// Server-message dispatch and the wiring of each new mesh.

#include "engine/session.h"
#include "engine/webrtc/signal_text.h"

namespace talvox::engine {

void Session::setupMesh() {
  const uint64_t gen = meshGen_.load() + 1;
  meshGen_.store(gen);
  auto m = std::make_shared<webrtc::Mesh>(iceSettings_ ? *iceSettings_ : webrtc::ICESettingsFromEnvironment());
  std::weak_ptr<Session> weak = self_;

  m->OnSignal = [weak, gen](const std::string& peer, const std::string& sdp,
                            const std::string& ice) {
    auto e = weak.lock();
    if (!e || e->meshGen_.load() != gen) return;
    if (auto c = e->client_.load()) (void)c->Signal(peer, sdp, ice);
  };
  m->OnPeerConnected = [weak, gen](const std::string& peer) {
    if (auto e = weak.lock()) e->onPeerConnected(gen, peer);
  };
  m->OnPeerDisconnected = [weak, gen](const std::string& peer) {
    if (auto e = weak.lock()) e->onPeerDisconnected(gen, peer);
  };
  m->OnPeerReconnecting = [weak, gen](const std::string& peer) {
    if (auto e = weak.lock()) e->onPeerReconnecting(gen, peer);
  };
  m->OnPeerFailed = [weak, gen](const std::string& peer) {
    if (auto e = weak.lock()) e->onPeerFailed(gen, peer);
  };
  m->OnPeerRoute = [weak, gen](const std::string& peer, webrtc::Route route) {
    auto e = weak.lock();
    if (!e || e->meshGen_.load() != gen) return;
    if (e->callbacks_.OnPeerRoute) e->callbacks_.OnPeerRoute(peer, std::string(webrtc::RouteName(route)));
  };
  // A packet from a replaced mesh (a connection still closing after a
  // reconnection) is dropped: the decoder filed under its peer id now belongs
  // to the newer connection, whose receive thread alone may use it.
  m->OnAudio = [weak, gen](const std::string& peer, std::span<const uint8_t> data) {
    auto e = weak.lock();
    if (!e || e->meshGen_.load() != gen) return;
    e->paths_.HandlePeerAudio(peer, data);
  };
  m->OnAudioHeader = [](const std::string&, const webrtc::PacketInfo& info) {
    AudioPaths::NotePacketHeader(info);
  };

  mesh_.store(m);
  relayRetried_.clear();
  relayOfferDue_.clear();
  connectDue_.clear();
  connectGivenUp_.clear();
  meshesMade_.store(true);
  paths_.SetBroadcaster(std::make_shared<MeshBroadcaster>(m));
  (void)paths_.TakeDecoders();
}

// A peer connected for the first time gets a mixer stream and a decoder; a
// peer back from a silence (or over a renewed connection) keeps both, and
// with them its gain and mute.
void Session::onPeerConnected(uint64_t gen, const std::string& peer) {
  if (meshGen_.load() != gen || !mesh_.load()) return;
  bool back = false;
  {
    std::lock_guard lk(mu_);
    if (meshGen_.load() != gen) return;
    if (paths_.HasDecoder(peer)) back = reconnectingPeers_.erase(peer) > 0;
  }
  if (back) {
    if (callbacks_.OnPeerReconnected) callbacks_.OnPeerReconnected(peer);
    return;
  }
  auto dec = audio::NewOpusDecoder();
  if (!dec) return;  // the queue stays; this peer's packets are dropped
  std::shared_ptr<audio::OpusDecoder> d = std::move(*dec);
  std::lock_guard lk(mu_);
  if (meshGen_.load() != gen) return;
  (void)paths_.AddPeer(peer, std::move(d));
}

// Silence on a connection: the peer is shown as reconnecting and keeps
// everything until it is back or its connection fails.
void Session::onPeerReconnecting(uint64_t gen, const std::string& peer) {
  {
    std::lock_guard lk(mu_);
    if (meshGen_.load() != gen || !presentPeers_.contains(peer)) return;
    if (!reconnectingPeers_.insert(peer).second) return;
  }
  if (callbacks_.OnPeerReconnecting) callbacks_.OnPeerReconnecting(peer);
}

// A connection that failed before it ever carried audio (ICE found no way to
// the peer) leaves the peer in the room, reported unreachable; one that failed
// after (silent too long) removes it like a closed one.
//
// Before that, a first connection that got a relayed candidate is tried once
// more over relays alone: the side that offered offers again, relay-only; the
// other answers a fresh offer from a peer it never reached the same way. An
// offer that cannot go out, or that does not come within kRelayOfferWait
// (the offerer had no relay of its own to try), ends in "unreachable" too.
void Session::onPeerFailed(uint64_t gen, const std::string& peer) {
  if (meshGen_.load() != gen) return;
  bool everUp = false, present = false, retry = false;
  std::shared_ptr<webrtc::Mesh> m = mesh_.load();
  {
    std::lock_guard lk(mu_);
    if (meshGen_.load() != gen) return;
    everUp = paths_.HasDecoder(peer);
    present = presentPeers_.contains(peer);
    retry = !everUp && present && m && m->RelayFallbackPossible(peer) && relayRetried_.insert(peer).second;
    // The retry gets a deadline of its own (see IceUpkeepTick).
    if (retry) connectDue_[peer] = clock_.Steady() + kConnectDeadline;
  }
  if (everUp) {
    onPeerDisconnected(gen, peer);
    return;
  }
  if (retry) {
    // The offer waits for the stack: not on the connection's event thread.
    if (m->IsOfferer(peer)) {
      std::weak_ptr<Session> weak = self_;
      Spawn([weak, m, peer, gen] {
        auto e = weak.lock();
        if (!e || e->meshGen_.load() != gen) return;
        auto offer = m->AddPeerAsOfferer(peer, true);
        auto c = e->client_.load();
        if (offer && c && c->Signal(peer, *offer, "")) return;
        e->reportUnreachable(gen, peer);
      });
    } else {
      std::lock_guard lk(mu_);
      if (meshGen_.load() == gen) relayOfferDue_[peer] = clock_.Steady() + kRelayOfferWait;
    }
    return;
  }
  if (present) reportUnreachable(gen, peer);
}

// A peer still present that never connected in this mesh.
void Session::reportUnreachable(uint64_t gen, const std::string& peer) {
  {
    std::lock_guard lk(mu_);
    if (meshGen_.load() != gen || !presentPeers_.contains(peer) || paths_.HasDecoder(peer)) return;
    connectDue_.erase(peer);
    // Once per peer and mesh: the stack may still report the failure of a
    // connection the deadline already gave up on.
    if (!connectGivenUp_.insert(peer).second) return;
  }
  if (callbacks_.OnPeerUnreachable) callbacks_.OnPeerUnreachable(peer);
}

// A failed or closed connection removes its peer. Reports of a mesh that has
// since been replaced are ignored: the peer may already be connected again
// under the same id in the newer mesh. Each departure is reported once,
// whichever of the server's notice and the connection's end comes first.
void Session::onPeerDisconnected(uint64_t gen, const std::string& peer) {
  if (meshGen_.load() != gen) return;
  std::shared_ptr<audio::OpusDecoder> gone;
  bool report = false;
  {
    std::lock_guard lk(mu_);
    if (meshGen_.load() != gen) return;
    paths_.mixer.RemoveStream(peer);
    gone = paths_.RemoveDecoder(peer);
    reconnectingPeers_.erase(peer);
    report = presentPeers_.erase(peer) > 0;
  }
  if (report && callbacks_.OnPeerLeft) callbacks_.OnPeerLeft(peer);
}

void Session::handleMessages(Stay& s) {
  const auto& cb = callbacks_;
  auto queue = s.client->Messages();
  while (std::optional<signaling::ServerMessage> m = queue->Pop()) {
    // A stay being torn down only drains its queue.
    if (s.ending.load()) continue;
    if (m->Type == "joined") {
      handleRejoined(s, *m);
    } else if (m->Type == "ice_servers") {
      takeOfferedIce(s, m->IceServers);
    } else if (m->Type == "signal") {
      handleSignal(s, *m);
    } else if (m->Type == "peer_left") {
      bool report = false;
      {
        std::lock_guard lk(mu_);
        if (stay_.get() != &s) continue;
        reconnectingPeers_.erase(m->PeerID);
        report = presentPeers_.erase(m->PeerID) > 0;
        (void)paths_.RemoveDecoder(m->PeerID);
      }
      if (report && cb.OnPeerLeft) cb.OnPeerLeft(m->PeerID);
      (void)s.mesh->RemovePeer(m->PeerID);
      paths_.mixer.RemoveStream(m->PeerID);
    } else if (m->Type == "peer_joined") {
      bool known = false, fresh = false;
      {
        std::lock_guard lk(mu_);
        if (stay_.get() != &s) continue;
        known = presentPeers_.contains(m->PeerID);
        fresh = presentPeers_.insert(m->PeerID).second;
      }
      // A member the server took back under its old id, whose connection
      // to us is still there: nothing to do.
      if (known && s.mesh->GetPeer(m->PeerID)) continue;
      if (fresh && cb.OnPeerJoined) cb.OnPeerJoined(m->PeerID, m->Nickname);
      auto offer = s.mesh->AddPeerAsOfferer(m->PeerID);
      if (offer) (void)s.client->Signal(m->PeerID, *offer, "");
    }
    // Every other type (also "created" and "error" after the first answer)
    // is ignored: the client ends the session itself on a refused rejoin.
  }
}

// The server's answer to the automatic rejoin. Under the same peer id the
// connections to the peers stay; peers the server lists that we did not know
// are reported as joined (they offer to us). Under a new id (a server that
// could not restore it) the others know us no more: the mesh is replaced and
// everybody is met again, as after a fresh join.
void Session::handleRejoined(Stay& s, const signaling::ServerMessage& m) {
  const auto& cb = callbacks_;
  std::string nick;
  bool sameId = false;
  std::shared_ptr<webrtc::Mesh> old;
  std::vector<std::string> gone;
  std::vector<PeerInfo> newcomers, listed;
  // Fresh credentials come with every rejoin.
  takeOfferedIce(s, m.IceServers);
  {
    std::lock_guard lk(mu_);
    if (stay_.get() != &s) return;
    sameId = peerID_ == m.PeerID;
    peerID_ = m.PeerID;
    nick = nickname_;
    if (!sameId) {
      old = mesh_.load();
      gone.assign(presentPeers_.begin(), presentPeers_.end());
      presentPeers_.clear();
      reconnectingPeers_.clear();
      setupMesh();
      s.mesh = mesh_.load();
    }
    for (const auto& p : m.Peers) {
      listed.push_back(PeerInfo{p.ID, p.Nickname});
      if (presentPeers_.insert(p.ID).second) newcomers.push_back(PeerInfo{p.ID, p.Nickname});
    }
  }
  if (!sameId) {
    if (old) (void)old->Close();
    for (const auto& id : gone) {
      paths_.mixer.RemoveStream(id);
      if (cb.OnPeerLeft) cb.OnPeerLeft(id);
    }
    if (cb.OnSelfInfo) cb.OnSelfInfo(m.PeerID, nick);
    if (cb.OnExistingPeers) cb.OnExistingPeers(listed);
    return;
  }
  for (const auto& p : newcomers) {
    if (cb.OnPeerJoined) cb.OnPeerJoined(p.ID, p.Nickname);
  }
  // A member we lost while away (the server told us it left) may still hold
  // its connection to us and so will not offer: we offer to it.
  for (const auto& p : listed) {
    if (s.mesh->GetPeer(p.ID)) continue;
    auto offer = s.mesh->AddPeerAsOfferer(p.ID);
    if (offer) (void)s.client->Signal(p.ID, *offer, "");
  }
}

void Session::handleSignal(Stay& s, const signaling::ServerMessage& m) {
  const auto& ms = s.mesh;
  const std::string& from = m.From;
  if (!m.SDP.empty()) {
    auto desc = webrtc::ParseSessionDescription(m.SDP);
    const bool offer = desc && desc->type == "offer";
    auto held = ms->GetPeer(from);
    if (held && offer) {
      // An offer from a peer we hold a connection to. When both sides offered
      // at once (ours not connected yet) the lower peer id keeps its offer;
      // otherwise the peer started over (it lost us while we kept it) and its
      // new connection replaces ours.
      const auto state = held->ConnectionState();
      const bool ours = (state == webrtc::State::New || state == webrtc::State::Connecting) && ms->IsOfferer(from);
      std::string self;
      {
        std::lock_guard lk(mu_);
        self = peerID_;
      }
      if (ours && self < from) {
        if (!m.ICE.empty()) (void)ms->AddICECandidate(from, m.ICE);
        return;
      }
    }
    // A fresh offer from a peer whose offer we answered and never reached:
    // its side failed and tries again over relays alone (see onPeerFailed).
    bool retryOverRelay = false;
    if (held && offer && !ms->IsOfferer(from)) {
      std::lock_guard lk(mu_);
      retryOverRelay = !paths_.HasDecoder(from) && ms->RelayFallbackPossible(from);
      if (retryOverRelay) {
        relayRetried_.insert(from);
        relayOfferDue_.erase(from);
      }
    }
    if (held && !offer) {
      (void)ms->HandleAnswer(from, m.SDP);
    } else {
      auto answer = ms->AddPeerAsAnswerer(from, m.SDP, retryOverRelay);
      if (answer) (void)s.client->Signal(from, *answer, "");
    }
  }
  if (!m.ICE.empty()) (void)ms->AddICECandidate(from, m.ICE);
}

}  // namespace talvox::engine
