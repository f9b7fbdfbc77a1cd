#pragma once

// The engine's machinery behind Engine: a room session (the signaling
// client, the mesh, the message loop, the ICE upkeep) wired to the engine's
// audio paths (engine/audio_paths.h) and its session loops (engine/loops.h),
// each of which keeps its own state under its own lock. Engine-internal:
// only the engine's own sources and tests include this header.
//
// Locking: `mu` guards the session fields below whenever they change. The
// hot paths (capture, playback, receive threads, mesh callbacks) read
// `client` and `mesh` through atomic shared pointers without `mu`, so a
// teardown never frees what a device or peer thread is still using. `mu` is
// never held across a call into the signaling client, the mesh, a device's
// Stop/Close or a callback of the shell, except where noted
// (OnSelfInfo/OnExistingPeers under HostRoom/JoinRoom, and a session's
// devices opened and started under HostRoom/JoinRoom).
//
// The audio paths never take `mu` (nor the audio paths' own locks, see
// engine/audio_paths.h). Order of the locks: the audio paths' device-change
// lock (AudioPaths::DeviceChange), then `mu`, then the audio paths' `mu_`,
// the loops' lock and `tasksMu`; the loops' ticks take `mu` and the audio
// paths' `mu_` one at a time.

#include <atomic>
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
#include "engine/engine.h"
#include "engine/loops.h"
#include "engine/options.h"
#include "engine/session.h"
#include "engine/signaling/client.h"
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

struct Engine::Impl : std::enable_shared_from_this<Engine::Impl> {
  // The machinery of Engine::New (options resolved), also built on its own
  // by the engine's tests of its paths. With a device manager it listens to
  // the manager's reports until ~Engine withdraws the listener.
  static std::shared_ptr<Impl> Create(std::stop_token ctx, Options options,
                                      const Clock& clock = Clock::System());
  Impl(Options options, const Clock& clock);
  ~Impl();

  // ---- process fields ----
  std::stop_source cancelSource;  // `ctx` is cancelSource.get_token()
  std::unique_ptr<std::stop_callback<std::function<void()>>> parentLink;
  Options opts;  // ServerURL changes under mu
  // The time of the loops' ticks, the audio paths' stamps and the ICE upkeep.
  const Clock& clock;
  // Tests shorten these waits (under mu).
  std::chrono::milliseconds firstMessageTimeout = kFirstMessageTimeout;
  signaling::RedialTiming redialTiming;

  // Capture, reception, playback, devices: own state, own locks.
  AudioPaths paths;
  // The level, ping and echo-reaper tickers of a session: own lock; started
  // and stopped under mu.
  Loops loops;

  mutable std::mutex mu;

  // ---- session fields (changed under mu; hot paths load atomically) ----
  std::atomic<std::shared_ptr<signaling::Client>> client;
  std::atomic<std::shared_ptr<webrtc::Mesh>> mesh;
  // ICE settings of the session's meshes: the member's own, completed with
  // the servers the room server offered (under mu); the environment's alone
  // while unset.
  std::optional<webrtc::ICESettings> iceSettings;
  // The shell's relay-only switch: applies from the next session on.
  std::atomic<bool> relayOnly{false};
  // Identifies the mesh whose callbacks are acted upon: bumped by every
  // setupMesh, so reports of a replaced mesh are ignored.
  std::atomic<uint64_t> meshGen{0};  // changed under mu
  // A mesh was ever made: the engine's end then waits for closing connections.
  std::atomic<bool> meshesMade{false};
  // The running session (under mu) and the count of sessions so far.
  std::shared_ptr<Session> session;
  uint64_t sessionCount = 0;
  // Teardowns in progress; a new session waits for them (sessionIdle).
  int teardowns = 0;
  std::condition_variable_any sessionIdle;
  // Peers reported to the shell and not yet reported gone, and those of
  // them whose connection is silent; per session, under mu.
  std::set<std::string> presentPeers, reconnectingPeers;
  // Peers whose failed first connection was tried again over relays alone
  // (once each); per mesh, under mu.
  std::set<std::string> relayRetried;
  // Peers whose first connection failed on our answering side, and until
  // when we wait for their offer over relays alone; per mesh, under mu.
  std::map<std::string, std::chrono::steady_clock::time_point> relayOfferDue;
  // The expiry of the offered TURN credentials in use (Unix seconds) and
  // when to ask the room server for fresh ones; under mu.
  std::optional<int64_t> iceExpiry;
  std::chrono::steady_clock::time_point iceRenewAt{};
  std::shared_ptr<StopSignal> iceUpkeepDone;  // under mu
  // Session values, kept after the session ends; under mu.
  std::string peerID, roomCode, nickname;

  // Background threads of sessions; joined when finished or at destruction.
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex tasksMu;
  std::vector<Task> tasks;

  // ---- session (engine.cpp) ----
  Result<std::string> startSession(bool host, const std::string& roomCode,
                                   const std::string& nickname);
  void setupReconnectCallbacks(const std::shared_ptr<signaling::Client>& c, std::weak_ptr<Session> s);
  // The session's loop: messages until the client's queue closes, then the
  // end of a session that ended by itself, then OnDisconnected.
  void runSession(std::shared_ptr<Session> s);
  void cleanupLocked(std::unique_lock<std::mutex>& lk);
  void disconnect();
  void reapTasks(bool all);
  void spawn(std::function<void()> fn);

  // ---- dispatch (dispatch.cpp) ----
  void setupMesh();
  void handleMessages(Session& s);
  void handleRejoined(Session& s, const signaling::ServerMessage& m);
  void handleSignal(Session& s, const signaling::ServerMessage& m);
  void onPeerConnected(uint64_t gen, const std::string& peer);
  void onPeerDisconnected(uint64_t gen, const std::string& peer);
  void onPeerReconnecting(uint64_t gen, const std::string& peer);
  void onPeerFailed(uint64_t gen, const std::string& peer);
  void reportUnreachable(uint64_t gen, const std::string& peer);

  // ---- ICE servers and unreachable peers (ice_upkeep.cpp) ----
  // The session's ICE settings from what the room server offers, and when
  // to renew them; with mu held.
  void setOfferedIceLocked(const std::vector<signaling::IceServer>& offered);
  // The same for a running session ("joined" of a rejoin, "ice_servers"):
  // connections made from now on use them.
  void takeOfferedIce(Session& s, const std::vector<signaling::IceServer>& offered);
  void startIceUpkeep();
  void stopIceUpkeep();
  // Reports answered peers whose relay offer never came, and asks for fresh
  // credentials when due; also driven by tests.
  void iceUpkeepTick(std::chrono::steady_clock::time_point now, int64_t unixNow);

  // ---- the session's loops (engine.cpp) ----
  // Starts them: the ping loop only at a usable ping rate, the echo reaper
  // whenever there is a recorder (even off: switched on mid-session it would
  // leave its echo requests pending).
  void startLoops();
  // One level report: the own level under the peer id, the peers', and the
  // far ends' loss for the encoder; also driven by tests.
  void levelTick();
};

}  // namespace talvox::engine
