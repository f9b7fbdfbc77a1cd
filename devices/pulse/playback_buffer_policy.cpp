#include "devices/pulse/playback_buffer_policy.h"

#include <algorithm>

namespace talvox::devices::pulse {

void PlaybackBufferPolicy::Started(int64_t nowNs) {
  startedNs_ = nowNs;
  audibleEnd_ = -1;
  pending_ = false;
}

std::optional<uint32_t> PlaybackBufferPolicy::Wrote(std::size_t bytes, bool audible) {
  const int64_t start = written_;
  written_ += static_cast<int64_t>(bytes);
  if (audible) audibleEnd_ = written_;
  if (!pending_) return std::nullopt;
  if (audible && start < pendingUntil_) {
    pending_ = false;
    return heardAt(pendingNs_);
  }
  if (written_ >= pendingUntil_) pending_ = false;
  return std::nullopt;
}

std::optional<uint32_t> PlaybackBufferPolicy::Underflow(int64_t nowNs) {
  underflowNs_ = nowNs;
  if (shrunkNs_ != 0 && nowNs - shrunkNs_ < kShrinkFailedNs) {
    shrinkAfterNs_ = std::min(2 * shrinkAfterNs_, kMaxShrinkAfterNs);
    shrunkNs_ = 0;
  }
  if (audibleEnd_ >= 0 && written_ - audibleEnd_ < kHeardWindowBytes) {
    pending_ = false;
    return heardAt(nowNs);
  }
  pending_ = true;
  pendingUntil_ = written_ + kHeardWindowBytes;
  pendingNs_ = nowNs;
  return std::nullopt;
}

std::optional<uint32_t> PlaybackBufferPolicy::heardAt(int64_t underflowNs) {
  ++heard_;
  if (periods_ >= kMaxPeriods) return std::nullopt;
  if (underflowNs - startedNs_ < kStartGraceNs || underflowNs - grownNs_ < kRegrowNs) return std::nullopt;
  grownNs_ = underflowNs;
  return ++periods_;
}

std::optional<uint32_t> PlaybackBufferPolicy::Requested(int64_t nowNs) {
  if (periods_ <= 1) return std::nullopt;
  if (nowNs - std::max(underflowNs_, grownNs_) < shrinkAfterNs_ || nowNs - shrunkNs_ < shrinkAfterNs_) {
    return std::nullopt;
  }
  shrunkNs_ = nowNs;
  return --periods_;
}

}  // namespace talvox::devices::pulse
