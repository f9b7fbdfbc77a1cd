/*
 * Process measures a frame's RMS, then updates the shared envelope and gain under an exclusive
 * lock. It scales the frame's samples in place with a copy of that gain. SetEnabled and Enabled
 * guard the same state, and switching off resets gain and envelope.
 */
#include "engine/audio/agc.h"

#include <cmath>
#include <mutex>

#include "engine/audio/level.h"

namespace talvox::audio {

namespace {

constexpr double kEnvelopeFloor = 0.001;  // -60 dBFS: below it the gain holds

}  // namespace

AGC::AGC() : attackCoeff_(1.0 - std::exp(-4.0)), releaseCoeff_(1.0 - std::exp(-0.2)) {}

Result<std::unique_ptr<AGC>> NewAGC() { return std::make_unique<AGC>(); }

void AGC::Process(std::span<uint8_t> pcm) {
  double gain;
  {
    std::unique_lock lock(mu_);
    if (!enabled_) return;
    const double rms = CalculateRMS(pcm);
    if (rms > envelope_) {
      envelope_ = (rms - envelope_) * attackCoeff_ + envelope_;
    } else {
      envelope_ = envelope_ + (rms - envelope_) * releaseCoeff_;
    }
    double desired = currentGain_;
    // Below the floor, desired stays at the current gain, so the gain holds. For example, envelope
    // 0.0490842 gives desired 0.1/0.0490842 ≈ 2.037.
    if (envelope_ > kEnvelopeFloor) desired = targetLevel_ / envelope_;
    if (desired > maxGain_) desired = maxGain_;
    if (desired < minGain_) desired = minGain_;
    // The gain moves about 18 % toward desired in either direction, e.g. 1.0 + (2.037 − 1.0) ×
    // 0.181 ≈ 1.188.
    currentGain_ = currentGain_ + (desired - currentGain_) * releaseCoeff_;
    gain = currentGain_;
  }
  // Scaling runs outside the lock: it touches only the caller's frame.
  const size_t n = SampleCount(pcm);
  for (size_t i = 0; i < n; ++i) {
    StoreSample(pcm, i, SaturateScaled(static_cast<double>(SampleAt(pcm, i)) * gain));
  }
}

void AGC::SetEnabled(bool on) {
  std::unique_lock lock(mu_);
  if (!on) {
    currentGain_ = 1.0;
    envelope_ = 0.0;
  }
  enabled_ = on;
}

bool AGC::Enabled() const {
  std::shared_lock lock(mu_);
  return enabled_;
}

}  // namespace talvox::audio
