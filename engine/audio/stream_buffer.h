#pragma once

// One peer's playout queue: a byte ring of 160 ms of 48 kHz mono 16-bit
// audio (8 frames). Writes beyond its capacity drop the oldest bytes, so it
// always holds the newest audio. Thread-safe: every operation takes the
// buffer's own mutex for no longer than one copy.

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>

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
  size_t Read(std::span<uint8_t> out);

  size_t Count() const;     // queued bytes, 0 … kCapacity
  double LastRMS() const;   // level of the last chunk written, 0 before any

 private:
  mutable std::mutex mu;
  std::array<uint8_t, kCapacity> buf{};
  size_t readPos = 0;
  size_t writePos = 0;
  size_t count = 0;
  double lastRMS = 0.0;
};

}  // namespace talvox::audio
