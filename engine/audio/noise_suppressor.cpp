#include "engine/audio/noise_suppressor.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "engine/audio/level.h"

namespace talvox::audio {

namespace {

constexpr double kLearnBelowRms = 0.02;   // the floor learns only from quieter frames
constexpr double kNegligible = 1e-10;
constexpr double kNegligiblePower = kNegligible * kNegligible;
constexpr double kFluxOnset = 0.5;        // normalised spectral flux of a transient
constexpr double kNoisyFlatness = 0.15;   // flatter than this: broadband
constexpr double kLoudRms = 0.01;
constexpr double kDuckGain = 0.05;
constexpr double kRecoveryStep = 0.3;

// The spectral frame's working arrays. Both transforms run outside the
// stage's lock, so they live per thread rather than in the stage: a second
// caller can never overwrite a spectrum in flight. On the capture thread
// they are allocated with the first frame and then reused.
SpectralFrame& threadFrame() {
  thread_local SpectralFrame frame;
  return frame;
}

}  // namespace

void NoiseSuppressor::Process(std::span<uint8_t> pcm) {
  {
    std::unique_lock lock(mu_);
    if (!enabled_) return;
  }
  const size_t n = SampleCount(pcm);
  if (n == 0) return;

  SpectralFrame& frame = threadFrame();
  frame.Analyze(pcm);
  const std::span<const double> mag = frame.Magnitudes();
  const size_t M = frame.Bins();
  const size_t H = frame.Half();

  // Level of the unmodified input, not clamped.
  double sumSquares = 0.0;
  for (size_t i = 0; i < n; ++i) {
    const double x = Normalize(SampleAt(pcm, i));
    sumSquares = sumSquares + x * x;
  }
  const double rms = std::sqrt(sumSquares / static_cast<double>(n));

  {
    std::unique_lock lock(mu_);
    if (!initialized_) {
      noiseFloor_.assign(mag.begin(), mag.end());
      initialized_ = true;
    }

    const size_t gated = std::min(M, noiseFloor_.size());
    if (rms < kLearnBelowRms) {
      const double keep = 1 - adaptRate_;
      for (size_t k = 0; k < gated; ++k) {
        noiseFloor_[k] = keep * noiseFloor_[k] + adaptRate_ * mag[k];
      }
    }

    if (aggressive_ && prevMagnitudes_.size() == M) {
      double flux = 0.0;
      double sumMag = 0.0;
      for (size_t k = 0; k < M; ++k) {
        const double rise = mag[k] - prevMagnitudes_[k];
        if (rise > 0) flux = flux + rise;
        sumMag = sumMag + mag[k];
      }
      const double mean = sumMag / static_cast<double>(M);
      const double fluxN = mean > kNegligible ? flux / (mean * static_cast<double>(M)) : flux;

      // Flatness of the power spectrum. The block is transformed without a
      // window, so a voiced frame leaks across every bin; on magnitudes that
      // leakage alone rates a steady tone at about 0.28 and voiced speech up
      // to 0.5 and more, and speech onsets were ducked as transients.
      // Squaring doubles the spread in the log domain: tones and voiced
      // speech fall far below the threshold, while white noise and clicks
      // stay near e^-0.577 = 0.56.
      double logSum = 0.0;
      double sumV = 0.0;
      for (size_t k = 1; k < M; ++k) {
        const double v = std::max(mag[k] * mag[k], kNegligiblePower);
        logSum = logSum + std::log(v);
        sumV = sumV + v;
      }
      double flatness = 0.0;
      if (sumV > kNegligiblePower && H > 0) {
        const double h = static_cast<double>(H);
        flatness = std::exp(logSum / h) / (sumV / h);
      }

      const bool noisy = flatness > kNoisyFlatness;
      const bool loud = rms > kLoudRms;
      if ((fluxN > kFluxOnset && noisy && loud) || (transientGain_ < 1 && noisy && loud)) {
        transientGain_ = kDuckGain;
      } else if (transientGain_ < 1) {
        transientGain_ = std::min(1.0, transientGain_ + kRecoveryStep);
      }
    }

    if (aggressive_) {
      if (prevMagnitudes_.size() != M) prevMagnitudes_.assign(M, 0.0);
      std::copy(mag.begin(), mag.end(), prevMagnitudes_.begin());
    }

    for (size_t k = 0; k < gated; ++k) {
      const double thr = gateThreshold_ * noiseFloor_[k];
      if (thr < kNegligible) continue;
      double g = mag[k] / thr;
      if (g < 1) {
        g = g * g;
      } else {
        g = 1;
      }
      frame.ApplyGain(k, g);
    }

    if (aggressive_ && transientGain_ < 1) {
      for (size_t k = 0; k < M; ++k) frame.ApplyGain(k, transientGain_);
    }
  }

  frame.Synthesize(pcm);
}

void NoiseSuppressor::SetEnabled(bool on) {
  std::unique_lock lock(mu_);
  if (!on) {
    noiseFloor_.clear();
    initialized_ = false;
    prevMagnitudes_.clear();
    transientGain_ = 1.0;
  }
  enabled_ = on;
}

bool NoiseSuppressor::Enabled() const {
  std::shared_lock lock(mu_);
  return enabled_;
}

bool NoiseSuppressor::Aggressive() const {
  std::shared_lock lock(mu_);
  return aggressive_;
}

void NoiseSuppressor::SetAggressive(bool on) {
  std::unique_lock lock(mu_);
  aggressive_ = on;
  if (on) {
    gateThreshold_ = kAggressiveGateThreshold;
    adaptRate_ = kAggressiveAdaptRate;
  } else {
    gateThreshold_ = kGateThreshold;
    adaptRate_ = kAdaptRate;
    prevMagnitudes_.clear();
  }
  transientGain_ = 1.0;
}

}  // namespace talvox::audio
