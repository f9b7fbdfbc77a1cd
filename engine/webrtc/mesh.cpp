/*
 * Keeps a table of peer connections keyed by remote peer id, guarded by a reader-writer lock in a
 * shared core that also holds the event hooks and the ICE settings. Each connection gets callbacks
 * that capture the core and a per-entry flag, so events reach whichever hook is set at that moment
 * and go silent once the entry is displaced. Adding a peer builds the connection outside the lock,
 * files it under the write lock, and closes any displaced connection after unlocking. Readers copy
 * what they need under the shared lock, and GetLatencies queries every connection without the
 * lock, on one thread per peer.
 */
#include "engine/webrtc/mesh.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

namespace talvox::webrtc {

// Owned jointly by the Mesh and every connection callback. The Mesh's public hook members are
// references into these fields, so an assignment through them is exactly what the callbacks read
// later.
struct Mesh::Core {
  SignalHook onSignal;
  PeerHook onPeerConnected;
  PeerHook onPeerDisconnected;
  PeerHook onPeerReconnecting;
  PeerHook onPeerFailed;
  RouteHook onPeerRoute;
  AudioHook onAudio;
  PacketInfoHook onAudioHeader;
  ICESettings ice;

  // One table slot: the connection, the flag its callbacks check, and two facts recorded when it
  // was made.
  struct Entry {
    std::shared_ptr<PeerConnection> pc;
    // Cleared when the entry is displaced by a newer connection under the
    // same id: the old connection's events then report nowhere.
    std::shared_ptr<std::atomic<bool>> current;
    // Read by IsOfferer.
    bool offerer = false;
    // Read by RelayFallbackPossible, which answers false for a connection that already uses relays
    // alone.
    bool relayOnly = false;
  };
  // Guards peers and ice; the callbacks read the hook fields without taking it.
  mutable std::shared_mutex mu;
  std::map<std::string, Entry> peers;
};

namespace {

// Makes a connection whose events reach the mesh's hooks under peerID.
// The lambdas hold the core (not the Mesh object), so reports that arrive
// after the Mesh is gone still find the hooks.
Result<Mesh::Core::Entry> MakeEntry(const std::shared_ptr<Mesh::Core>& core, const std::string& peerID,
                                    bool offerer, bool relayOnly) {
  // Starts true. CreatePeer stores false when a newer entry takes this id, and every callback
  // below checks it before reporting.
  auto current = std::make_shared<std::atomic<bool>>(true);
  auto forward = [core, current, peerID](const std::string& sdp, const std::string& ice) {
    if (*current && core->onSignal) core->onSignal(peerID, sdp, ice);
  };
  // The settings are copied under the shared lock, so a concurrent SetICESettings affects only
  // connections made after it.
  ICESettings ice;
  {
    std::shared_lock lock(core->mu);
    ice = core->ice;
  }
  // Only this copy changes; the mesh's stored policy stays as it was.
  if (relayOnly) ice.Policy = "relay";
  auto pc = NewPeerConnection(peerID, std::move(forward), ice);
  // On failure nothing has been filed, and the table is unchanged.
  if (!pc) return FailWrap("creating peer connection for " + peerID, pc.error());
  (*pc)->OnAudio = [core, current, peerID](std::span<const uint8_t> payload) {
    if (*current && core->onAudio) core->onAudio(peerID, payload);
  };
  (*pc)->OnPacketInfo = [core, current, peerID](const PacketInfo& info) {
    if (*current && core->onAudioHeader) core->onAudioHeader(peerID, info);
  };
  (*pc)->OnConnectionStateChange([core, current, peerID](State s) {
    if (!*current) return;
    // Disconnected goes to OnPeerReconnecting, or to OnPeerDisconnected when that hook is empty.
    // Failed goes to OnPeerFailed, with the same fallback. Closed always goes to
    // OnPeerDisconnected, and any other state reports nothing.
    switch (s) {
      case State::Connected:
        if (core->onPeerConnected) core->onPeerConnected(peerID);
        break;
      case State::Disconnected:
        // Silent for a while: it may come back ("connected" again).
        if (core->onPeerReconnecting) {
          core->onPeerReconnecting(peerID);
        } else if (core->onPeerDisconnected) {
          core->onPeerDisconnected(peerID);
        }
        break;
      case State::Failed:
        if (core->onPeerFailed) {
          core->onPeerFailed(peerID);
        } else if (core->onPeerDisconnected) {
          core->onPeerDisconnected(peerID);
        }
        break;
      case State::Closed:
        if (core->onPeerDisconnected) core->onPeerDisconnected(peerID);
        break;
      default:
        break;
    }
  });
  (*pc)->OnRouteChange([core, current, peerID](Route r) {
    if (*current && core->onPeerRoute) core->onPeerRoute(peerID, r);
  });
  // The returned entry carries the same flag object that the callbacks captured.
  return Mesh::Core::Entry{std::move(*pc), std::move(current), offerer, relayOnly};
}

}  // namespace

Mesh::Mesh() : Mesh(ICESettingsFromEnvironment()) {}

// core_ is declared first, so it exists before the hook references below bind to its fields.
Mesh::Mesh(ICESettings ice)
    : core_(std::make_shared<Core>()),
      OnSignal(core_->onSignal),
      OnPeerConnected(core_->onPeerConnected),
      OnPeerDisconnected(core_->onPeerDisconnected),
      OnPeerReconnecting(core_->onPeerReconnecting),
      OnPeerFailed(core_->onPeerFailed),
      OnPeerRoute(core_->onPeerRoute),
      OnAudio(core_->onAudio),
      OnAudioHeader(core_->onAudioHeader) {
  core_->ice = std::move(ice);
}

// The status is discarded. Callbacks may still fire afterwards, because they hold the core and not
// this object.
Mesh::~Mesh() { (void)Close(); }

// Files a new connection under peerID; a displaced one is closed after the
// lock is released and reports nothing more under that id.
static Result<std::shared_ptr<PeerConnection>> CreatePeer(const std::shared_ptr<Mesh::Core>& core,
                                                          const std::string& peerID, bool offerer, bool relayOnly) {
  // The connection is built before the lock is taken, so a slow construction does not stall
  // readers.
  auto entry = MakeEntry(core, peerID, offerer, relayOnly);
  if (!entry) return std::unexpected(entry.error());
  std::shared_ptr<PeerConnection> pc = entry->pc;
  std::shared_ptr<PeerConnection> displaced;
  {
    std::unique_lock lock(core->mu);
    // operator[] creates an empty slot when the id is new; slot.pc is then null and nothing is
    // displaced.
    auto& slot = core->peers[peerID];
    // The flag is cleared under the lock. From then on, the old connection's callbacks return
    // without reporting, including its own "closed".
    if (slot.pc) {
      slot.current->store(false);
      displaced = std::move(slot.pc);
    }
    slot = std::move(*entry);
  }
  // The displaced connection is closed only after unlocking.
  if (displaced) (void)displaced->Close();
  return pc;
}

Result<std::string> Mesh::AddPeerAsOfferer(const std::string& peerID, bool relayOnly) {
  auto pc = CreatePeer(core_, peerID, true, relayOnly);
  if (!pc) return std::unexpected(pc.error());
  // A failure here leaves the new connection filed under peerID.
  if (auto dc = (*pc)->CreateDataChannel("data"); !dc) return FailWrap("creating data channel", dc.error());
  auto offer = (*pc)->CreateOffer();
  if (!offer) return FailWrap("creating offer for " + peerID, offer.error());
  return *offer;
}

Result<std::string> Mesh::AddPeerAsAnswerer(const std::string& peerID, const std::string& offer, bool relayOnly) {
  auto pc = CreatePeer(core_, peerID, false, relayOnly);
  if (!pc) return std::unexpected(pc.error());
  // As with the offerer path, the connection stays filed even if the offer is rejected.
  auto answer = (*pc)->HandleOffer(offer);
  if (!answer) return FailWrap("handling offer from " + peerID, answer.error());
  return *answer;
}

Status Mesh::HandleAnswer(const std::string& peerID, const std::string& answer) {
  // GetPeer hands back its own shared reference, so the call below runs without the mesh lock.
  auto pc = GetPeer(peerID);
  if (!pc) return Fail("unknown peer: " + peerID);
  return pc->HandleAnswer(answer);
}

Status Mesh::AddICECandidate(const std::string& peerID, const std::string& candidate) {
  auto pc = GetPeer(peerID);
  if (!pc) return Fail("unknown peer: " + peerID);
  return pc->AddICECandidate(candidate);
}

Status Mesh::RemovePeer(const std::string& peerID) {
  std::shared_ptr<PeerConnection> pc;
  {
    std::unique_lock lock(core_->mu);
    auto it = core_->peers.find(peerID);
    // An absent id counts as success.
    if (it == core_->peers.end()) return {};
    // The entry's flag is still true, so this connection's "closed" event still reports under
    // peerID.
    pc = std::move(it->second.pc);
    core_->peers.erase(it);
  }
  // The connection is closed only after unlocking.
  return pc->Close();
}

std::shared_ptr<PeerConnection> Mesh::GetPeer(const std::string& peerID) const {
  std::shared_lock lock(core_->mu);
  auto it = core_->peers.find(peerID);
  return it == core_->peers.end() ? nullptr : it->second.pc;
}

bool Mesh::IsOfferer(const std::string& peerID) const {
  std::shared_lock lock(core_->mu);
  auto it = core_->peers.find(peerID);
  return it != core_->peers.end() && it->second.offerer;
}

void Mesh::SetICESettings(ICESettings ice) {
  std::unique_lock lock(core_->mu);
  core_->ice = std::move(ice);
}

ICESettings Mesh::GetICESettings() const {
  std::shared_lock lock(core_->mu);
  return core_->ice;
}

bool Mesh::RelayFallbackPossible(const std::string& peerID) const {
  std::shared_lock lock(core_->mu);
  auto it = core_->peers.find(peerID);
  // Example: an entry made relay-only, or a mesh whose policy is "relay", gives false without
  // asking the connection.
  if (it == core_->peers.end() || it->second.relayOnly || core_->ice.Policy == "relay") return false;
  return it->second.pc->RelayCandidateGathered();
}

size_t Mesh::PeerCount() const {
  std::shared_lock lock(core_->mu);
  return core_->peers.size();
}

Status Mesh::Close() {
  // Closing a connection only starts its teardown and never waits for its
  // handlers, so holding the lock here cannot block a running handler.
  std::vector<std::shared_ptr<PeerConnection>> closing;
  Status result;
  {
    std::unique_lock lock(core_->mu);
    for (auto& [id, entry] : core_->peers) {
      // The loop keeps closing the rest after a failure; the last failing status is the one
      // returned.
      if (auto st = entry.pc->Close(); !st) result = st;
      // The references are moved out so they are released after the lock, in closing.clear().
      closing.push_back(std::move(entry.pc));
    }
    core_->peers.clear();
  }
  // The last references may go here, outside the lock.
  closing.clear();
  return result;
}

std::map<std::string, double> Mesh::GetLatencies() const {
  std::vector<std::pair<std::string, std::shared_ptr<PeerConnection>>> peers;
  {
    std::shared_lock lock(core_->mu);
    // The table is copied so that the slow queries below run without holding the lock.
    for (const auto& [id, entry] : core_->peers) peers.emplace_back(id, entry.pc);
  }
  // The statistics requests wait for the stack (each at most a second); they
  // run without the lock and all at once, so a poll takes about a second at
  // most however many peers there are.
  std::vector<double> measured(peers.size(), -1);
  {
    // A jthread joins in its destructor, so leaving this block waits for every query.
    std::vector<std::jthread> askers;
    askers.reserve(peers.size());
    for (size_t i = 0; i < peers.size(); ++i) {
      // Each thread writes only its own index, so measured needs no lock.
      askers.emplace_back([&measured, &peers, i] { measured[i] = peers[i].second->RoundTripMillis(); });
    }
  }  // every asker joined here
  std::map<std::string, double> out;
  for (size_t i = 0; i < peers.size(); ++i) {
    // Only positive readings are kept. Example: readings {b: 12.5, c: -1} give {b: 12.5}.
    if (measured[i] > 0) out[peers[i].first] = measured[i];
  }
  return out;
}

std::map<std::string, Route> Mesh::GetRoutes() const {
  std::shared_lock lock(core_->mu);
  std::map<std::string, Route> out;
  for (const auto& [id, entry] : core_->peers) {
    // Peers whose route is still Unknown are left out of the map.
    if (Route r = entry.pc->CurrentRoute(); r != Route::Unknown) out[id] = r;
  }
  return out;
}

double Mesh::RemoteLossFraction() const {
  std::shared_lock lock(core_->mu);
  double worst = 0;
  // The maximum starts at 0, so an empty mesh reports 0.
  for (const auto& [id, entry] : core_->peers) worst = std::max(worst, entry.pc->RemoteLossFraction());
  return worst;
}

void Mesh::BroadcastAudio(std::span<const uint8_t> data) {
  std::shared_lock lock(core_->mu);
  // The shared lock is held for every write, so adds and removals wait until the whole broadcast
  // ends.
  for (const auto& [id, entry] : core_->peers) (void)entry.pc->WriteAudio(data);
}

}  // namespace talvox::webrtc
