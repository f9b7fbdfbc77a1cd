#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace talvox::shell {

// A first-in first-out byte queue of fixed capacity, allocated once at
// construction. Not synchronised: its owner guards it.
class ByteRing {
 public:
  explicit ByteRing(std::size_t capacity);

  std::size_t Size() const { return size_; }
  std::size_t Capacity() const { return buf_.size(); }

  // Appends data; when it does not fit, the oldest bytes are dropped to make
  // room (and when data alone exceeds the capacity, only its newest bytes are
  // kept). Returns the number of bytes dropped.
  std::size_t PushOverwrite(std::span<const uint8_t> data);

  // Moves min(out.size(), Size()) bytes into out; returns that count.
  std::size_t Pop(std::span<uint8_t> out);

  void Discard(std::size_t n);
  void Clear();

 private:
  std::vector<uint8_t> buf_;
  std::size_t head_ = 0;  // index of the oldest byte
  std::size_t size_ = 0;
};

}  // namespace talvox::shell
