#pragma once

// One peer's playout queue: a byte ring of 160 ms of 48 kHz mono 16-bit
// audio (8 frames). Writes beyond its capacity drop the oldest bytes, so it
// always holds the newest audio. One writing and one reading thread, without
// a lock (see ByteRing); Count and LastRMS from any thread.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/audio/byte_ring.h"

namespace talvox::audio {

class StreamBuffer {
 public:
  static constexpr size_t kCapacity = 15360;

  StreamBuffer() = default;
  StreamBuffer(const StreamBuffer&) = delete;
  StreamBuffer& operator=(const StreamBuffer&) = delete;

  // Queues every byte of data, dropping the oldest queued bytes when the
  // ring is full, and records CalculateRMS(data) as the buffer's level.
  void Write(std::span<const uint8_t> data);

  // Moves min(Count(), out.size()) of the oldest bytes into out and returns
  // that number. The rest of out is left as it was.
  size_t Read(std::span<uint8_t> out) { return ring_.Read(out); }

  size_t Count() const { return ring_.Size(); }  // queued bytes, 0 … kCapacity
  double LastRMS() const { return lastRMS_.load(std::memory_order_relaxed); }  // 0 before any write

 private:
  ByteRing ring_{kCapacity};
  std::atomic<double> lastRMS_{0.0};
};

}  // namespace talvox::audio
