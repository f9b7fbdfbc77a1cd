#include "engine/audio/delay_estimator.h"

#include <algorithm>
#include <cmath>

namespace talvox::audio {

namespace {

// Memory of the correlation sums, per block of far-end speech: a time
// constant of 75 blocks (0.3 s), short enough to let a new delay take over
// within a second or two.
constexpr double kForget = 1.0 - 1.0 / 75.0;
// The envelope's slow mean, removed before correlating (about 0.25 s).
constexpr double kMeanRate = 1.0 / 60.0;
// A reference block counts as far-end speech above -50 dBFS RMS.
constexpr double kActiveRms = 0.0031622776601683794;
// Least normalised correlation for a lag to be adopted: an echo correlates
// above 0.9 when alone; unrelated speech, over so short a memory, reaches
// 0.6 and more.
constexpr double kMinCorrelation = 0.75;

}  // namespace

DelayEstimator::DelayEstimator() { Reset(); }

void DelayEstimator::Restart() {
  sxy_.fill(0.0);
  syy_.fill(0.0);
  sxx_ = 0;
  candidate_ = -1;
  stable_ = 0;
  peakSum_ = 0;
  bestCorr_ = 0;
}

void DelayEstimator::Reset() {
  ref_ = Stream{};
  cap_ = Stream{};
  refEnv_.fill(0.0);
  refActive_.fill(false);
  refBlockAt_.fill(UINT64_MAX);
  refBlocksDone_ = 0;
  anyRef_ = false;
  lastActiveRef_ = 0;
  capHead_ = capTail_ = 0;
  adopted_ = -1;
  changes_ = 0;
  Restart();
}

template <typename Done>
void DelayEstimator::push(Stream& s, std::span<const double> samples, uint64_t first, Done done) {
  size_t skip = 0;
  if (!s.started) {
    s.started = true;
    s.next = first - first % kBlock;  // start on a block boundary: the lead-in is silence
  }
  if (first < s.next) {
    skip = static_cast<size_t>(s.next - first);
    if (skip >= samples.size()) return;
  }
  // A gap: close the open block and the blocks wholly inside the gap as silence.
  uint64_t at = first + skip;
  while (s.next < at) {
    const uint64_t room = kBlock - s.count;
    const uint64_t step = std::min<uint64_t>(room, at - s.next);
    s.count += static_cast<int>(step);
    s.next += step;
    if (s.count == kBlock) {
      const double env = std::sqrt(s.sum / kBlock);
      const double hp = env - s.mean;
      s.mean = s.meanSet ? s.mean + kMeanRate * (env - s.mean) : env;
      s.meanSet = true;
      done((s.next - 1) / kBlock, hp, env > kActiveRms);
      s.sum = 0;
      s.count = 0;
    }
    if (at - s.next > 4 * static_cast<uint64_t>(kRing) * kBlock) {
      // A long gap: nothing of it is remembered anyway.
      s.next = at - at % kBlock;
      s.count = 0;
      s.sum = 0;
    }
  }
  for (size_t i = skip; i < samples.size(); ++i) {
    s.sum = s.sum + samples[i] * samples[i];
    ++s.count;
    ++s.next;
    if (s.count == kBlock) {
      const double env = std::sqrt(s.sum / kBlock);
      const double hp = env - s.mean;
      s.mean = s.meanSet ? s.mean + kMeanRate * (env - s.mean) : env;
      s.meanSet = true;
      done((s.next - 1) / kBlock, hp, env > kActiveRms);
      s.sum = 0;
      s.count = 0;
    }
  }
}

void DelayEstimator::PushReference(std::span<const double> samples, uint64_t first) {
  push(ref_, samples, first, [this](uint64_t b, double env, bool active) { referenceBlock(b, env, active); });
}

void DelayEstimator::PushCapture(std::span<const double> samples, uint64_t first) {
  push(cap_, samples, first, [this](uint64_t b, double env, bool) { captureBlock(b, env); });
}

void DelayEstimator::referenceBlock(uint64_t block, double env, bool active) {
  const size_t k = block % kRing;
  refEnv_[k] = env;
  refActive_[k] = active;
  refBlockAt_[k] = block;
  refBlocksDone_ = block + 1;
  if (active) {
    anyRef_ = true;
    lastActiveRef_ = block;
  }
  // Captured blocks that were waiting for this reference.
  while (capTail_ != capHead_) {
    const size_t p = capTail_ % kRing;
    if (capPendingAt_[p] >= refBlocksDone_) break;
    correlate(capPendingAt_[p], capPending_[p]);
    ++capTail_;
  }
}

void DelayEstimator::captureBlock(uint64_t block, double env) {
  if (block < refBlocksDone_) {
    correlate(block, env);
    return;
  }
  if (capHead_ - capTail_ == kRing) ++capTail_;  // the reference stalled: drop the oldest
  const size_t p = capHead_ % kRing;
  capPending_[p] = env;
  capPendingAt_[p] = block;
  ++capHead_;
}

void DelayEstimator::correlate(uint64_t block, double m) {
  // Learn only while the far end spoke somewhere within the searched lags.
  if (!anyRef_ || lastActiveRef_ + kLags <= block || lastActiveRef_ > block + kRing) return;
  bool active = false;
  for (int l = 0; l < kLags && !active; ++l) {
    if (block < static_cast<uint64_t>(l)) break;
    const size_t k = (block - l) % kRing;
    active = refBlockAt_[k] == block - l && refActive_[k];
  }
  if (!active) return;
  sxx_ = kForget * sxx_ + m * m;
  for (int l = 0; l < kLags; ++l) {
    double r = 0;
    if (block >= static_cast<uint64_t>(l)) {
      const size_t k = (block - l) % kRing;
      if (refBlockAt_[k] == block - l) r = refEnv_[k];
    }
    sxy_[l] = kForget * sxy_[l] + m * r;
    syy_[l] = kForget * syy_[l] + r * r;
  }
  decide(block);
}

void DelayEstimator::decide(uint64_t block) {
  std::array<double, kLags> raw{};
  for (int l = 0; l < kLags; ++l) {
    const double den = std::sqrt(sxx_ * syy_[l]);
    raw[l] = den > 1e-18 ? sxy_[l] / den : 0.0;
  }
  // Voiced speech ripples the envelope at the pitch period, which puts
  // side peaks a few blocks either side of the true lag; a triangle over
  // +-3 blocks (+-12 ms) leaves the one broad peak in the middle.
  int best = -1;
  double bestC = 0;
  std::array<double, kLags> c{};
  for (int l = 0; l < kLags; ++l) {
    double sum = 0, weight = 0;
    for (int k = -3; k <= 3; ++k) {
      if (l + k < 0 || l + k >= kLags) continue;
      const double w = 4 - std::abs(k);
      sum += w * raw[l + k];
      weight += w;
    }
    c[l] = sum / weight;
    if (c[l] > bestC) {
      bestC = c[l];
      best = l;
    }
  }
  if (best < 0) {
    bestCorr_ = 0;
    return;
  }
  // The smoothing spreads a sharp peak, lowering it: an echo with a clean
  // path correlates near 1 at its lag yet its smoothed peak stays near 0.6.
  // The smoothed curve says where the peak is; how good it is comes from the
  // correlation itself, at the peak or beside it.
  bestCorr_ = raw[best];
  if (best > 0) bestCorr_ = std::max(bestCorr_, raw[best - 1]);
  if (best + 1 < kLags) bestCorr_ = std::max(bestCorr_, raw[best + 1]);
  // Between blocks: the vertex of the parabola through the peak and its neighbours.
  double frac = 0;
  if (best > 0 && best + 1 < kLags) {
    const double a = c[best - 1], b = c[best], d = c[best + 1];
    const double den = a - 2 * b + d;
    if (den < 0) frac = std::clamp(0.5 * (a - d) / den, -0.5, 0.5);
  }
  const double peak = best + frac;
  if (candidate_ >= 0 && std::abs(best - candidate_) <= 1) {
    const uint64_t rb = block >= static_cast<uint64_t>(best) ? block - best : UINT64_MAX;
    const size_t k = rb % kRing;
    if (rb != UINT64_MAX && refBlockAt_[k] == rb && refActive_[k]) {
      ++stable_;
      peakSum_ += peak;
    }
  } else {
    stable_ = 0;
    peakSum_ = 0;
  }
  candidate_ = best;
  if (stable_ < kStableBlocks || bestCorr_ < kMinCorrelation) return;

  // The mean peak over the stable stretch, in samples.
  const int lag = std::max(0, static_cast<int>(std::lround(peakSum_ / stable_ * kBlock)));
  if (adopted_ < 0 || std::abs(lag - adopted_) >= kBlock) {
    adopted_ = lag;
    ++changes_;
  }
}

}  // namespace talvox::audio
