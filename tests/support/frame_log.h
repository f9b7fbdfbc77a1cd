#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

namespace talvox::testing {

// Records what a device hands a test's callback: the size of every call and
// the samples in order. Thread-safe; waits are bounded.
class FrameLog {
 public:
  void Add(std::span<const uint8_t> bytes);

  std::size_t Calls() const;
  std::vector<std::size_t> Sizes() const;
  std::vector<int16_t> Samples() const;
  // Samples of the calls from the given call index on.
  std::vector<int16_t> SamplesFrom(std::size_t call) const;
  // Waits until at least n calls have been recorded.
  bool WaitCalls(std::size_t n, std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::size_t> sizes_;
  std::vector<std::size_t> starts_;
  std::vector<int16_t> samples_;
};

// 16-bit little-endian samples of a byte sequence, and back.
std::vector<int16_t> ToSamples(std::span<const uint8_t> bytes);
std::vector<uint8_t> ToBytes(std::span<const int16_t> samples);

}  // namespace talvox::testing
