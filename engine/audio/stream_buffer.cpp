#include "engine/audio/stream_buffer.h"

#include <algorithm>
#include <cstring>

#include "engine/audio/level.h"

namespace talvox::audio {

// Byte by byte, a write drops the oldest byte whenever the ring is full and
// then appends. The result is the same as appending the newest
// min(len, kCapacity) bytes in at most two copies: the write position moves
// by len, the ring holds the newest min(count + len, kCapacity) bytes, and
// the read position sits count bytes behind the write position.
void StreamBuffer::Write(std::span<const uint8_t> data) {
  const double rms = CalculateRMS(data);  // reads only the caller's bytes
  std::lock_guard lock(mu);
  lastRMS = rms;
  const size_t len = data.size();
  if (len == 0) return;
  const size_t keep = std::min(len, kCapacity);
  const uint8_t* src = data.data() + (len - keep);
  size_t pos = (writePos + (len - keep) % kCapacity) % kCapacity;
  const size_t first = std::min(keep, kCapacity - pos);
  std::memcpy(buf.data() + pos, src, first);
  std::memcpy(buf.data(), src + first, keep - first);
  writePos = (writePos + len % kCapacity) % kCapacity;
  count = std::min(count + std::min(len, kCapacity), kCapacity);
  readPos = (writePos + kCapacity - count) % kCapacity;
}

size_t StreamBuffer::Read(std::span<uint8_t> out) {
  std::lock_guard lock(mu);
  const size_t take = std::min(count, out.size());
  if (take == 0) return 0;
  const size_t first = std::min(take, kCapacity - readPos);
  std::memcpy(out.data(), buf.data() + readPos, first);
  std::memcpy(out.data() + first, buf.data(), take - first);
  readPos = (readPos + take) % kCapacity;
  count -= take;
  return take;
}

size_t StreamBuffer::Count() const {
  std::lock_guard lock(mu);
  return count;
}

double StreamBuffer::LastRMS() const {
  std::lock_guard lock(mu);
  return lastRMS;
}

}  // namespace talvox::audio
