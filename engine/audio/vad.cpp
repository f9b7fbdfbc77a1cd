/*
 * Decides per frame whether audio is speech, with every call under one shared mutex. While
 * disabled, every frame counts as speech. When enabled, a frame is active when its RMS exceeds
 * both the fixed threshold and three times an adaptive noise floor, and its zero-crossing rate
 * stays under 0.4. Two active frames start speech, and hangoverMax_ consecutive inactive frames
 * end it. Switching off resets the counts, the speaking state and the floor.
 */
#include "engine/audio/vad.h"

#include <algorithm>
#include <limits>
#include <mutex>

#include "engine/audio/level.h"

namespace talvox::audio {

namespace {

constexpr double kMinNoiseFloor = 0.001;
constexpr double kMaxZeroCrossingRate = 0.4;  // at or above: hiss, never speech

}  // namespace

bool VAD::IsSpeech(std::span<const uint8_t> pcm) {
  std::unique_lock lock(mu_);
  if (!enabled_) {
    lastWasHangover_ = false;
    return true;
  }
  const double rms = CalculateRMS(pcm);
  const double zcr = zeroCrossingRate(pcm);

  // The floor follows quiet frames outside speech only.
  if (!isSpeaking_ && rms < 3 * noiseFloor_) {
    // Exponential average with weight 0.01: from 0.005 with silent frames, the floor goes 0.00495,
    // 0.0049005, and so on, until the clamp below holds it at 0.001.
    noiseFloor_ = 0.99 * noiseFloor_ + 0.01 * rms;
    if (noiseFloor_ < kMinNoiseFloor) noiseFloor_ = kMinNoiseFloor;
  }
  const double threshold = std::max(energyThresh_, 3 * noiseFloor_);
  const bool active = rms > threshold && zcr < kMaxZeroCrossingRate;

  // Both counts saturate instead of overflowing in an endless run.
  if (active) {
    if (speechFrames_ < std::numeric_limits<int>::max()) ++speechFrames_;
    silenceFrames_ = 0;
  } else {
    if (silenceFrames_ < std::numeric_limits<int>::max()) ++silenceFrames_;
    // A single inactive frame between two active ones keeps the onset count; a second one in a row
    // resets it.
    if (silenceFrames_ > 1) speechFrames_ = 0;
  }

  if (isSpeaking_) {
    // With hangoverMax_ at 15, frames 1 to 14 of silence still return speech and the 15th ends it.
    if (silenceFrames_ >= hangoverMax_) isSpeaking_ = false;
  } else if (speechFrames_ >= 2) {
    isSpeaking_ = true;
  }
  lastWasHangover_ = isSpeaking_ && !active;
  return isSpeaking_;
}

bool VAD::LastWasHangover() const {
  std::shared_lock lock(mu_);
  return lastWasHangover_;
}

void VAD::SetEnabled(bool on) {
  std::unique_lock lock(mu_);
  if (!on) {
    speechFrames_ = 0;
    silenceFrames_ = 0;
    isSpeaking_ = false;
    noiseFloor_ = kInitialNoiseFloor;
  }
  enabled_ = on;
}

bool VAD::Enabled() const {
  std::shared_lock lock(mu_);
  return enabled_;
}

}  // namespace talvox::audio
