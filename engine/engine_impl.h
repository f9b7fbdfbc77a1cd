#pragma once

// The engine's machinery behind Engine. Engine-internal: only the engine's
// own sources and tests include this header.
//
// Locking: `mu` guards the session fields, device ids, monitor ring, own
// level, peer id, decoder table and stop signals whenever they change. The
// hot paths (capture, playback, receive threads, mesh callbacks) read
// `client`, `mesh`, `broadcaster` and `encoder` through atomic shared
// pointers without `mu`, so a teardown never frees what a device or peer
// thread is still using. `mu` is never held across a call into the signaling
// client, the mesh, a device's Start/Stop/Close or a callback of the shell,
// except where noted (OnSelfInfo/OnExistingPeers under HostRoom/JoinRoom).
//
// The audio paths (capture, receive, playback) never take `mu` or
// `devicesMu`: they read atomics, the peers' receive streams published as a
// whole table by pointer swap (`receivers`), and single-producer rings (the
// monitor ring, the mixer's buffers, the echo reference). `devicesMu`
// serialises every change of devices (a session's start, a device switch), so
// the devices of one kind are stopped, their threads joined, before the next
// are started: two callbacks of one kind never overlap. Order: devicesMu
// before mu.

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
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

#include "engine/audio/aec.h"
#include "engine/audio/byte_ring.h"
#include "engine/audio/agc.h"
#include "engine/audio/cng.h"
#include "engine/audio/dereverb.h"
#include "engine/audio/mixer.h"
#include "engine/audio/noise_suppressor.h"
#include "engine/audio/opus_decoder.h"
#include "engine/audio/opus_encoder.h"
#include "engine/audio/receive_stream.h"
#include "engine/audio/vad.h"
#include "engine/clock.h"
#include "engine/concurrent_map.h"
#include "engine/engine.h"
#include "engine/loops.h"
#include "engine/options.h"
#include "engine/probe/recorder.h"
#include "engine/session.h"
#include "engine/signaling/client.h"
#include "engine/stop_signal.h"
#include "engine/webrtc/mesh.h"

namespace talvox::engine {

// Monitor ring: 160 ms of 48 kHz mono 16-bit audio.
inline constexpr size_t kMonitorRingBytes = 15360;
// The bounded wait for the server's first answer in HostRoom/JoinRoom.
inline constexpr std::chrono::milliseconds kFirstMessageTimeout{10000};
// Passed on as maxAttempts: redials are bounded by time, not by count.
inline constexpr int kMaxReconnectAttempts = 0;
inline constexpr int64_t kEchoMaxAgeNs = 5'000'000'000;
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

// A mix quieter than this is replaced by comfort noise (when enabled).
inline constexpr double kComfortNoiseBelowRMS = 0.001;

// The mesh seen as the engine's one sending operation.
class MeshBroadcaster : public AudioBroadcaster {
 public:
  explicit MeshBroadcaster(std::shared_ptr<webrtc::Mesh> mesh) : mesh_(std::move(mesh)) {}
  void BroadcastAudio(std::span<const uint8_t> packet) override;

 private:
  std::shared_ptr<webrtc::Mesh> mesh_;
};

struct Engine::Impl : std::enable_shared_from_this<Engine::Impl> {
  // ---- process fields ----
  std::stop_source cancelSource;  // `ctx` is cancelSource.get_token()
  std::unique_ptr<std::stop_callback<std::function<void()>>> parentLink;
  Options opts;
  // Tests shorten these waits.
  std::chrono::milliseconds firstMessageTimeout = kFirstMessageTimeout;
  signaling::RedialTiming redialTiming;

  audio::Mixer mixer;
  audio::AEC aec;
  audio::NoiseSuppressor noiseSuppressor;
  audio::DeReverb dereverb;
  std::unique_ptr<audio::AGC> agc;
  audio::VAD vad;
  audio::CNG cng;
  probe::Recorder probe;  // a missing recorder when construction failed

  mutable std::mutex mu;

  // ---- session fields (changed under mu; hot paths load atomically) ----
  std::atomic<std::shared_ptr<signaling::Client>> client;
  std::atomic<std::shared_ptr<webrtc::Mesh>> mesh;
  std::atomic<std::shared_ptr<AudioBroadcaster>> broadcaster;
  std::atomic<std::shared_ptr<audio::OpusEncoder>> encoder;
  std::shared_ptr<AudioInput> input;    // under mu
  std::shared_ptr<AudioOutput> output;  // under mu
  std::map<std::string, std::shared_ptr<audio::OpusDecoder>> decoder;  // under mu
  // Reorder window, concealment and playout per peer with a decoder: filled
  // by that peer's receive thread, played by the playback thread (the mixer
  // pulls from it). Rebuilt under mu whenever `decoder` changes
  // (publishReceiversLocked) and swapped in whole; the receive threads only
  // load it.
  using ReceiverTable = std::map<std::string, std::shared_ptr<audio::ReceiveStream>, std::less<>>;
  std::atomic<std::shared_ptr<const ReceiverTable>> receivers{std::make_shared<const ReceiverTable>()};
  // Expected loss (percent) for the encoder's FEC, from the far ends' reports;
  // the capture thread applies a change before its next frame.
  std::atomic<int> expectedLossPercent{audio::kMinExpectedLoss};
  int appliedLossPercent = -1;  // capture thread only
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

  // ---- process fields under mu ----
  std::string inputDeviceID, outputDeviceID;
  // What the device manager listed last (under `mu`). Only a device it listed
  // before and lists no more has gone: it does not list every device that can
  // be opened (monitors of outputs, for one).
  std::set<std::string> listedInputIDs, listedOutputIDs;
  std::string peerID, roomCode, nickname;
  // Last device settings the shell gave; applied to every device opened.
  bool muted = false;
  double speakerVolume = 1.0;
  double micVolume = 1.0;

  // ---- lock-free process fields ----
  // Raw captured bytes for the playback (monitoring): the capture thread
  // writes, the playback thread reads.
  std::atomic<bool> monitorEnabled{false};
  audio::ByteRing monitorRing{kMonitorRingBytes};
  // The capture's last level, taken (and zeroed) by the level loop.
  std::atomic<double> selfLevel{0};
  // Held across a change of devices (see the top of this file).
  std::mutex devicesMu;
  std::atomic<uint64_t> sendSeq{0};
  std::atomic<uint64_t> dcPingSeq{0};
  ConcurrentMap<uint64_t, int64_t> pendingEchoes;
  ConcurrentMap<uint64_t, int64_t> pendingDCPings;
  // Capture thread only (atomic so a restart on another thread stays clean).
  std::atomic<uint32_t> vadNonSpeechRun{0};

  // Capture-thread scratch (one capture thread at a time).
  std::vector<int16_t> captureSamples;
  std::vector<uint8_t> sendPacket;
  // Playback-thread scratch (one playback thread at a time).
  std::array<uint8_t, kMonitorRingBytes> monitorScratch{};

  // Background threads of sessions; joined when finished or at destruction.
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex tasksMu;
  std::vector<Task> tasks;

  explicit Impl(const Clock& clock = Clock::System());
  ~Impl();
  // The machinery of Engine::New, also built on its own by the engine's
  // tests of its paths. With a device manager it listens to the manager's
  // reports until ~Engine withdraws the listener.
  static std::shared_ptr<Impl> Create(std::stop_token ctx, Options options,
                                      const Clock& clock = Clock::System());

  // The time of the loops' ticks and the ICE upkeep.
  const Clock& clock;
  // The level, ping and echo-reaper tickers of a session (own lock; started
  // and stopped under mu).
  Loops loops;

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

  // ---- capture and playback (audio_paths.cpp) ----
  // Called with mu held through `lk`; releases it only around stopping
  // devices after a failed start.
  Status startAudio(std::unique_lock<std::mutex>& lk);
  void processCapturedFrame(std::span<uint8_t> frame);
  void handlePeerAudio(const std::string& peer, std::span<const uint8_t> data);
  // The RTP header of the packet the calling thread hands to handlePeerAudio next.
  static void notePacketHeader(const webrtc::PacketInfo& info);
  std::shared_ptr<audio::ReceiveStream> receiverFor(const std::string& peer) const;
  // Publishes a receive stream for every peer with a decoder (keeping those
  // whose decoder is unchanged); with mu held, never on an audio thread.
  void publishReceiversLocked();
  bool pullsPeerAudio() const;  // a receive option is on: the playback decodes
  // Writes the mixed block of frameCount samples into out (2 × frameCount
  // bytes); returns the bytes written.
  size_t mixForOutput(uint32_t frameCount, std::span<uint8_t> out);
  bool probeOn() const { return probe.Enabled(); }

  // ---- what the loops do (audio_paths.cpp) ----
  // Starts the session's loops: the ping loop only at a usable ping rate,
  // the echo reaper whenever there is a recorder (even off: switched on
  // mid-session it would leave its echo requests pending).
  void startLoops();
  // One tick of each loop, also driven by tests; `now` in NowNanos' scale.
  void levelTick();
  void dcPingTick(int64_t now);
  void echoReaperTick(int64_t now);

  // ---- controls (controls.cpp) ----
  void setMonitorEnabled(bool on);
  Status restartAudio();
  void setDeviceID(bool input, const std::string& id);
  // A report of the device manager: a chosen device that is gone gives way
  // to the default, and a session on a default that changed follows it.
  void devicesChanged(const DeviceEvent& e);
  // Lists the devices; returns which chosen ones went since the last listing.
  std::pair<bool, bool> relist();
};

}  // namespace talvox::engine
