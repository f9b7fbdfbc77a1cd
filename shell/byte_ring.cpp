/*
 * The buffer is allocated once. head_ is the oldest byte and size_ the count, so writes start at
 * (head_ + size_) % capacity. Each copy in or out is at most two memcpy calls: up to the buffer
 * end, then from index 0.
 */
#include "shell/byte_ring.h"

#include <algorithm>
#include <cstring>

namespace talvox::shell {

ByteRing::ByteRing(std::size_t capacity) : buf_(capacity) {}

std::size_t ByteRing::PushOverwrite(std::span<const uint8_t> data) {
  const std::size_t cap = buf_.size();
  // With zero capacity every byte counts as dropped, and the modulo below is never reached.
  if (cap == 0) return data.size();
  std::size_t dropped = 0;
  if (data.size() > cap) {
    dropped += data.size() - cap;
    data = data.subspan(data.size() - cap);
  }
  if (size_ + data.size() > cap) {
    const std::size_t excess = size_ + data.size() - cap;
    Discard(excess);
    dropped += excess;
  }
  // Example: cap 10, head_ 7, size_ 2, 4 bytes in gives tail 9; 1 byte goes at index 9 and 3 go at
  // 0 to 2.
  std::size_t tail = (head_ + size_) % cap;
  const std::size_t first = std::min(data.size(), cap - tail);
  std::memcpy(buf_.data() + tail, data.data(), first);
  std::memcpy(buf_.data(), data.data() + first, data.size() - first);
  size_ += data.size();
  return dropped;
}

std::size_t ByteRing::Pop(std::span<uint8_t> out) {
  const std::size_t cap = buf_.size();
  const std::size_t n = std::min(out.size(), size_);
  // Returning here also keeps an empty or zero-capacity ring away from the modulo.
  if (n == 0) return 0;
  const std::size_t first = std::min(n, cap - head_);
  std::memcpy(out.data(), buf_.data() + head_, first);
  std::memcpy(out.data() + first, buf_.data(), n - first);
  head_ = (head_ + n) % cap;
  size_ -= n;
  return n;
}

void ByteRing::Discard(std::size_t n) {
  n = std::min(n, size_);
  // Skipping n == 0 keeps a zero-capacity buffer from reaching the modulo by zero.
  if (n == 0) return;
  head_ = (head_ + n) % buf_.size();
  size_ -= n;
}

void ByteRing::Clear() {
  head_ = 0;
  size_ = 0;
}

}  // namespace talvox::shell
