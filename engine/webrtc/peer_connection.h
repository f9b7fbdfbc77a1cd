#pragma once

// One WebRTC connection to one remote member of the room: Opus audio both
// ways, an optional data channel, and the texts (session descriptions and ICE
// candidates) that travel through the room server.
//
// Threads: OnSignal runs on the connection's own signalling thread, OnAudio
// and OnPacketInfo on its receive thread, state and data-channel handlers on
// the module's event thread (one for all connections, so a connection's state
// reports arrive in order and "closed" is always the last one). No handler is
// ever called with a lock of this module held, so handlers may call back into
// the connection or the mesh, including Close.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "engine/error.h"
#include "engine/webrtc/ice_settings.h"

namespace talvox::webrtc {

// W3C connection states.
enum class State { New, Connecting, Connected, Disconnected, Failed, Closed };

// "new", "connecting", "connected", "disconnected", "failed", "closed".
std::string_view StateName(State s);

// The way the audio travels to a peer, from the candidate pair in use:
// Direct (host candidates on both ends: the same network), DirectThroughNAT
// (a server- or peer-reflexive address on either end: straight through the
// routers) or Relayed (a TURN relay on either end). Unknown until a pair is
// selected.
enum class Route { Unknown, Direct, DirectThroughNAT, Relayed };

// "", "direct", "direct through NAT", "relayed".
std::string_view RouteName(Route r);

// A remote that sends nothing at all (no RTP, no RTCP) for this long while
// connected is reported "disconnected"; after kSilentFailedMillis "failed".
// Any packet afterwards brings the state back to "connected".
inline constexpr int64_t kSilentDisconnectedMillis = 4000;
inline constexpr int64_t kSilentFailedMillis = 15000;

// An SCTP data channel of a connection.
class DataChannel {
 public:
  ~DataChannel();
  DataChannel(const DataChannel&) = delete;
  DataChannel& operator=(const DataChannel&) = delete;

  const std::string& Label() const;
  bool Ordered() const;
  // "connecting", "open", "closing" or "closed".
  std::string ReadyState() const;
  // Sends a text message; fails unless the channel is open.
  Status SendText(const std::string& text);
  void Close();

  struct Impl;
  explicit DataChannel(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// The header of one received audio packet, for diagnostics and tests.
struct PacketInfo {
  uint16_t Sequence = 0;
  uint32_t Timestamp = 0;
  uint8_t PayloadType = 0;
  uint32_t SSRC = 0;
  int64_t ArrivalNanos = 0;  // NowNanos() when the packet reached this module
};

class PeerConnection {
 public:
  struct Impl;

 private:
  // First member: the hook references below point into it.
  std::shared_ptr<Impl> impl_;

 public:
  using SignalHandler = std::function<void(const std::string& sdp, const std::string& ice)>;
  using AudioHandler = std::function<void(std::span<const uint8_t> payload)>;
  using PacketInfoHandler = std::function<void(const PacketInfo& info)>;
  using StateHandler = std::function<void(State state)>;
  using DataChannelHandler = std::function<void(std::shared_ptr<DataChannel> channel)>;
  using RouteHandler = std::function<void(Route route)>;

  // Closes the connection if it is still open.
  ~PeerConnection();
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  // The remote member's peer id.
  const std::string PeerID;

  // Called with the payload of every received Opus packet, in arrival order.
  // Set it before any description is made; it is read anew for every packet
  // and skipped while empty. The bytes are valid only during the call.
  AudioHandler& OnAudio;
  // Called with each received Opus packet's header just before OnAudio.
  // Same rules as OnAudio.
  PacketInfoHandler& OnPacketInfo;

  // Offerer: makes the offer and applies it locally; returns its JSON text
  // {"type":"offer","sdp":...}. Candidates follow through OnSignal.
  Result<std::string> CreateOffer();
  // Answerer: applies the offer, makes the answer, applies it locally and
  // returns its JSON text. On a bad text the connection is left as it was.
  Result<std::string> HandleOffer(const std::string& offer);
  // Offerer: applies the remote answer.
  Status HandleAnswer(const std::string& answer);
  // Adds a remote candidate given as W3C candidate-init JSON. Refused before
  // a remote description is set.
  Status AddICECandidate(const std::string& candidate);

  // Sends one 20 ms sample: exactly one RTP packet whose payload is `data`
  // unchanged, its timestamp 960 after the previous one. Before negotiation
  // has completed (and after Close) the sample is dropped without an error.
  // Safe on any thread, never blocks.
  Status WriteAudio(std::span<const uint8_t> data);

  // Installs the handler of connection-state changes (replacing any earlier).
  void OnConnectionStateChange(StateHandler handler);
  // Installs the handler of data channels opened by the remote side.
  void OnDataChannel(DataChannelHandler handler);
  // Opens an ordered, reliable data channel. Only before CreateOffer.
  Result<std::shared_ptr<DataChannel>> CreateDataChannel(const std::string& label);

  // Ends the connection. Returns at once: no handler of this connection
  // starts after it (a handler already running may finish), and the state
  // handler then gets "closed" exactly once, after the connection's resources
  // were released. Safe from any thread, including inside a handler.
  // A second Close does nothing.
  Status Close();

  // Installs the handler of route changes (replacing any earlier). It runs on
  // the event thread, first when the connection's route becomes known, then
  // whenever the selected candidate pair changes kind.
  void OnRouteChange(RouteHandler handler);
  // The route last found; Unknown before the connection is up.
  Route CurrentRoute() const;
  // Whether a relayed candidate was gathered (a TURN server answered).
  bool RelayCandidateGathered() const;

  // The last state reported to the state handler; "closed" from Close on.
  State ConnectionState() const;

  // For tests: stops this side's pipeline dead, as when the process behind it
  // vanished. Nothing more is sent, no goodbye of any kind reaches the
  // remote, and this side reports nothing; Close still ends it.
  void HaltForTesting();
  // For tests: whether the stack still holds handlers that call into this
  // connection. None once it is closed: the stack can outlive it.
  bool StackCallsBackForTesting() const;

  // The latest round-trip time to the remote in milliseconds, or a negative
  // value while there is none: the ICE candidate-pair round trip where the
  // stack reports one, else the RTCP round trip (remote-inbound-rtp), which
  // exists only while this side sends audio. Blocks for at most a second.
  // Must not be called from a handler of this connection.
  double RoundTripMillis() const;

  // The share of our packets the remote reports lost (RTCP receiver
  // reports' fraction lost, smoothed), 0..1; 0 before its first report.
  // Never blocks.
  double RemoteLossFraction() const;

  // Made by NewPeerConnection.
  PeerConnection(std::string peerID, std::shared_ptr<Impl> impl);
};

// Creates a connection to `peerID` with the ICE settings of the environment
// (see ICESettingsFromEnvironment). `onSignal` receives each local ICE
// candidate as ("", candidate-init JSON) as soon as it is gathered.
Result<std::shared_ptr<PeerConnection>> NewPeerConnection(const std::string& peerID,
                                                          PeerConnection::SignalHandler onSignal);
Result<std::shared_ptr<PeerConnection>> NewPeerConnection(const std::string& peerID,
                                                          PeerConnection::SignalHandler onSignal,
                                                          const ICESettings& ice);

// Waits until every connection closed so far has released its resources
// (pipelines stopped, "closed" reported). For orderly program exit and tests;
// returns at once when called from a handler of this module.
void WaitForClosedConnections();

}  // namespace talvox::webrtc
