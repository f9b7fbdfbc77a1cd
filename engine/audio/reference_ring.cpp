#include "engine/audio/reference_ring.h"

#include <algorithm>

namespace talvox::audio {

ReferenceRing::ReferenceRing(size_t capacity)
    : capacity_(std::max<size_t>(capacity, 1)), slots_(new std::atomic<int16_t>[capacity_]) {
  for (size_t i = 0; i < capacity_; ++i) slots_[i].store(0, std::memory_order_relaxed);
}

void ReferenceRing::Write(std::span<const uint8_t> pcm, int64_t nowNs) {
  const size_t n = pcm.size() / 2;
  uint64_t end = end_.load(std::memory_order_relaxed);
  const uint64_t start = end;
  // Claim the slots first: a reader that sees any of the new samples also
  // sees the claim, and drops what it copied from those slots.
  claimed_.store(end + n, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  for (size_t i = 0; i < n; ++i) {
    const auto s = static_cast<int16_t>(static_cast<uint16_t>(pcm[2 * i]) |
                                        static_cast<uint16_t>(pcm[2 * i + 1]) << 8);
    slots_[(end + i) % capacity_].store(s, std::memory_order_relaxed);
  }
  end += n;
  const uint64_t seq = stampSeq_.load(std::memory_order_relaxed);
  stampSeq_.store(seq + 1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  stampStart_.store(start, std::memory_order_relaxed);
  stampEnd_.store(end, std::memory_order_relaxed);
  stampTime_.store(nowNs, std::memory_order_relaxed);
  stampSeq_.store(seq + 2, std::memory_order_release);
  end_.store(end, std::memory_order_release);
}

ReferenceRing::ReadResult ReferenceRing::Read(uint64_t from, std::span<int16_t> out) const {
  ReadResult r;
  // The stamp first: a write finishing meanwhile only makes `end` newer than
  // the stamp, never older.
  for (;;) {
    const uint64_t s0 = stampSeq_.load(std::memory_order_acquire);
    const uint64_t b = stampStart_.load(std::memory_order_relaxed);
    const uint64_t e = stampEnd_.load(std::memory_order_relaxed);
    const int64_t t = stampTime_.load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    if ((s0 & 1) == 0 && stampSeq_.load(std::memory_order_relaxed) == s0) {
      r.end = e;
      r.endTimeNs = t;
      r.endWriteStart = b;
      r.endWriteEnd = e;
      break;
    }
  }
  const uint64_t end = end_.load(std::memory_order_acquire);
  if (end > r.end) r.end = end;  // samples of a write whose stamp is not out yet
  if (from >= r.end) return r;
  uint64_t first = from;
  if (r.end - first > capacity_) {
    r.lost = r.end - capacity_ - first;
    first = r.end - capacity_;
  }
  const size_t n = static_cast<size_t>(std::min<uint64_t>(r.end - first, out.size()));
  for (size_t i = 0; i < n; ++i) out[i] = slots_[(first + i) % capacity_].load(std::memory_order_relaxed);
  // Samples the producer may have overwritten while we copied, also by a
  // write still under way.
  std::atomic_thread_fence(std::memory_order_acquire);
  const uint64_t after = claimed_.load(std::memory_order_relaxed);
  const uint64_t safeFrom = after > capacity_ ? after - capacity_ : 0;
  size_t skip = 0;
  if (first < safeFrom) skip = static_cast<size_t>(std::min<uint64_t>(safeFrom - first, n));
  if (skip > 0) {
    std::copy(out.begin() + static_cast<std::ptrdiff_t>(skip), out.begin() + static_cast<std::ptrdiff_t>(n),
              out.begin());
    r.lost += skip;
  }
  r.copied = n - skip;
  return r;
}

}  // namespace talvox::audio
