#pragma once

#include <cstdint>
#include <shared_mutex>
#include <span>
#include <vector>

namespace talvox::audio {

// Comfort noise generator: soft low-pass noise whose level follows the quiet
// parts of what the peers send, played in place of digital silence.
// Off at construction; while off it generates silence and learns nothing.
class CNG {
 public:
  static constexpr double kInitialNoiseLevel = 0.001;
  static constexpr double kAdaptRate = 0.005;

  CNG();

  CNG(const CNG&) = delete;
  CNG& operator=(const CNG&) = delete;

  // Learns the level from one decoded peer frame; only reads it.
  void LearnNoiseProfile(std::span<const uint8_t> pcm);

  // frameCount samples (2 * frameCount bytes) of comfort noise, or silence
  // while off. A negative count gives an empty result.
  std::vector<uint8_t> Generate(int frameCount);

  // The same into a caller's buffer: every complete sample of `out` is
  // written (zeros while off); a trailing odd byte is left untouched.
  // Allocates nothing, for the playback thread.
  void GenerateInto(std::span<uint8_t> out);

  void SetEnabled(bool on);
  bool Enabled() const;

 private:
  friend struct CNGTestAccess;

  mutable std::shared_mutex mu_;
  bool enabled_ = false;
  double noiseLevel_ = kInitialNoiseLevel;
  double adaptRate_ = kAdaptRate;
  double prevSample_ = 0.0;  // memory of the one-pole low-pass
};

}  // namespace talvox::audio
