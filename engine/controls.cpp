// Live controls: mute and volumes, per-peer settings, stage switches,
// monitoring, the probe, device lists and device changes.

#include <algorithm>

#include "engine/engine_impl.h"

namespace talvox::engine {

void Engine::SetMuted(bool muted) {
  std::lock_guard lk(impl_->mu);
  impl_->muted = muted;
  if (impl_->input) impl_->input->SetMuted(muted);
}

void Engine::SetVolume(double volume) {
  std::lock_guard lk(impl_->mu);
  impl_->speakerVolume = volume;
  if (impl_->output) impl_->output->SetVolume(volume);
}

void Engine::SetMicVolume(double volume) {
  std::lock_guard lk(impl_->mu);
  impl_->micVolume = volume;
  if (impl_->input) impl_->input->SetVolume(volume);
}

void Engine::MutePeer(const std::string& peerID, bool muted) { impl_->mixer.SetPeerMuted(peerID, muted); }
void Engine::SetPeerGain(const std::string& peerID, double gain) { impl_->mixer.SetPeerGain(peerID, gain); }
double Engine::GetPeerGain(const std::string& peerID) const { return impl_->mixer.PeerGain(peerID); }

void Engine::SetAECEnabled(bool on) { impl_->aec.SetEnabled(on); }

Engine::EchoCancellerState Engine::GetEchoCancellerState() const {
  const audio::AEC::Stats s = impl_->aec.GetStats();
  return EchoCancellerState{.Enabled = impl_->aec.Enabled(), .DelayMs = s.DelayMs, .ErleDb = s.ErleDb};
}
void Engine::SetNoiseSuppressionEnabled(bool on) { impl_->noiseSuppressor.SetEnabled(on); }
void Engine::SetNoiseSuppressionAggressive(bool on) { impl_->noiseSuppressor.SetAggressive(on); }
void Engine::SetDeReverbEnabled(bool on) { impl_->dereverb.SetEnabled(on); }
void Engine::SetAGCEnabled(bool on) { impl_->agc->SetEnabled(on); }
void Engine::SetVADEnabled(bool on) { impl_->vad.SetEnabled(on); }
void Engine::SetCNGEnabled(bool on) { impl_->cng.SetEnabled(on); }

void Engine::SetMonitorEnabled(bool on) { impl_->setMonitorEnabled(on); }

void Engine::Impl::setMonitorEnabled(bool on) {
  // Whatever the ring held is discarded, also when switched on again.
  monitorEnabled.store(on);
  monitorRing.Clear();
}

void Engine::SetProbeMode(probe::Mode mode) {
  if (!impl_->probe.Present()) return;
  impl_->probe.SetMode(mode);
}

probe::Mode Engine::ProbeMode() const { return impl_->probe.Mode(); }

namespace {

// Percentiles of a wait histogram: each wait counts as its bin's upper edge
// (what the benchmark reports), the mean from the bins' middles.
probe::StageStats WaitStats(const audio::WaitHistogram& h) {
  probe::StageStats st;
  uint64_t total = 0;
  double sum = 0;
  for (size_t b = 0; b < h.size(); ++b) {
    total += h[b];
    sum += static_cast<double>(h[b]) * (static_cast<double>(b) + 0.5) * static_cast<double>(audio::kWaitBinNs);
  }
  if (total == 0) return st;
  auto upper = [](size_t b) { return static_cast<int64_t>(b + 1) * audio::kWaitBinNs; };
  auto quantile = [&](double q) {
    uint64_t seen = 0;
    for (size_t b = 0; b < h.size(); ++b) {
      seen += h[b];
      if (static_cast<double>(seen) >= q * static_cast<double>(total)) return upper(b);
    }
    return upper(h.size() - 1);
  };
  st.N = static_cast<int64_t>(total);
  st.P50 = quantile(0.5);
  st.P95 = quantile(0.95);
  st.P99 = quantile(0.99);
  for (size_t b = 0; b < h.size(); ++b) {
    if (h[b] == 0) continue;
    if (st.Min == 0) st.Min = upper(b);
    st.Max = upper(b);
  }
  st.MeanNs = static_cast<int64_t>(sum / static_cast<double>(total));
  return st;
}

}  // namespace

probe::Analysis Engine::GetLatencyStats() const {
  probe::Analysis a = impl_->probe.LatencyStats();
  // The receive side's loss and playout counters of every current peer.
  const std::shared_ptr<const Impl::ReceiverTable> streams = impl_->receivers.load();
  if (streams->empty()) return a;
  if (!a.PerSender) a.PerSender.emplace();
  for (const auto& [peer, rs] : *streams) {
    const audio::ReceiveCounters c = rs->Counters();
    probe::SenderStats& st = (*a.PerSender)[peer];
    st.Concealed = static_cast<int64_t>(c.Concealed);
    st.FECRecovered = static_cast<int64_t>(c.FECRecovered);
    st.LateDropped = static_cast<int64_t>(c.LateDropped);
    st.TargetDepth = c.TargetDepth;
    st.Stretched = static_cast<int64_t>(c.Stretched);
    st.Wait = WaitStats(rs->RecentWaits());
  }
  return a;
}

Result<std::vector<DeviceInfo>> Engine::ListInputDevices() const {
  if (!impl_->opts.DeviceManager) return Fail("no device manager configured");
  return impl_->opts.DeviceManager->ListInputDevices();
}

Result<std::vector<DeviceInfo>> Engine::ListOutputDevices() const {
  if (!impl_->opts.DeviceManager) return Fail("no device manager configured");
  return impl_->opts.DeviceManager->ListOutputDevices();
}

void Engine::Impl::setDeviceID(bool isInput, const std::string& id) {
  std::lock_guard lk(mu);
  (isInput ? inputDeviceID : outputDeviceID) = id;
}

Status Engine::SetInputDevice(const std::string& deviceID) {
  impl_->setDeviceID(true, deviceID);
  return impl_->restartAudio();
}

Status Engine::SetOutputDevice(const std::string& deviceID) {
  impl_->setDeviceID(false, deviceID);
  return impl_->restartAudio();
}

std::pair<bool, bool> Engine::Impl::relist() {
  auto ins = opts.DeviceManager->ListInputDevices();
  auto outs = opts.DeviceManager->ListOutputDevices();
  // A listing that failed says nothing about the chosen device: it stays.
  auto update = [](const Result<std::vector<DeviceInfo>>& ds, std::set<std::string>& listed, const std::string& id) {
    if (!ds) return false;
    std::set<std::string> now;
    for (const DeviceInfo& d : *ds) now.insert(d.ID);
    const bool gone = !id.empty() && listed.contains(id) && !now.contains(id);
    listed = std::move(now);
    return gone;
  };
  std::lock_guard lk(mu);
  return {update(ins, listedInputIDs, inputDeviceID), update(outs, listedOutputIDs, outputDeviceID)};
}

void Engine::Impl::devicesChanged(const DeviceEvent& e) {
  auto [inputLost, outputLost] = relist();
  bool reopen = false;
  {
    std::lock_guard lk(mu);
    if (inputLost) inputDeviceID.clear();
    if (outputLost) outputDeviceID.clear();
    // The sound server may move streams by itself; reopening makes the
    // outcome the same on every server.
    reopen = inputLost || outputLost || (inputDeviceID.empty() && e.DefaultInputChanged) ||
             (outputDeviceID.empty() && e.DefaultOutputChanged);
  }
  if (reopen) (void)restartAudio();
  if (opts.Callbacks.OnDevicesChanged) opts.Callbacks.OnDevicesChanged(inputLost, outputLost);
}

// Reopens both devices with the stored ids. Outside a session only the ids
// change. A session left without devices by an earlier failed change opens
// them again, so picking a working device after a broken one brings the
// audio back.
Status Engine::Impl::restartAudio() {
  std::lock_guard devicesLock(devicesMu);
  std::unique_lock lk(mu);
  std::shared_ptr<AudioInput> in = std::move(input);
  std::shared_ptr<AudioOutput> out = std::move(output);
  input.reset();
  output.reset();
  const bool inSession = broadcaster.load() != nullptr;
  if (!in && !out && !inSession) return {};
  lk.unlock();
  if (in) {
    (void)in->Stop();
    in->Close();
  }
  if (out) {
    (void)out->Stop();
    out->Close();
  }
  in.reset();
  out.reset();
  lk.lock();
  // A teardown may have ended the session meanwhile, or a concurrent change
  // may already have reopened the devices with the current ids.
  if (!broadcaster.load() || input || output) return {};
  return startAudio(lk);
}

std::optional<std::map<std::string, double>> Engine::GetPeerLatencies() const {
  std::shared_ptr<webrtc::Mesh> m;
  {
    std::lock_guard lk(impl_->mu);
    m = impl_->mesh.load();
  }
  if (!m) return std::nullopt;
  return m->GetLatencies();
}

}  // namespace talvox::engine
