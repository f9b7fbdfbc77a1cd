#pragma once

// The test seam of the engine: the few internal readings and knobs that tests
// and benchmarks of other modules need and that the public interface does
// not offer. Nothing of the program uses it; it is built into its own
// library (talvox_engine_testing) that only tests and benchmarks link.
//
// Every function is safe to call from any thread while the engine runs,
// unless it says otherwise.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/audio/receive_stream.h"
#include "engine/engine.h"
#include "engine/signaling/client.h"
#include "engine/webrtc/ice_settings.h"

namespace talvox::engine {

class EngineTestAccess {
 public:
  // ---- knobs (set before the session they should affect) ----

  // The bounded wait for the server's first answer in HostRoom/JoinRoom.
  static void SetFirstMessageTimeout(Engine& e, std::chrono::milliseconds timeout);
  // The redial timing handed to the signaling clients of later sessions.
  static void SetRedialTiming(Engine& e, const signaling::RedialTiming& timing);

  // ---- a session's peers ----

  // Peers whose connection is up in the current mesh (one decoder each).
  static std::vector<std::string> ConnectedPeers(const Engine& e);
  // The mixer's queue depth (frames) and last level (0..1+) of a peer.
  static int PeerQueueDepth(const Engine& e, const std::string& peer);
  static double PeerLevel(const Engine& e, const std::string& peer);
  static bool PeerMuted(const Engine& e, const std::string& peer);
  // The peer's receive stream (reorder window, playout); null when none.
  static std::shared_ptr<audio::ReceiveStream> ReceiveStream(const Engine& e, const std::string& peer);
  // The current mesh's peer count and ICE settings; none outside a session.
  static std::optional<size_t> MeshPeerCount(const Engine& e);
  static std::optional<webrtc::ICESettings> MeshICESettings(const Engine& e);

  // ---- controls as the engine holds them ----

  struct Controls {
    bool aec = false, noiseSuppression = false, noiseSuppressionAggressive = false, dereverb = false,
         agc = false, vad = false, cng = false, monitor = false, muted = false;
    double speakerVolume = 0, micVolume = 0;
    std::string inputDevice, outputDevice;  // the chosen ids ("" the default)
    bool inputOpen = false, outputOpen = false;  // a device is held
  };
  static Controls ControlState(const Engine& e);
  // The callbacks the engine calls (those of its Options).
  static const Callbacks& CallbacksOf(const Engine& e);
  // Holds the lock under which HostRoom and JoinRoom run OnSelfInfo and
  // OnExistingPeers: a callback must never wait for it.
  static std::unique_lock<std::mutex> HoldSessionLock(Engine& e);

  // ---- background threads ----

  // Session threads still registered (finished or not); JoinBackgroundTasks
  // joins them all (the loops of an ended session have been told to end).
  static size_t BackgroundTasks(const Engine& e);
  static void JoinBackgroundTasks(Engine& e);
  struct LoopsRunning {
    bool level = false, dcPing = false, echoReaper = false, iceUpkeep = false;
  };
  static LoopsRunning Loops(const Engine& e);

  // ---- a stand-in session: the audio paths without a room ----

  // What a session provides to the capture path: a sending operation and
  // an own peer id. Device changes then open devices as in a session.
  static void StandInSession(Engine& e, std::shared_ptr<AudioBroadcaster> broadcaster, const std::string& peerID);
  // Stops the capture device (its thread joined) and withdraws the sending
  // operation; the devices stay held until the next device change. The
  // error of the capture device's Stop, if any.
  static Status EndStandInSession(Engine& e);
  // A peer whose connection came up (a mixer stream and a decoder; false
  // when no decoder could be made), and its departure.
  static bool AddPeer(Engine& e, const std::string& peer);
  static void RemovePeer(Engine& e, const std::string& peer);
  // A packet from a peer, as the peer's receive thread hands it over.
  static void DeliverAudio(Engine& e, const std::string& peer, std::span<const uint8_t> packet);
  // One tick of the level loop.
  static void TickLevels(Engine& e);
};

}  // namespace talvox::engine
