#pragma once

#include <cstdint>
#include <shared_mutex>
#include <span>
#include <vector>

namespace talvox::audio {

// Noise suppressor: a per-bin spectral gate against a noise floor learned
// from quiet frames, on the one-block spectral frame. The aggressive setting
// gates harder, learns faster and also ducks short broadband transients
// (keyboard clicks). Off and normal at construction.
//
// Process takes the lock briefly to read the switch, then again for the
// state work between the two transforms; both transforms run unlocked.
class NoiseSuppressor {
 public:
  static constexpr double kGateThreshold = 2.5;
  static constexpr double kAdaptRate = 0.02;
  static constexpr double kAggressiveGateThreshold = 6.0;
  static constexpr double kAggressiveAdaptRate = 0.05;

  NoiseSuppressor() = default;

  NoiseSuppressor(const NoiseSuppressor&) = delete;
  NoiseSuppressor& operator=(const NoiseSuppressor&) = delete;

  // Suppresses noise in the frame in place; a trailing odd byte is untouched.
  void Process(std::span<uint8_t> pcm);

  void SetEnabled(bool on);
  bool Enabled() const;

  // Selects the aggressive (true) or normal setting; the learned floor stays.
  void SetAggressive(bool on);
  bool Aggressive() const;

 private:
  friend struct NoiseSuppressorTestAccess;

  mutable std::shared_mutex mu_;
  bool enabled_ = false;
  bool aggressive_ = false;
  std::vector<double> noiseFloor_;      // empty: none learned yet
  double gateThreshold_ = kGateThreshold;
  double adaptRate_ = kAdaptRate;
  bool initialized_ = false;
  std::vector<double> prevMagnitudes_;  // empty: none (aggressive setting only)
  double transientGain_ = 1.0;
};

}  // namespace talvox::audio
