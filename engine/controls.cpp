// Live controls: mute and volumes, per-peer settings, stage switches,
// monitoring, the probe, device lists and device changes.

#include <algorithm>

#include "engine/engine_impl.h"

namespace talvox::engine {

void Engine::SetMuted(bool muted) { impl_->paths.SetMuted(muted); }
void Engine::SetVolume(double volume) { impl_->paths.SetSpeakerVolume(volume); }
void Engine::SetMicVolume(double volume) { impl_->paths.SetMicVolume(volume); }

void Engine::MutePeer(const std::string& peerID, bool muted) { impl_->paths.mixer.SetPeerMuted(peerID, muted); }
void Engine::SetPeerGain(const std::string& peerID, double gain) { impl_->paths.mixer.SetPeerGain(peerID, gain); }
double Engine::GetPeerGain(const std::string& peerID) const { return impl_->paths.mixer.PeerGain(peerID); }

void Engine::SetAECEnabled(bool on) { impl_->paths.aec.SetEnabled(on); }

Engine::EchoCancellerState Engine::GetEchoCancellerState() const {
  const audio::AEC::Stats s = impl_->paths.aec.GetStats();
  return EchoCancellerState{.Enabled = impl_->paths.aec.Enabled(), .DelayMs = s.DelayMs, .ErleDb = s.ErleDb};
}
void Engine::SetNoiseSuppressionEnabled(bool on) { impl_->paths.noiseSuppressor.SetEnabled(on); }
void Engine::SetNoiseSuppressionAggressive(bool on) { impl_->paths.noiseSuppressor.SetAggressive(on); }
void Engine::SetDeReverbEnabled(bool on) { impl_->paths.dereverb.SetEnabled(on); }
void Engine::SetAGCEnabled(bool on) { impl_->paths.agc->SetEnabled(on); }
void Engine::SetVADEnabled(bool on) { impl_->paths.vad.SetEnabled(on); }
void Engine::SetCNGEnabled(bool on) { impl_->paths.cng.SetEnabled(on); }

void Engine::SetMonitorEnabled(bool on) { impl_->paths.SetMonitorEnabled(on); }

void Engine::SetProbeMode(probe::Mode mode) {
  // Without a recorder the mode change is dropped, and the caller is not told.
  if (!impl_->paths.probe.Present()) return;
  impl_->paths.probe.SetMode(mode);
}

probe::Mode Engine::ProbeMode() const { return impl_->paths.probe.Mode(); }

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
  // An empty histogram returns the default-constructed stats, with N zero.
  if (total == 0) return st;
  // Example with bins {0,3,1}: total 4, so P50 needs a running count of 2 and stops at bin 1 (2
  // bin widths), while P95 needs 3.8 and stops at bin 2 (3 widths). Min is 2 widths, Max is 3, and
  // the mean is (3×1.5+1×2.5)/4 = 1.75 widths.
  auto upper = [](size_t b) { return static_cast<int64_t>(b + 1) * audio::kWaitBinNs; };
  auto quantile = [&](double q) {
    uint64_t seen = 0;
    for (size_t b = 0; b < h.size(); ++b) {
      seen += h[b];
      // The first bin where the running count reaches q of the total. The comparison is >=, so a
      // count landing exactly on the threshold stops there.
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
    // Zero marks Min as unset, so the first non-empty bin fills it and later bins only move Max.
    if (st.Min == 0) st.Min = upper(b);
    st.Max = upper(b);
  }
  st.MeanNs = static_cast<int64_t>(sum / static_cast<double>(total));
  return st;
}

}  // namespace

probe::Analysis Engine::GetLatencyStats() const {
  // Starts from the recorder's analysis and overlays each current peer's receive counters.
  probe::Analysis a = impl_->paths.probe.LatencyStats();
  // The receive side's loss and playout counters of every current peer.
  const std::shared_ptr<const AudioPaths::ReceiverTable> streams = impl_->paths.Receivers();
  // With no receive streams, the recorder's analysis is returned unchanged and PerSender is not
  // created.
  if (streams->empty()) return a;
  if (!a.PerSender) a.PerSender.emplace();
  // The table is a snapshot loaded once, so a peer added or removed meanwhile does not disturb
  // this loop.
  for (const auto& [peer, rs] : *streams) {
    const audio::ReceiveCounters c = rs->Counters();
    // operator[] creates an entry for a peer the recorder had no stats for. For a peer it had,
    // only these receive-side fields are overwritten.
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
  // Without a device manager the listing fails rather than returning an empty list.
  if (!impl_->opts.DeviceManager) return Fail("no device manager configured");
  return impl_->opts.DeviceManager->ListInputDevices();
}

Result<std::vector<DeviceInfo>> Engine::ListOutputDevices() const {
  if (!impl_->opts.DeviceManager) return Fail("no device manager configured");
  return impl_->opts.DeviceManager->ListOutputDevices();
}

Status Engine::SetInputDevice(const std::string& deviceID) {
  // The id is stored before the restart, so RestartDevices opens with the new choice. Both
  // directions are reopened, not only the input.
  impl_->paths.SetDeviceID(true, deviceID);
  return impl_->paths.RestartDevices();
}

Status Engine::SetOutputDevice(const std::string& deviceID) {
  impl_->paths.SetDeviceID(false, deviceID);
  return impl_->paths.RestartDevices();
}

std::optional<std::map<std::string, double>> Engine::GetPeerLatencies() const {
  std::shared_ptr<webrtc::Mesh> m = impl_->session.CurrentMesh();
  // Without a current mesh the result is nullopt, which differs from a mesh that reports an empty
  // map.
  if (!m) return std::nullopt;
  return m->GetLatencies();
}

}  // namespace talvox::engine
