#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <span>

#include "engine/error.h"

namespace talvox::audio {

// Automatic gain control: a fast-rising, slow-falling envelope of the frame
// level steers a gain (limited to +-12 dB) that brings speech toward -20 dBFS.
// The gain moves one smoothing step per frame. Off at construction.
class AGC {
 public:
  static constexpr double kTargetLevel = 0.1;
  static constexpr double kMaxGain = 4.0;
  static constexpr double kMinGain = 0.25;

  // Prefer NewAGC(); public so the factory can use std::make_unique.
  AGC();

  AGC(const AGC&) = delete;
  AGC& operator=(const AGC&) = delete;

  // Applies the gain to the frame in place; samples saturate at full scale.
  void Process(std::span<uint8_t> pcm);

  void SetEnabled(bool on);
  bool Enabled() const;

 private:
  friend struct AGCTestAccess;

  mutable std::shared_mutex mu_;
  bool enabled_ = false;
  double targetLevel_ = kTargetLevel;
  double maxGain_ = kMaxGain;
  double minGain_ = kMinGain;
  double attackCoeff_;   // 1 - e^-4: 5 ms at one step per 20 ms frame
  double releaseCoeff_;  // 1 - e^-0.2: 100 ms
  double currentGain_ = 1.0;
  double envelope_ = 0.0;
};

// Builds the stage with its fixed settings, switched off.
Result<std::unique_ptr<AGC>> NewAGC();

}  // namespace talvox::audio
