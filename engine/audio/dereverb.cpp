#include "engine/audio/dereverb.h"

#include <algorithm>
#include <mutex>

#include "engine/audio/level.h"

namespace talvox::audio {

namespace {

constexpr double kFloorGain = 0.1;  // no bin loses more than 20 dB

// Working arrays of the spectral frame, per thread: the inverse transform runs
// outside the stage's lock, so a spectrum in flight must not be shared.
SpectralFrame& threadFrame() {
  thread_local SpectralFrame frame;
  return frame;
}

}  // namespace

void DeReverb::Process(std::span<uint8_t> pcm) {
  SpectralFrame& frame = threadFrame();
  {
    std::unique_lock lock(mu_);
    if (!enabled_ || SampleCount(pcm) == 0) return;

    frame.Analyze(pcm);
    const std::span<const double> mag = frame.Magnitudes();
    if (!initialized_) {
      prevMagnitude_.assign(mag.begin(), mag.end());
      initialized_ = true;
      return;
    }

    const size_t bins = std::min(frame.Bins(), prevMagnitude_.size());
    for (size_t k = 0; k < bins; ++k) {
      prevMagnitude_[k] = decayRate_ * prevMagnitude_[k];
      const double r = suppressGain_ * prevMagnitude_[k];
      const double c = mag[k];
      if (c > 0) {
        const double g = std::max(kFloorGain * c, c - r) / c;
        frame.ApplyGain(k, g);
      }
      if (mag[k] > prevMagnitude_[k]) prevMagnitude_[k] = mag[k];
    }
  }
  frame.Synthesize(pcm);
}

void DeReverb::SetEnabled(bool on) {
  std::unique_lock lock(mu_);
  if (!on) {
    prevMagnitude_.clear();
    initialized_ = false;
  }
  enabled_ = on;
}

bool DeReverb::Enabled() const {
  std::shared_lock lock(mu_);
  return enabled_;
}

}  // namespace talvox::audio
