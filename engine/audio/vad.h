#pragma once

#include <cstdint>
#include <shared_mutex>
#include <span>

namespace talvox::audio {

// Voice activity detector: frame level against an adaptive threshold, a
// zero-crossing test against hiss, a two-frame onset and a 15-frame hangover.
// Off at construction; while off every frame counts as speech.
class VAD {
 public:
  static constexpr double kEnergyThresh = 0.015;
  static constexpr int kHangoverMax = 15;
  static constexpr double kInitialNoiseFloor = 0.005;

  VAD() = default;

  VAD(const VAD&) = delete;
  VAD& operator=(const VAD&) = delete;

  // Classifies one frame; only reads it.
  bool IsSpeech(std::span<const uint8_t> pcm);

  // Whether the last IsSpeech said yes only because of the hangover.
  bool LastWasHangover() const;

  void SetEnabled(bool on);
  bool Enabled() const;

 private:
  friend struct VADTestAccess;

  mutable std::shared_mutex mu_;
  bool enabled_ = false;
  double energyThresh_ = kEnergyThresh;
  int speechFrames_ = 0;   // active frames since the last run of >= 2 inactive ones
  int silenceFrames_ = 0;  // consecutive inactive frames
  int hangoverMax_ = kHangoverMax;
  bool isSpeaking_ = false;
  double noiseFloor_ = kInitialNoiseFloor;
  bool lastWasHangover_ = false;
};

}  // namespace talvox::audio
