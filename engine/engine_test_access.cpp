/*
 * Gives the engine's tests a way into an Engine's machinery through `impl_`: the session, the
 * audio paths and the loops. Writes to the session's fields happen under the session's lock `mu_`,
 * and its task list is read under `tasksMu_`. Reads of peers, levels and settings go through the
 * accessors of the audio paths and the mixer. StandInSession fakes a room by setting a broadcaster
 * and a peer id; EndStandInSession stops capture before it clears that broadcaster.
 */
#include "engine/engine_test_access.h"

#include "engine/engine_impl.h"

namespace talvox::engine {

void EngineTestAccess::SetFirstMessageTimeout(Engine& e, std::chrono::milliseconds timeout) {
  Session& s = e.impl_->session;
  // The session's timing fields are kept under `mu_`, so they are written under it too.
  std::lock_guard lk(s.mu_);
  s.firstMessageTimeout_ = timeout;
}

void EngineTestAccess::SetRedialTiming(Engine& e, const signaling::RedialTiming& timing) {
  Session& s = e.impl_->session;
  std::lock_guard lk(s.mu_);
  s.redialTiming_ = timing;
}

std::vector<std::string> EngineTestAccess::ConnectedPeers(const Engine& e) {
  return e.impl_->paths.DecoderPeers();
}

int EngineTestAccess::PeerQueueDepth(const Engine& e, const std::string& peer) {
  return e.impl_->paths.mixer.PeerQueueDepth(peer);
}

double EngineTestAccess::PeerLevel(const Engine& e, const std::string& peer) { return e.impl_->paths.mixer.PeerLevel(peer); }

bool EngineTestAccess::PeerMuted(const Engine& e, const std::string& peer) { return e.impl_->paths.mixer.IsPeerMuted(peer); }

std::shared_ptr<audio::ReceiveStream> EngineTestAccess::ReceiveStream(const Engine& e, const std::string& peer) {
  return e.impl_->paths.ReceiverFor(peer);
}

// Outside a session there is no mesh, and the result is empty rather than zero, so a test can tell
// "no mesh" from "a mesh with no peers".
std::optional<size_t> EngineTestAccess::MeshPeerCount(const Engine& e) {
  auto m = e.impl_->session.CurrentMesh();
  if (!m) return std::nullopt;
  return m->PeerCount();
}

std::optional<webrtc::ICESettings> EngineTestAccess::MeshICESettings(const Engine& e) {
  auto m = e.impl_->session.CurrentMesh();
  if (!m) return std::nullopt;
  return m->GetICESettings();
}

EngineTestAccess::Controls EngineTestAccess::ControlState(const Engine& e) {
  const AudioPaths& p = e.impl_->paths;
  // A single copy of the settings, so the fields below come from one moment; the processing
  // switches are each read from their own part.
  const AudioPaths::Settings held = p.CurrentSettings();
  return Controls{.aec = p.aec.Enabled(),
                  .noiseSuppression = p.noiseSuppressor.Enabled(),
                  .noiseSuppressionAggressive = p.noiseSuppressor.Aggressive(),
                  .dereverb = p.dereverb.Enabled(),
                  .agc = p.agc->Enabled(),
                  .vad = p.vad.Enabled(),
                  .cng = p.cng.Enabled(),
                  .monitor = p.MonitorEnabled(),
                  .muted = held.muted,
                  .speakerVolume = held.speakerVolume,
                  .micVolume = held.micVolume,
                  .inputDevice = held.inputDeviceID,
                  .outputDevice = held.outputDeviceID,
                  .inputOpen = held.inputOpen,
                  .outputOpen = held.outputOpen};
}

const Callbacks& EngineTestAccess::CallbacksOf(const Engine& e) { return e.impl_->opts.Callbacks; }

// The lock is held until the caller's `unique_lock` is destroyed, so a test can block any session
// work that needs `mu_`.
std::unique_lock<std::mutex> EngineTestAccess::HoldSessionLock(Engine& e) {
  return std::unique_lock(e.impl_->session.mu_);
}

size_t EngineTestAccess::BackgroundTasks(const Engine& e) {
  const Session& s = e.impl_->session;
  // The task list has its own lock, not the session's `mu_`.
  std::lock_guard lk(s.tasksMu_);
  return s.tasks_.size();
}

void EngineTestAccess::JoinBackgroundTasks(Engine& e) { e.impl_->session.ReapTasks(true); }

EngineTestAccess::LoopsRunning EngineTestAccess::Loops(const Engine& e) {
  const Engine::Impl& i = *e.impl_;
  // Three of the flags come from the loops; the ICE upkeep flag comes from the session.
  const Loops::Running running = i.loops.IsRunning();
  return LoopsRunning{.level = running.level,
                      .dcPing = running.dcPing,
                      .echoReaper = running.echoReaper,
                      .iceUpkeep = i.session.IceUpkeepRunning()};
}

void EngineTestAccess::StandInSession(Engine& e, std::shared_ptr<AudioBroadcaster> broadcaster,
                                      const std::string& peerID) {
  // The paths never take the session's lock, so the broadcaster is set before `mu_` is taken; only
  // the peer id is written under it.
  e.impl_->paths.SetBroadcaster(std::move(broadcaster));
  Session& s = e.impl_->session;
  std::lock_guard lk(s.mu_);
  s.peerID_ = peerID;
}

// libstdc++ 12's atomic shared_ptr releases a load with a relaxed decrement,
// which ThreadSanitizer cannot order against a later store: the capture
// thread, which loads the broadcaster, is stopped and joined first.
Status EngineTestAccess::EndStandInSession(Engine& e) {
  AudioPaths& p = e.impl_->paths;
  std::shared_ptr<AudioInput> in;
  {
    // The input is copied under the paths' `mu_`, and Stop runs on the copy after the lock is
    // released.
    std::lock_guard lk(p.mu_);
    in = p.input_;
  }
  // With no open input, the result is a default Status.
  Status stopped = in ? in->Stop() : Status{};
  p.SetBroadcaster(nullptr);
  return stopped;
}

bool EngineTestAccess::AddPeer(Engine& e, const std::string& peer) {
  auto dec = audio::NewOpusDecoder();
  if (!dec) return false;
  // A peer already there connects anew: a fresh decoder and receive stream.
  (void)e.impl_->paths.RemoveDecoder(peer);
  return e.impl_->paths.AddPeer(peer, std::shared_ptr<audio::OpusDecoder>(std::move(*dec)));
}

void EngineTestAccess::RemovePeer(Engine& e, const std::string& peer) {
  (void)e.impl_->paths.RemoveDecoder(peer);
  e.impl_->paths.mixer.RemoveStream(peer);
}

void EngineTestAccess::DeliverAudio(Engine& e, const std::string& peer, std::span<const uint8_t> packet) {
  e.impl_->paths.HandlePeerAudio(peer, packet);
}

// Runs one level report directly, the way the loops' level ticker would, with no loop running.
void EngineTestAccess::TickLevels(Engine& e) { e.impl_->levelTick(); }

}  // namespace talvox::engine
