#pragma once

#include <cstdint>
#include <shared_mutex>
#include <span>
#include <vector>

namespace talvox::audio {

// De-reverberation: per bin, a peak-hold of past magnitudes that decays by
// 0.7 per frame estimates the reverberant tail, and half of it is subtracted
// from the current magnitude, never taking a bin below -20 dB. Works on the
// one-block spectral frame. Off at construction.
//
// Process holds the lock through the forward transform and the bin loop; the
// inverse transform and the write-back run unlocked.
class DeReverb {
 public:
  static constexpr double kDecayRate = 0.7;
  static constexpr double kSuppressGain = 0.5;

  DeReverb() = default;

  DeReverb(const DeReverb&) = delete;
  DeReverb& operator=(const DeReverb&) = delete;

  // Reduces reverberation in the frame in place; the first frame after
  // switching on only seeds the estimate and comes back unchanged.
  void Process(std::span<uint8_t> pcm);

  void SetEnabled(bool on);
  bool Enabled() const;

 private:
  friend struct DeReverbTestAccess;

  mutable std::shared_mutex mu_;
  bool enabled_ = false;
  std::vector<double> prevMagnitude_;  // empty: none
  double decayRate_ = kDecayRate;
  double suppressGain_ = kSuppressGain;
  bool initialized_ = false;
};

}  // namespace talvox::audio
