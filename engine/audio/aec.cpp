#include "engine/audio/aec.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "engine/audio/level.h"

namespace talvox::audio {

namespace {

// Regulariser of the normalised step, per tap: the window's energy is
// counted as at least that of a reference at -60 dBFS ((10^-3)^2 per tap).
// Played audio falls to digital silence between words when the peers send
// speech frames only; at every word onset the window then holds a few tiny
// samples, and a fixed regulariser far below that (1e-8 for the whole
// window) let a single step throw the taps to the clamp and made the echo
// louder than no cancelling at all.
constexpr double kRegulariserPerTap = 0.000001;
constexpr double kWeightLimit = 2.0;

}  // namespace

AEC::AEC()
    : weights_(kFilterLen, 0.0),
      refBuf_(2 * kFilterLen, 0.0),
      window_(kFilterLen + 2 * kFilterLen - 1, 0.0) {}

void AEC::WriteReference(std::span<const uint8_t> pcm) {
  std::lock_guard lock(mu_);
  if (!enabled_) return;
  const size_t n = pcm.size() / 2;
  const size_t R = refBuf_.size();
  size_t pos = refPos_;
  for (size_t i = 0; i < n; ++i) {
    refBuf_[pos] = Normalize(SampleAt(pcm, i));
    if (++pos == R) pos = 0;
  }
  refPos_ = pos;
}

void AEC::Process(std::span<uint8_t> pcm) {
  std::lock_guard lock(mu_);
  if (!enabled_) return;
  const size_t n = pcm.size() / 2;
  if (n == 0) return;
  const size_t L = static_cast<size_t>(filterLen_);
  const size_t R = refBuf_.size();

  // Window of sample i starts at (refPos - L - n + i + 2R) mod R. Frames longer
  // than 2R - L would take that below zero; reducing to the non-negative
  // residue keeps every index inside the ring and agrees with the formula for
  // every frame length it covers.
  const int64_t raw = static_cast<int64_t>(refPos_) - static_cast<int64_t>(L) -
                      static_cast<int64_t>(n) + 2 * static_cast<int64_t>(R);
  const int64_t ring = static_cast<int64_t>(R);
  const size_t start0 = static_cast<size_t>(((raw % ring) + ring) % ring);

  // Unroll the ring so the window of sample i is window_[i mod R .. + L).
  // Windows of samples R apart coincide, so R + L - 1 entries serve any n.
  const size_t span = std::min(n, R) - 1 + L;
  {
    size_t src = start0;
    for (size_t t = 0; t < span; ++t) {
      window_[t] = refBuf_[src];
      if (++src == R) src = 0;
    }
  }

  double* __restrict w = weights_.data();
  const double* __restrict win = nullptr;
  const double* __restrict prevWin = nullptr;
  double prevG = 0.0;
  const double step = stepSize_;
  const double regulariser = static_cast<double>(L) * kRegulariserPerTap;

  for (size_t i = 0; i < n; ++i) {
    win = window_.data() + (i % R);
    const double d = Normalize(SampleAt(pcm, i));
    double y = 0.0;
    double E = 0.0;
    if (prevWin != nullptr) {
      // The previous sample's weight update, fused into this sample's dot
      // products: tap j is updated before it is read, so the arithmetic is
      // exactly update-all-then-sum.
      for (size_t j = 0; j < L; ++j) {
        const double wj = prevWin[j] * prevG + w[j];
        w[j] = wj;
        const double r = win[j];
        y = y + wj * r;
        E = E + r * r;
      }
    } else {
      for (size_t j = 0; j < L; ++j) {
        const double r = win[j];
        y = y + w[j] * r;
        E = E + r * r;
      }
    }
    const double e = d - y;
    const double g = (step * e) / (E + regulariser);
    WriteBackSample(pcm, i, e);
    prevWin = win;
    prevG = g;
  }
  for (size_t k = 0; k < L; ++k) {
    w[k] = prevWin[k] * prevG + w[k];
  }

  for (size_t k = 0; k < L; ++k) {
    if (w[k] > kWeightLimit) {
      w[k] = kWeightLimit;
    } else if (w[k] < -kWeightLimit) {
      w[k] = -kWeightLimit;
    }
  }
}

void AEC::SetEnabled(bool on) {
  std::lock_guard lock(mu_);
  if (!on) {
    std::fill(weights_.begin(), weights_.end(), 0.0);
    std::fill(refBuf_.begin(), refBuf_.end(), 0.0);
    refPos_ = 0;
  }
  enabled_ = on;
}

bool AEC::Enabled() const {
  std::lock_guard lock(mu_);
  return enabled_;
}

double AEC::WeightEnergy() const {
  std::lock_guard lock(mu_);
  double sum = 0.0;
  for (double w : weights_) sum = sum + w * w;
  return std::sqrt(sum / static_cast<double>(filterLen_));
}

}  // namespace talvox::audio
