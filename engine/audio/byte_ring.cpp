#include "engine/audio/byte_ring.h"

#include <algorithm>
#include <cstring>

namespace talvox::audio {

ByteRing::ByteRing(size_t capacity)
    : capacity_(capacity), storage_(2 * capacity), buf_(std::make_unique<uint8_t[]>(std::max<size_t>(storage_, 1))) {}

size_t ByteRing::Size() const {
  // read_ first: it never passes write_, so the difference cannot wrap.
  const uint64_t r = read_.load();
  const uint64_t w = write_.load();
  return static_cast<size_t>(std::min<uint64_t>(w - r, capacity_));
}

void ByteRing::copyIn(uint64_t at, std::span<const uint8_t> data) {
  const size_t pos = static_cast<size_t>(at % storage_);
  const size_t first = std::min(data.size(), storage_ - pos);
  std::memcpy(buf_.get() + pos, data.data(), first);
  std::memcpy(buf_.get(), data.data() + first, data.size() - first);
}

void ByteRing::copyOut(uint64_t at, std::span<uint8_t> out) const {
  const size_t pos = static_cast<size_t>(at % storage_);
  const size_t first = std::min(out.size(), storage_ - pos);
  std::memcpy(out.data(), buf_.get() + pos, first);
  std::memcpy(out.data() + first, buf_.get(), out.size() - first);
}

size_t ByteRing::Write(std::span<const uint8_t> data) {
  if (capacity_ == 0) return data.size();
  size_t dropped = 0;
  if (data.size() > capacity_) {
    dropped = data.size() - capacity_;
    data = data.last(capacity_);
  }
  if (data.empty()) return dropped;
  const uint64_t w = write_.load(std::memory_order_relaxed);
  const uint64_t end = w + data.size();
  // Room for data: the read position at least end - capacity (never past w,
  // as data is no longer than the capacity). A consumer claim racing this
  // moves it too; whatever it claimed is not counted as dropped.
  const uint64_t need = end > capacity_ ? end - capacity_ : 0;
  uint64_t r = read_.load();
  while (r < need) {
    if (read_.compare_exchange_weak(r, need)) {
      dropped += static_cast<size_t>(need - r);
      break;
    }
  }
  // Loaded after the read position: a claim that read_ already shows has
  // announced its start here (see Read).
  const uint64_t busy = busy_.load();
  if (busy != kIdle && end - busy > storage_) return dropped + data.size();
  copyIn(w, data);
  write_.store(end, std::memory_order_release);
  return dropped;
}

size_t ByteRing::Read(std::span<uint8_t> out) {
  if (out.empty()) return 0;
  for (;;) {
    uint64_t r = read_.load();
    // Announced before the claim: once the claim shows, the producer sees
    // where the copy starts and keeps off those bytes.
    busy_.store(r);
    const uint64_t w = write_.load(std::memory_order_acquire);
    const size_t n = static_cast<size_t>(std::min<uint64_t>(w - r, out.size()));
    if (n == 0) {
      busy_.store(kIdle);
      return 0;
    }
    // Fails when the producer dropped bytes meanwhile (or Discard ran):
    // positions only grow, so an unchanged value means nothing moved.
    if (read_.compare_exchange_strong(r, r + n)) {
      copyOut(r, out.first(n));
      busy_.store(kIdle);
      return n;
    }
  }
}

size_t ByteRing::Discard(size_t n) {
  uint64_t r = read_.load();
  for (;;) {
    const uint64_t w = write_.load(std::memory_order_acquire);
    const uint64_t k = std::min<uint64_t>(w - r, n);
    if (k == 0) return 0;
    if (read_.compare_exchange_weak(r, r + k)) return static_cast<size_t>(k);
  }
}

}  // namespace talvox::audio
