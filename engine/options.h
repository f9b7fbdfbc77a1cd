#pragma once

// What the shell gives the engine: the server address, the notification hooks,
// the audio device factories and enumerator (their interfaces are in
// engine/devices.h), and the latency probe's settings.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "engine/audio/receive_stream.h"
#include "engine/devices.h"
#include "engine/error.h"

namespace talvox::probe {
struct Options;
}

namespace talvox::engine {

// A member of the room as the page sees it. JSON: {"id": ..., "nickname": ...}.
struct PeerInfo {
  std::string ID;
  std::string Nickname;
  bool operator==(const PeerInfo&) const = default;
};

// JSON texts of the records (DeviceInfo: engine/devices.h; keys "id", "name",
// "isDefault", "nickname").
std::string ToJson(const DeviceInfo& d);
std::string ToJson(const std::vector<DeviceInfo>& ds);
std::string ToJson(const PeerInfo& p);
std::string ToJson(const std::vector<PeerInfo>& ps);
// Quotes and escapes a text as a JSON string literal.
std::string JsonQuote(const std::string& s);

// Notification hooks. Each may be empty; the engine calls only those set.
// They run on engine threads (message loop, level loop, signaling reader), so
// they must be thread-safe. OnSelfInfo and OnExistingPeers run while the
// session's lock is held: their handlers must not call back into the engine.
struct Callbacks {
  std::function<void(const std::string& peerID, const std::string& nickname)> OnSelfInfo;
  std::function<void(const std::string& peerID, const std::string& nickname)> OnPeerJoined;
  std::function<void(const std::string& peerID)> OnPeerLeft;
  std::function<void(const std::vector<PeerInfo>& peers)> OnExistingPeers;
  std::function<void(const std::map<std::string, double>& levels)> OnAudioLevels;
  // The room server is unreachable; the call goes on over the existing
  // connections while the engine redials. maxAttempts is 0: the attempts are
  // bounded by time (Options::ServerRetryBudget), not by count.
  std::function<void(int attempt, int maxAttempts)> OnReconnecting;
  // The room server took the member back (same peer id when it could).
  std::function<void()> OnReconnected;
  std::function<void()> OnDisconnected;
  // A peer's connection went silent; it keeps its place, gain and mute
  // until it comes back (OnPeerReconnected) or fails (OnPeerLeft).
  std::function<void(const std::string& peerID)> OnPeerReconnecting;
  std::function<void(const std::string& peerID)> OnPeerReconnected;
  // The session ended by itself, just before OnDisconnected: the room server
  // stayed away past the retry budget ("lost the room server") or refused
  // the rejoin ("the room no longer exists on the server", ...).
  std::function<void(const std::string& reason)> OnSessionEnded;
  // The way the audio travels to a peer became known or changed: "direct"
  // (same network), "direct through NAT" or "relayed" (through a TURN relay).
  std::function<void(const std::string& peerID, const std::string& route)> OnPeerRoute;
  // No way to a peer was found (its connection failed before it ever carried
  // audio): the peer stays in the room, but nobody hears it and it hears
  // nobody. OnPeerLeft follows when it leaves.
  std::function<void(const std::string& peerID)> OnPeerUnreachable;
  // The machine's audio devices changed: one came or went, or the system
  // default changed. inputLost / outputLost: the chosen device went away, so
  // the engine forgot it and uses the system default (during a session it
  // has already reopened the devices). Runs on the device manager's thread.
  std::function<void(bool inputLost, bool outputLost)> OnDevicesChanged;
};

// The one operation through which the engine sends every outgoing packet:
// the mesh implements it by writing the packet to every peer connection.
class AudioBroadcaster {
 public:
  virtual ~AudioBroadcaster() = default;
  virtual void BroadcastAudio(std::span<const uint8_t> packet) = 0;
};

// Engine configuration, copied into the engine by New.
struct Options {
  // Signaling server URL; empty means TALVOX_SERVER_URL, then the built-in
  // default.
  std::string ServerURL;
  talvox::engine::Callbacks Callbacks;
  AudioInputFactory CreateAudioInput;
  AudioOutputFactory CreateAudioOutput;
  // May be empty.
  std::shared_ptr<talvox::engine::DeviceManager> DeviceManager;
  // The latency probe's settings; empty means the zero settings (probe off,
  // no files, no echo requests, no pings).
  std::shared_ptr<const talvox::probe::Options> Probe;
  // How long the engine keeps redialing an unreachable room server before it
  // ends the session, and after how long a silent server connection counts
  // as lost (0: never).
  std::chrono::milliseconds ServerRetryBudget{120000};
  std::chrono::milliseconds ServerIdleTimeout{20000};
  // What the receive side does about lost, late and jittery packets (loss
  // concealment, FEC, adaptive playout); all on by default. FEC off also keeps
  // the encoder from adding FEC data.
  talvox::audio::ReceiveOptions Receive;
};

}  // namespace talvox::engine
