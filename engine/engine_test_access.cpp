#include "engine/engine_test_access.h"

#include "engine/engine_impl.h"

namespace talvox::engine {

void EngineTestAccess::SetFirstMessageTimeout(Engine& e, std::chrono::milliseconds timeout) {
  std::lock_guard lk(e.impl_->mu);
  e.impl_->firstMessageTimeout = timeout;
}

void EngineTestAccess::SetRedialTiming(Engine& e, const signaling::RedialTiming& timing) {
  std::lock_guard lk(e.impl_->mu);
  e.impl_->redialTiming = timing;
}

std::vector<std::string> EngineTestAccess::ConnectedPeers(const Engine& e) {
  std::lock_guard lk(e.impl_->mu);
  std::vector<std::string> ids;
  for (const auto& [id, dec] : e.impl_->decoder) ids.push_back(id);
  return ids;
}

int EngineTestAccess::PeerQueueDepth(const Engine& e, const std::string& peer) {
  return e.impl_->mixer.PeerQueueDepth(peer);
}

double EngineTestAccess::PeerLevel(const Engine& e, const std::string& peer) { return e.impl_->mixer.PeerLevel(peer); }

bool EngineTestAccess::PeerMuted(const Engine& e, const std::string& peer) { return e.impl_->mixer.IsPeerMuted(peer); }

std::shared_ptr<audio::ReceiveStream> EngineTestAccess::ReceiveStream(const Engine& e, const std::string& peer) {
  return e.impl_->receiverFor(peer);
}

std::optional<size_t> EngineTestAccess::MeshPeerCount(const Engine& e) {
  auto m = e.impl_->mesh.load();
  if (!m) return std::nullopt;
  return m->PeerCount();
}

std::optional<webrtc::ICESettings> EngineTestAccess::MeshICESettings(const Engine& e) {
  auto m = e.impl_->mesh.load();
  if (!m) return std::nullopt;
  return m->GetICESettings();
}

EngineTestAccess::Controls EngineTestAccess::ControlState(const Engine& e) {
  const Engine::Impl& i = *e.impl_;
  Controls c;
  c.aec = i.aec.Enabled();
  c.noiseSuppression = i.noiseSuppressor.Enabled();
  c.noiseSuppressionAggressive = i.noiseSuppressor.Aggressive();
  c.dereverb = i.dereverb.Enabled();
  c.agc = i.agc->Enabled();
  c.vad = i.vad.Enabled();
  c.cng = i.cng.Enabled();
  c.monitor = i.monitorEnabled.load();
  std::lock_guard lk(i.mu);
  c.muted = i.muted;
  c.speakerVolume = i.speakerVolume;
  c.micVolume = i.micVolume;
  c.inputDevice = i.inputDeviceID;
  c.outputDevice = i.outputDeviceID;
  c.inputOpen = i.input != nullptr;
  c.outputOpen = i.output != nullptr;
  return c;
}

const Callbacks& EngineTestAccess::CallbacksOf(const Engine& e) { return e.impl_->opts.Callbacks; }

std::unique_lock<std::mutex> EngineTestAccess::HoldSessionLock(Engine& e) { return std::unique_lock(e.impl_->mu); }

size_t EngineTestAccess::BackgroundTasks(const Engine& e) {
  std::lock_guard lk(e.impl_->tasksMu);
  return e.impl_->tasks.size();
}

void EngineTestAccess::JoinBackgroundTasks(Engine& e) { e.impl_->reapTasks(true); }

EngineTestAccess::LoopsRunning EngineTestAccess::Loops(const Engine& e) {
  const Engine::Impl& i = *e.impl_;
  const Loops::Running running = i.loops.IsRunning();
  std::lock_guard lk(i.mu);
  return LoopsRunning{.level = running.level,
                      .dcPing = running.dcPing,
                      .echoReaper = running.echoReaper,
                      .iceUpkeep = i.iceUpkeepDone != nullptr};
}

void EngineTestAccess::StandInSession(Engine& e, std::shared_ptr<AudioBroadcaster> broadcaster,
                                      const std::string& peerID) {
  e.impl_->broadcaster.store(std::move(broadcaster));
  std::lock_guard lk(e.impl_->mu);
  e.impl_->peerID = peerID;
}

// libstdc++ 12's atomic shared_ptr releases a load with a relaxed decrement,
// which ThreadSanitizer cannot order against a later store: the capture
// thread, which loads the broadcaster, is stopped and joined first.
Status EngineTestAccess::EndStandInSession(Engine& e) {
  std::shared_ptr<AudioInput> in;
  {
    std::lock_guard lk(e.impl_->mu);
    in = e.impl_->input;
  }
  Status stopped = in ? in->Stop() : Status{};
  e.impl_->broadcaster.store(nullptr);
  return stopped;
}

bool EngineTestAccess::AddPeer(Engine& e, const std::string& peer) {
  auto dec = audio::NewOpusDecoder();
  if (!dec) return false;
  e.impl_->mixer.AddStream(peer);
  std::lock_guard lk(e.impl_->mu);
  e.impl_->decoder[peer] = std::shared_ptr<audio::OpusDecoder>(std::move(*dec));
  e.impl_->publishReceiversLocked();
  return true;
}

void EngineTestAccess::RemovePeer(Engine& e, const std::string& peer) {
  {
    std::lock_guard lk(e.impl_->mu);
    e.impl_->decoder.erase(peer);
    e.impl_->publishReceiversLocked();
  }
  e.impl_->mixer.RemoveStream(peer);
}

void EngineTestAccess::DeliverAudio(Engine& e, const std::string& peer, std::span<const uint8_t> packet) {
  e.impl_->handlePeerAudio(peer, packet);
}

void EngineTestAccess::TickLevels(Engine& e) { e.impl_->levelTick(); }

}  // namespace talvox::engine
