#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

namespace talvox::audio {

// Acoustic echo canceller: a time-domain NLMS filter that learns the path from
// what we play (the reference) to what the microphone hears, and subtracts
// its estimate from every captured frame.
//
// WriteReference runs on the playback thread with the exact bytes handed to
// the device; Process runs on the capture thread. One plain mutex guards all
// state and is held for a whole frame. Off at construction.
class AEC {
 public:
  static constexpr int kFilterLen = 960;
  static constexpr double kStepSize = 0.5;

  AEC();

  AEC(const AEC&) = delete;
  AEC& operator=(const AEC&) = delete;

  // Appends every complete sample of `pcm` to the reference ring (only while on).
  void WriteReference(std::span<const uint8_t> pcm);

  // Removes the estimated echo from a captured frame in place. A trailing odd
  // byte is left untouched.
  void Process(std::span<uint8_t> pcm);

  void SetEnabled(bool on);
  bool Enabled() const;

  // sqrt(sum of squared taps / filter length); a diagnostic only.
  double WeightEnergy() const;

 private:
  friend struct AECTestAccess;

  mutable std::mutex mu_;
  bool enabled_ = false;
  int filterLen_ = kFilterLen;
  std::vector<double> weights_;  // tap 0 faces the oldest sample of the window
  std::vector<double> refBuf_;   // ring of 2 * filterLen normalised samples
  size_t refPos_ = 0;            // next write position == oldest sample
  double stepSize_ = kStepSize;

  // The ring unrolled for one frame, so every window is contiguous. Sized at
  // construction to filterLen + ring length - 1, enough for any frame length.
  std::vector<double> window_;
};

}  // namespace talvox::audio
