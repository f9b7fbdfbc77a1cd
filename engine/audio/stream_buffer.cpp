/*
 * Queues incoming bytes into the ring and records their RMS as the latest level.
 */
#include "engine/audio/stream_buffer.h"

#include "engine/audio/level.h"

namespace talvox::audio {

void StreamBuffer::Write(std::span<const uint8_t> data) {
  lastRMS_.store(CalculateRMS(data), std::memory_order_relaxed);
  (void)ring_.Write(data);
}

}  // namespace talvox::audio
