/*
 * Grow and shrink decisions for the playback buffer. A ring of recent audible byte ranges is
 * checked against each underflow's window. A pending window covers underflows reported before
 * their audio was written. Timestamps gate growth and shrinking.
 */
#include "devices/pulse/playback_buffer_policy.h"

#include <algorithm>

namespace talvox::devices::pulse {

void PlaybackBufferPolicy::Started(int64_t nowNs) {
  startedNs_ = nowNs;
  audible_.fill({});
  pending_ = false;
}

bool PlaybackBufferPolicy::audibleWithin(int64_t from, int64_t to) const {
  for (const Stretch& st : audible_) {
    if (st.end > st.start && st.start < to && from < st.end) return true;
  }
  return false;
}

std::optional<uint32_t> PlaybackBufferPolicy::Wrote(std::size_t bytes, bool audible) {
  const int64_t start = written_;
  written_ += static_cast<int64_t>(bytes);
  if (audible && bytes > 0) {
    Stretch& last = audible_[newest_];
    // The newest stretch grows only when this write follows it directly and it is non-empty. An
    // empty slot, as after Started's fill, opens a new stretch in the next slot.
    if (last.end == start && last.end > last.start) {
      last.end = written_;
    } else {
      newest_ = (newest_ + 1) % kStretches;
      audible_[newest_] = {start, written_};
    }
  }
  if (!pending_) return std::nullopt;
  // A pending underflow counts as heard on the first audible write that overlaps its window. It is
  // dropped once writes reach pendingTo_ with no audible overlap.
  if (audible && start < pendingTo_ && pendingFrom_ < written_) {
    pending_ = false;
    return heardAt(pendingNs_);
  }
  if (written_ >= pendingTo_) pending_ = false;
  return std::nullopt;
}

std::optional<uint32_t> PlaybackBufferPolicy::Underflow(int64_t nowNs, int64_t behindBytes) {
  underflowNs_ = nowNs;
  if (shrunkNs_ != 0 && nowNs - shrunkNs_ < kShrinkFailedNs) {
    shrinkAfterNs_ = std::min(2 * shrinkAfterNs_, kMaxShrinkAfterNs);
    shrunkNs_ = 0;
  }
  // Clamping keeps from within [0, written_]. For example, written_ 9600 and behindBytes 480 give
  // from 9120 and to 10080. Only 9120–9600 is checked now, and the window stays pending for the
  // next writes.
  const int64_t from = written_ - std::clamp<int64_t>(behindBytes, 0, written_);
  const int64_t to = from + kHeardWindowBytes;
  pending_ = false;
  if (audibleWithin(from, std::min(to, written_))) return heardAt(nowNs);
  if (to > written_) {
    pending_ = true;
    pendingFrom_ = from;
    pendingTo_ = to;
    pendingNs_ = nowNs;
  }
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
