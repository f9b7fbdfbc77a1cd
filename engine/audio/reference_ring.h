#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace talvox::audio {

// Hands the played signal from the playback thread (the one producer) to the
// capture thread (the one consumer) without a lock: neither side ever waits
// for the other. Samples are numbered from 0 in the order written; the
// producer also stamps each write with the time it arrived.
//
// The producer never waits for the consumer: when the consumer falls more
// than a ring behind (capture stopped, or muted, while playback runs) the
// oldest unread samples are overwritten and the consumer learns how many it
// lost. Slots are relaxed atomics, so a read racing an overwrite is detected
// (the write index moved past it) rather than undefined.
class ReferenceRing {
 public:
  // What Read found.
  struct ReadResult {
    uint64_t end = 0;      // index one past the newest sample written
    int64_t endTimeNs = 0;  // when the newest write arrived (0: none yet)
    uint64_t endWriteStart = 0;  // index of the newest write's first sample
    uint64_t endWriteEnd = 0;    // one past its last sample
    size_t copied = 0;     // samples copied into `out`
    uint64_t lost = 0;     // samples overwritten before they could be read
  };

  explicit ReferenceRing(size_t capacity);

  ReferenceRing(const ReferenceRing&) = delete;
  ReferenceRing& operator=(const ReferenceRing&) = delete;

  size_t Capacity() const { return capacity_; }

  // Producer: appends every complete sample of little-endian s16 `pcm`.
  void Write(std::span<const uint8_t> pcm, int64_t nowNs);

  // Consumer: copies the samples from `from` on (the consumer's own read
  // position) into `out`, at most out.size() of them, oldest first. Samples
  // before end - capacity are gone and counted as lost; `from` past the end
  // copies nothing.
  ReadResult Read(uint64_t from, std::span<int16_t> out) const;

  // Index one past the newest sample written (acquire).
  uint64_t End() const { return end_.load(std::memory_order_acquire); }

 private:
  const size_t capacity_;
  std::unique_ptr<std::atomic<int16_t>[]> slots_;
  std::atomic<uint64_t> end_{0};
  // One past the last sample of the write under way (equal to end_ between
  // writes). Published before the slots change, so a reader that copied a
  // slot while it was being overwritten sees it here.
  std::atomic<uint64_t> claimed_{0};
  // The newest write's stamp, under a sequence counter (odd while writing).
  std::atomic<uint64_t> stampSeq_{0};
  std::atomic<uint64_t> stampStart_{0};
  std::atomic<uint64_t> stampEnd_{0};
  std::atomic<int64_t> stampTime_{0};
};

}  // namespace talvox::audio
