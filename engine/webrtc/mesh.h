#pragma once

// The table of peer connections of one stay in a room, keyed by the remote
// member's peer id: creates connections as offerer or answerer, routes
// answers and candidates, broadcasts audio and reports round-trip times.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>

#include "engine/error.h"
#include "engine/webrtc/ice_settings.h"
#include "engine/webrtc/peer_connection.h"

namespace talvox::webrtc {

class Mesh {
 public:
  struct Core;

 private:
  // First member: the hook references below point into it.
  std::shared_ptr<Core> core_;

 public:
  using SignalHook = std::function<void(const std::string& peerID, const std::string& sdp,
                                        const std::string& ice)>;
  using PeerHook = std::function<void(const std::string& peerID)>;
  using AudioHook = std::function<void(const std::string& peerID, std::span<const uint8_t> payload)>;
  using PacketInfoHook = std::function<void(const std::string& peerID, const PacketInfo& info)>;
  using RouteHook = std::function<void(const std::string& peerID, Route route)>;

  // ICE settings from the environment (ICESettingsFromEnvironment).
  Mesh();
  explicit Mesh(ICESettings ice);
  // Closes every connection still in the table.
  ~Mesh();
  Mesh(const Mesh&) = delete;
  Mesh& operator=(const Mesh&) = delete;

  // The hooks: assign them before adding any peer (`mesh.OnAudio = ...`).
  // Each is looked up when its event happens and skipped while empty; none is
  // called with the mesh's lock held. The hooks outlive the Mesh object for
  // as long as its closed connections still report (their "closed" reaches
  // OnPeerDisconnected after the Mesh itself may be gone).
  //   OnSignal(peerID, "", candidate JSON): a local ICE candidate to send.
  //   OnPeerConnected(peerID): the connection reached "connected".
  //   OnPeerDisconnected(peerID): it reached "failed" (while OnPeerFailed
  //     is empty) or "closed" (also "disconnected" while OnPeerReconnecting
  //     is empty).
  //   OnPeerFailed(peerID): it reached "failed" (ICE found no way to the
  //     peer, or a connected peer stayed silent too long).
  //   OnPeerRoute(peerID, route): the connection's route became known or
  //     changed.
  //   OnPeerReconnecting(peerID): it reached "disconnected" (silent for a
  //     while); "connected" follows if it comes back.
  //   OnAudio(peerID, payload): one received audio packet.
  SignalHook& OnSignal;
  PeerHook& OnPeerConnected;
  PeerHook& OnPeerDisconnected;
  PeerHook& OnPeerReconnecting;
  PeerHook& OnPeerFailed;
  RouteHook& OnPeerRoute;
  AudioHook& OnAudio;
  // OnAudioHeader(peerID, header): the RTP header of the packet whose payload
  // reaches OnAudio next, on the same thread, right before it.
  PacketInfoHook& OnAudioHeader;

  // New connection with a data channel "data"; returns the offer text.
  // A connection already filed under peerID is closed and replaced; its later
  // events no longer report under that id. `relayOnly` makes it use TURN
  // relays alone, whatever the mesh's policy.
  Result<std::string> AddPeerAsOfferer(const std::string& peerID, bool relayOnly = false);
  // New connection answering `offer`; returns the answer text. The
  // connection stays in the table whatever the outcome.
  Result<std::string> AddPeerAsAnswerer(const std::string& peerID, const std::string& offer,
                                        bool relayOnly = false);
  // The ICE settings of connections made from now on (fresh TURN
  // credentials); connections already made keep theirs.
  void SetICESettings(ICESettings ice);
  ICESettings GetICESettings() const;
  // Whether the connection filed under peerID made the offer.
  bool IsOfferer(const std::string& peerID) const;
  // Whether a relay-only connection to peerID may succeed where this one
  // failed: the mesh does not use relays alone already, and this connection
  // got a relayed candidate from a TURN server. (With both ends behind
  // address-dependent NATs the stack's checks over the relay can fail while
  // other candidates are tried alongside; relay-only connections form.)
  bool RelayFallbackPossible(const std::string& peerID) const;
  // "unknown peer: <id>" for an id not in the table.
  Status HandleAnswer(const std::string& peerID, const std::string& answer);
  Status AddICECandidate(const std::string& peerID, const std::string& candidate);
  // Removes and closes the connection; an absent id is no error.
  Status RemovePeer(const std::string& peerID);
  // The connection filed under peerID, or null.
  std::shared_ptr<PeerConnection> GetPeer(const std::string& peerID) const;
  size_t PeerCount() const;
  // Removes and closes every connection.
  Status Close();
  // Peer id -> round-trip time in milliseconds, for peers with a measurement.
  std::map<std::string, double> GetLatencies() const;
  // Peer id -> route, for peers whose route is known. Never blocks on the stack.
  std::map<std::string, Route> GetRoutes() const;
  // The highest loss any remote reports of our audio (RemoteLossFraction),
  // 0..1. Never blocks on the stack.
  double RemoteLossFraction() const;
  // Writes `data` as one 20 ms sample to every connection; errors are ignored.
  void BroadcastAudio(std::span<const uint8_t> data);
};

}  // namespace talvox::webrtc
