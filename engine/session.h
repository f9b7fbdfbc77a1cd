#pragma once

// The engine's room session: the signaling client, the mesh, the message
// loop, the ICE upkeep, the peers present and those reconnecting, and the
// session's background threads. One per engine; each stay in a room
// (HostRoom/JoinRoom to the teardown) is a Stay (engine/stay.h). It acts on
// the engine's audio paths and session loops and reaches the shell through
// the callbacks it is given at construction. Engine-internal.
//
// Locking: `mu_` guards the fields below whenever they change. The hot paths
// (capture, playback, receive threads, mesh callbacks) read `client_` and
// `mesh_` through atomic shared pointers without `mu_`, so a teardown never
// frees what a device or peer thread is still using. `mu_` is never held
// across a call into the signaling client, the mesh, a device's Stop/Close
// or a callback of the shell, except where noted (OnSelfInfo/OnExistingPeers
// under Start, and a stay's devices opened and started under Start).
//
// The audio paths never take `mu_` (nor the audio paths' own locks, see
// engine/audio_paths.h). Order of the locks: the audio paths' device-change
// lock (AudioPaths::DeviceChange), then `mu_`, then the audio paths' `mu_`,
// the loops' lock and `tasksMu_`; the loops' ticks take `mu_` and the audio
// paths' `mu_` one at a time.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "engine/audio_paths.h"
#include "engine/clock.h"
#include "engine/error.h"
#include "engine/loops.h"
#include "engine/options.h"
#include "engine/signaling/client.h"
#include "engine/stay.h"
#include "engine/stop_signal.h"
#include "engine/webrtc/mesh.h"

namespace talvox::engine {

// The bounded wait for the server's first answer in HostRoom/JoinRoom.
inline constexpr std::chrono::milliseconds kFirstMessageTimeout{10000};
// Passed on as maxAttempts: redials are bounded by time, not by count.
inline constexpr int kMaxReconnectAttempts = 0;
// The ICE upkeep loop's period, and how long an answerer whose first
// connection to a peer failed waits for that peer's offer over relays alone
// before it reports the peer unreachable.
inline constexpr std::chrono::milliseconds kIceUpkeepPeriod{500};
inline constexpr std::chrono::milliseconds kRelayOfferWait{5000};
// How long a first connection to a present peer may take to reach
// "connected" before it counts as failed (onPeerFailed: a retry over relays
// alone, else "unreachable"). The stack itself may never report a connection
// whose offer, answer or candidates were lost. ICE over a TURN relay on a
// busy machine connects within a few seconds; libnice gives up on checks that
// get no answer after some 5 to 10 s; 20 s leaves both a wide margin.
inline constexpr std::chrono::milliseconds kConnectDeadline{20000};

// The earliest expiry (Unix seconds) among the TURN credentials of the
// shared-secret scheme in `offered` (user name "<expiry>:<member>"); none
// when no credential carries one.
std::optional<int64_t> CredentialExpiry(const std::vector<signaling::IceServer>& offered);
// When to ask the room server again for credentials that expire at `expiry`:
// after half the time left, so an answer that never comes leaves time to ask
// again; none once less than two seconds are left.
std::optional<std::chrono::seconds> RenewalDelay(int64_t expiry, int64_t unixNow);

// The mesh seen as the engine's one sending operation.
class MeshBroadcaster : public AudioBroadcaster {
 public:
  explicit MeshBroadcaster(std::shared_ptr<webrtc::Mesh> mesh) : mesh_(std::move(mesh)) {}
  void BroadcastAudio(std::span<const uint8_t> packet) override;

 private:
  std::shared_ptr<webrtc::Mesh> mesh_;
};

class Session {
 public:
  // `opts` (the engine's, which outlive this) give the callbacks, the first
  // server URL and the redial timing; `ctx` is handed to every signaling
  // client. `paths` and `loops` are the engine's, and outlive this too.
  Session(const Options& opts, const Clock& clock, std::stop_token ctx, AudioPaths& paths, Loops& loops);
  // Joins every background thread still registered.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The handle the session's callbacks (mesh, client, threads) keep to it:
  // while one of them holds it locked, the session and what it was given
  // stay alive. The owner sets it once, before the first Start.
  void SetSelf(std::weak_ptr<Session> self) { self_ = std::move(self); }

  // ---- a stay in a room ----

  // HostRoom (host, the code unused) and JoinRoom: the room's code, or the
  // error the engine returns.
  Result<std::string> Start(bool host, const std::string& roomCode, const std::string& nickname);
  // Ends the stay; harmless outside one. OnDisconnected follows once.
  void Disconnect();

  // ---- session values ----

  // Kept after the stay ends.
  std::string PeerID() const;
  std::string RoomCode() const;
  std::string Nickname() const;
  // The signaling URL of the stays started from now on (resolved).
  std::string ServerURL() const;
  void SetServerURL(std::string url);
  // True between a successful Start and the teardown.
  bool InSession() const { return client_.load() != nullptr; }
  // The current mesh; null outside a stay.
  std::shared_ptr<webrtc::Mesh> CurrentMesh() const { return mesh_.load(); }
  // Relay-only applies from the next stay on.
  void SetRelayOnly(bool on) { relayOnly_.store(on); }
  // A mesh was ever made: the engine's end then waits for closing connections.
  bool MeshesMade() const { return meshesMade_.load(); }

  // ---- background threads ----

  // Runs `fn` on a thread the session keeps; ReapTasks joins those finished
  // (all: every one, also the running ones).
  void Spawn(std::function<void()> fn);
  void ReapTasks(bool all);

  // ---- the ICE upkeep (ice_upkeep.cpp) ----

  // Reports answered peers whose relay offer never came, fails first
  // connections not up within kConnectDeadline, and asks for fresh
  // credentials when due; run by the upkeep loop every kIceUpkeepPeriod with
  // the session's clock.
  void IceUpkeepTick(std::chrono::steady_clock::time_point now, int64_t unixNow);
  // The upkeep loop of a stay runs (it is told to end at the teardown).
  bool IceUpkeepRunning() const;

 private:
  friend class EngineTestAccess;
  friend struct SessionTestAccess;

  // ---- a stay (session.cpp) ----
  void setupReconnectCallbacks(const std::shared_ptr<signaling::Client>& c, std::weak_ptr<Stay> s);
  // The stay's loop: messages until the client's queue closes, then the end
  // of a stay that ended by itself, then OnDisconnected.
  void runStay(std::shared_ptr<Stay> s);
  void cleanupLocked(std::unique_lock<std::mutex>& lk);
  // Starts the session loops: the ping loop only at a usable ping rate, the
  // echo reaper whenever there is a recorder (even off: switched on
  // mid-session it would leave its echo requests pending).
  void startLoops();

  // ---- dispatch (dispatch.cpp) ----
  void setupMesh();
  void handleMessages(Stay& s);
  void handleRejoined(Stay& s, const signaling::ServerMessage& m);
  void handleSignal(Stay& s, const signaling::ServerMessage& m);
  void onPeerConnected(uint64_t gen, const std::string& peer);
  void onPeerDisconnected(uint64_t gen, const std::string& peer);
  void onPeerReconnecting(uint64_t gen, const std::string& peer);
  void onPeerFailed(uint64_t gen, const std::string& peer);
  void reportUnreachable(uint64_t gen, const std::string& peer);

  // ---- ICE servers and unreachable peers (ice_upkeep.cpp) ----
  // The stay's ICE settings from what the room server offers, and when to
  // renew them; with mu_ held.
  void setOfferedIceLocked(const std::vector<signaling::IceServer>& offered);
  // The same for a running stay ("joined" of a rejoin, "ice_servers"):
  // connections made from now on use them.
  void takeOfferedIce(Stay& s, const std::vector<signaling::IceServer>& offered);
  void startIceUpkeep();
  void stopIceUpkeep();

  // ---- given at construction ----
  const Callbacks& callbacks_;
  const Clock& clock_;
  const std::stop_token ctx_;
  AudioPaths& paths_;
  Loops& loops_;
  std::weak_ptr<Session> self_;

  mutable std::mutex mu_;

  // ---- settings of the stays to come (under mu_; tests shorten the waits) ----
  std::string serverURL_;
  std::chrono::milliseconds firstMessageTimeout_ = kFirstMessageTimeout;
  signaling::RedialTiming redialTiming_;
  // The shell's relay-only switch: applies from the next stay on.
  std::atomic<bool> relayOnly_{false};

  // ---- the stay's fields (changed under mu_; hot paths load atomically) ----
  std::atomic<std::shared_ptr<signaling::Client>> client_;
  std::atomic<std::shared_ptr<webrtc::Mesh>> mesh_;
  // ICE settings of the stay's meshes: the member's own, completed with the
  // servers the room server offered; the environment's alone while unset.
  std::optional<webrtc::ICESettings> iceSettings_;
  // Identifies the mesh whose callbacks are acted upon: bumped by every
  // setupMesh, so reports of a replaced mesh are ignored.
  std::atomic<uint64_t> meshGen_{0};  // changed under mu_
  std::atomic<bool> meshesMade_{false};
  // The running stay and the count of stays so far.
  std::shared_ptr<Stay> stay_;
  uint64_t stayCount_ = 0;
  // Teardowns in progress; a new stay waits for them (idle_).
  int teardowns_ = 0;
  std::condition_variable_any idle_;
  // Peers reported to the shell and not yet reported gone, and those of
  // them whose connection is silent; per stay.
  std::set<std::string> presentPeers_, reconnectingPeers_;
  // Peers whose failed first connection was tried again over relays alone
  // (once each); per mesh.
  std::set<std::string> relayRetried_;
  // Peers whose first connection failed on our answering side, and until
  // when we wait for their offer over relays alone; per mesh.
  std::map<std::string, std::chrono::steady_clock::time_point> relayOfferDue_;
  // Present peers not yet connected in this mesh and until when their
  // connection may take to come up (from the first upkeep tick that saw
  // them, or from a retry over relays); those reported unreachable are no
  // longer watched, nor reported again. Per mesh.
  std::map<std::string, std::chrono::steady_clock::time_point> connectDue_;
  std::set<std::string> connectGivenUp_;
  // The expiry of the offered TURN credentials in use (Unix seconds) and
  // when to ask the room server for fresh ones.
  std::optional<int64_t> iceExpiry_;
  std::chrono::steady_clock::time_point iceRenewAt_{};
  std::shared_ptr<StopSignal> iceUpkeepDone_;
  // Session values, kept after the stay ends.
  std::string peerID_, roomCode_, nickname_;

  // Background threads (the stay's loop, the ICE upkeep, the session loops,
  // relay offers); joined when finished or at destruction.
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  mutable std::mutex tasksMu_;
  std::vector<Task> tasks_;
};

}  // namespace talvox::engine
