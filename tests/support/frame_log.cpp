/*
 * Records byte frames as 16-bit samples under one mutex. For each call it keeps the byte size and
 * the index of the call's first sample. Readers copy everything or the samples from one call on,
 * and WaitCalls wakes on Add's notify.
 */
#include "tests/support/frame_log.h"

namespace talvox::testing {

std::vector<int16_t> ToSamples(std::span<const uint8_t> bytes) {
  // An odd trailing byte is dropped: 5 bytes give 2 samples.
  std::vector<int16_t> out(bytes.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    // The low byte comes first: {0x34, 0x12} gives 0x1234, and {0xff, 0xff} gives -1.
    out[i] = static_cast<int16_t>(static_cast<uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8)));
  }
  return out;
}

std::vector<uint8_t> ToBytes(std::span<const int16_t> samples) {
  std::vector<uint8_t> out;
  out.reserve(samples.size() * 2);
  for (int16_t s : samples) {
    const auto u = static_cast<uint16_t>(s);
    out.push_back(static_cast<uint8_t>(u & 0xff));
    out.push_back(static_cast<uint8_t>(u >> 8));
  }
  return out;
}

void FrameLog::Add(std::span<const uint8_t> bytes) {
  // The conversion happens before locking, so the lock covers only the appends.
  const auto s = ToSamples(bytes);
  {
    std::lock_guard lk(mu_);
    sizes_.push_back(bytes.size());
    starts_.push_back(samples_.size());
    samples_.insert(samples_.end(), s.begin(), s.end());
  }
  cv_.notify_all();
}

std::size_t FrameLog::Calls() const {
  std::lock_guard lk(mu_);
  return sizes_.size();
}

std::vector<std::size_t> FrameLog::Sizes() const {
  std::lock_guard lk(mu_);
  return sizes_;
}

std::vector<int16_t> FrameLog::Samples() const {
  std::lock_guard lk(mu_);
  return samples_;
}

std::vector<int16_t> FrameLog::SamplesFrom(std::size_t call) const {
  std::lock_guard lk(mu_);
  // An index past the last call yields an empty vector.
  if (call >= starts_.size()) return {};
  return std::vector<int16_t>(samples_.begin() + static_cast<std::ptrdiff_t>(starts_[call]),
                              samples_.end());
}

bool FrameLog::WaitCalls(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return sizes_.size() >= n; });
}

}  // namespace talvox::testing
