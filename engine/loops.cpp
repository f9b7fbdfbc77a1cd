// The session's periodic loops: speaking levels, probe pings, echo reaping.

#include <algorithm>
#include <chrono>
#include <cmath>

#include "engine/clock.h"
#include "engine/engine_impl.h"
#include "engine/probe/trailer.h"

namespace talvox::engine {
namespace {

// Runs `tick` every `period` until `stop` is closed. A tick in progress when
// the signal closes completes. Ticks missed while the thread was held up
// (a stalled machine, a slow tick) are skipped, not made up in a burst.
template <class Tick>
void RunTicker(const std::shared_ptr<StopSignal>& stop, std::chrono::nanoseconds period, Tick tick) {
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    next = NextTick(next, period, std::chrono::steady_clock::now());
    if (stop->WaitUntil(next)) return;
    tick();
  }
}

}  // namespace

std::chrono::steady_clock::time_point NextTick(std::chrono::steady_clock::time_point last,
                                               std::chrono::nanoseconds period,
                                               std::chrono::steady_clock::time_point now) {
  auto next = last + period;
  if (next < now && period.count() > 0) next += ((now - next) / period + 1) * period;
  return next;
}

std::optional<std::chrono::nanoseconds> DCPingPeriod(int64_t hz) {
  if (hz <= 0) return std::nullopt;
  return std::chrono::nanoseconds(1'000'000'000 / hz);
}

void Engine::Impl::levelTick() {
  std::string id;
  double self = 0;
  std::shared_ptr<AudioInput> in;
  std::shared_ptr<AudioOutput> out;
  self = selfLevel.exchange(0, std::memory_order_relaxed);
  {
    std::lock_guard lk(mu);
    id = peerID;
    in = input;
    out = output;
  }
  // The echo canceller starts from the latencies the devices report.
  aec.SetDeviceLatency(in ? in->Latency().count() : 0, out ? out->Latency().count() : 0);
  std::map<std::string, double> levels;
  if (!id.empty()) levels[id] = std::min(self, 1.0);
  // The far ends' loss reports set how much FEC the encoder spends, never
  // less than the floor.
  if (auto m = mesh.load()) {
    expectedLossPercent.store(
        std::max(audio::kMinExpectedLoss, static_cast<int>(std::lround(m->RemoteLossFraction() * 100))));
  }
  for (const auto& [peer, level] : mixer.PeerLevels()) levels[peer] = std::min(level, 1.0);
  if (levels.empty()) return;
  if (opts.Callbacks.OnAudioLevels) opts.Callbacks.OnAudioLevels(levels);
}

void Engine::Impl::dcPingTick() {
  auto b = broadcaster.load();
  if (!b) return;
  const uint64_t seq = dcPingSeq.fetch_add(1);
  const int64_t t = NowNanos();
  pendingDCPings.Store(seq, t);
  b->BroadcastAudio(probe::ControlMessage(seq, t, probe::FlagPingRequest));
}

// Echo requests and control pings that were never answered (a peer that
// left, a lost packet) go after the same age.
void Engine::Impl::echoReaperTick(int64_t now) {
  const int64_t cutoff = now - kEchoMaxAgeNs;
  pendingEchoes.DeleteIf([cutoff](uint64_t, int64_t stored) { return stored < cutoff; });
  pendingDCPings.DeleteIf([cutoff](uint64_t, int64_t stored) { return stored < cutoff; });
}

void Engine::Impl::startLevelBroadcast() {
  auto stop = std::make_shared<StopSignal>();
  levelDone = stop;
  spawn([this, stop] { RunTicker(stop, kLevelPeriod, [this] { levelTick(); }); });
}

void Engine::Impl::startDCPing() {
  const std::optional<std::chrono::nanoseconds> p = DCPingPeriod(probe.DCPingHz());
  if (!p) return;
  auto stop = std::make_shared<StopSignal>();
  dcPingDone = stop;
  const std::chrono::nanoseconds period = *p;
  spawn([this, stop, period] { RunTicker(stop, period, [this] { dcPingTick(); }); });
}

// Runs whenever the engine has a recorder, not only when the probe is on at
// session start: echo replies leave their request in pendingEchoes, so with
// the probe switched on mid-session (the telemetry view does that) nothing
// else would ever empty the map. A tick over an empty map costs nothing.
void Engine::Impl::startEchoReaper() {
  if (!probe.Present()) return;
  auto stop = std::make_shared<StopSignal>();
  echoReaperDone = stop;
  spawn([this, stop] { RunTicker(stop, kEchoReaperPeriod, [this] { echoReaperTick(NowNanos()); }); });
}

void Engine::Impl::stopLevelBroadcast() {
  if (levelDone) levelDone->Close();
  levelDone.reset();
}

void Engine::Impl::stopDCPing() {
  if (dcPingDone) dcPingDone->Close();
  dcPingDone.reset();
}

void Engine::Impl::stopEchoReaper() {
  if (echoReaperDone) echoReaperDone->Close();
  echoReaperDone.reset();
}

}  // namespace talvox::engine
