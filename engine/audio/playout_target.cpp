#include "engine/audio/playout_target.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace talvox::audio {
namespace {

constexpr int64_t kMediaFrameNs = 20'000'000;
// How many packets after a new talk spurt's first may show it ended a stall.
constexpr int64_t kSpurtCheckPackets = 50;

}  // namespace

int64_t PlayoutTarget::mediaNs(uint32_t timestamp) const {
  const int64_t samples = lastMediaSamples_ + static_cast<int32_t>(timestamp - lastTs_);
  return samples * 62'500 / 3;  // 1e9 / 48000
}

void PlayoutTarget::Arrived(uint32_t timestamp, int64_t arrivalNs) {
  if (!started_) {
    started_ = true;
    lastTs_ = timestamp;
    lastMediaSamples_ = 0;
  }
  const int64_t media = mediaNs(timestamp);
  lastMediaSamples_ += static_cast<int32_t>(timestamp - lastTs_);
  lastTs_ = timestamp;
  int64_t transit = arrivalNs - media - spurtShiftNs_;
  bool record = true;
  if (count_ > 0) {
    const int64_t d = transit - lastTransitNs_;
    const int64_t gap = arrivalNs - lastArrivalNs_;
    if (std::llabs(d) < kTalkSpurtNs) jitterNs_ += (static_cast<double>(std::llabs(d)) - jitterNs_) / 16.0;
    if (spurt_.left > 0) {
      --spurt_.left;
      if (transit <= spurt_.fromNs - spurt_.shiftNs / 2) {
        // The packets after it catch up: it ended a stall (of the link, or
        // of a thread on either side), not a silence of the sender, and
        // their lateness is real.
        spurtShiftNs_ -= spurt_.shiftNs;
        transit += spurt_.shiftNs;
        for (size_t i = spurt_.index; i != next_; i = (i + 1) % kLatenessWindow) transits_[i] += spurt_.shiftNs;
        spurt_.left = 0;
      }
    }
    if (gap < kBunchNs && d < 0) {
      // Came with the one before, and sent after it: a stall released them
      // together, and the first one alone tells how long it was.
      record = false;
    } else if (gap >= kTalkSpurtNs && d >= kTalkSpurtNs) {
      // A new talk spurt: counted from here as if on time.
      spurtShiftNs_ += d;
      transit -= d;
      spurt_ = {.shiftNs = d,
                .fromNs = transit,
                .index = next_,
                .left = static_cast<size_t>(std::min<int64_t>(d / kMediaFrameNs + 2, kSpurtCheckPackets))};
    }
  }
  lastArrivalNs_ = arrivalNs;
  lastTransitNs_ = transit;
  if (record) {
    transits_[next_] = transit;
    next_ = (next_ + 1) % kLatenessWindow;
    count_ = std::min(count_ + 1, kLatenessWindow);
  }

  // The quantile by nearest rank: with few packets, the latest of them.
  std::copy_n(transits_.begin(), count_, scratch_.begin());
  const auto end = scratch_.begin() + static_cast<std::ptrdiff_t>(count_);
  earliestNs_ = *std::min_element(scratch_.begin(), end);
  const auto rank = static_cast<size_t>(std::ceil(kLatenessQuantile * static_cast<double>(count_)));
  const auto at = scratch_.begin() + static_cast<std::ptrdiff_t>(std::max<size_t>(rank, 1) - 1);
  std::nth_element(scratch_.begin(), at, end);
  const int64_t quantile = *at;
  if (count_ == 1 || quantile >= dueTransitNs_) {
    dueTransitNs_ = quantile;  // rises at once
  } else {
    dueTransitNs_ -= (dueTransitNs_ - quantile + static_cast<int64_t>(kDecayPackets) - 1) /
                     static_cast<int64_t>(kDecayPackets);
  }
  dueTransitNs_ = std::clamp(dueTransitNs_, earliestNs_, earliestNs_ + kMaxTargetNs);
  targetNs_ = dueTransitNs_ - earliestNs_;
}

int64_t PlayoutTarget::DueNs(uint32_t timestamp) const { return mediaNs(timestamp) + spurtShiftNs_ + dueTransitNs_; }

}  // namespace talvox::audio
