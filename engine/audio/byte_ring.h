#pragma once

// A first-in first-out byte queue of fixed capacity for one writing thread
// and one reading thread, without a lock: neither side ever waits for the
// other. A write that does not fit drops the oldest queued bytes (and, when
// it alone exceeds the capacity, keeps only its own newest bytes), so the
// ring always holds the newest audio.
//
// Threads: Write belongs to one producer, Read to one consumer (they may be
// the same thread). Discard, Clear and Size are safe from any thread.
//
// How: positions are 64-bit byte counts that only grow. The consumer claims
// the bytes it copies by moving the read position with a compare-exchange,
// the producer drops old bytes with the same operation, so a byte is either
// dropped or read, never both. The storage holds two capacities, and the
// consumer announces where its copy starts: the producer never writes over
// bytes being copied. Only a consumer stalled inside one copy while more than
// a whole capacity arrives makes the producer drop that newest write instead.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>

namespace talvox::audio {

class ByteRing {
 public:
  // Allocates the storage once; nothing allocates afterwards.
  explicit ByteRing(size_t capacity);
  ByteRing(const ByteRing&) = delete;
  ByteRing& operator=(const ByteRing&) = delete;

  size_t Capacity() const { return capacity_; }
  // Queued bytes, 0 … Capacity() (a snapshot when the other side is busy).
  size_t Size() const;

  // Producer: queues data, dropping the oldest bytes to make room. Returns
  // the bytes dropped (queued ones, and those of data that were not kept).
  size_t Write(std::span<const uint8_t> data);
  // Consumer: moves min(Size(), out.size()) of the oldest bytes into out and
  // returns that number; the rest of out is left as it was.
  size_t Read(std::span<uint8_t> out);
  // Drops up to n of the oldest bytes; returns how many went.
  size_t Discard(size_t n);
  void Clear() { (void)Discard(std::numeric_limits<size_t>::max()); }

 private:
  static constexpr uint64_t kIdle = std::numeric_limits<uint64_t>::max();

  void copyIn(uint64_t at, std::span<const uint8_t> data);
  void copyOut(uint64_t at, std::span<uint8_t> out) const;

  const size_t capacity_;
  const size_t storage_;  // 2 × capacity_
  std::unique_ptr<uint8_t[]> buf_;
  std::atomic<uint64_t> write_{0};  // end of the queued bytes; producer only
  std::atomic<uint64_t> read_{0};   // first queued byte; never past write_
  std::atomic<uint64_t> busy_{kIdle};  // where the consumer's copy starts
};

}  // namespace talvox::audio
