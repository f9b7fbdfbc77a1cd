#pragma once

// The PCM frame every part of the audio path exchanges, the two conversions
// between 16-bit samples and doubles, the level and zero-crossing measures,
// the radix-2 FFT and the one-block spectral frame used by the noise
// suppressor and the de-reverberation stage.
//
// Frames travel as plain byte sequences: signed 16-bit little-endian mono
// samples, sample i in bytes 2i and 2i+1. A trailing odd byte is no sample;
// every routine here ignores it and leaves it untouched.

#include <complex>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace talvox::audio {

inline constexpr int kSampleRate = 48000;
inline constexpr int kChannels = 1;
inline constexpr int kFrameSamples = 960;     // samples per 20 ms frame
inline constexpr int kFrameBytes = 1920;      // bytes per frame
inline constexpr int kFrameMillis = 20;       // duration of one frame
inline constexpr int kBytesPerSample = 2;

// 2^-15: the factor turning a sample into its normalised value.
inline constexpr double kSampleScale = 0.000030517578125;

using Complex = std::complex<double>;

// Number of complete samples in a byte sequence: floor(length / 2).
inline size_t SampleCount(std::span<const uint8_t> pcm) { return pcm.size() / 2; }

// Sample i of a frame (i < SampleCount).
inline int16_t SampleAt(std::span<const uint8_t> pcm, size_t i) {
  return static_cast<int16_t>(static_cast<uint16_t>(pcm[2 * i]) |
                              static_cast<uint16_t>(pcm[2 * i + 1]) << 8);
}

// Stores s little-endian as sample i of a frame (i < SampleCount).
inline void StoreSample(std::span<uint8_t> pcm, size_t i, int16_t s) {
  const auto u = static_cast<uint16_t>(s);
  pcm[2 * i] = static_cast<uint8_t>(u & 0xff);
  pcm[2 * i + 1] = static_cast<uint8_t>(u >> 8);
}

// The normalised value s × 2^-15, exact, in [-1, 1).
inline double Normalize(int16_t s) { return static_cast<double>(s) * kSampleScale; }

// Saturating write-back of an already scaled value y (for example s × g):
// clamp to [-32768, 32767], then truncate toward zero. NaN gives 0.
int16_t SaturateScaled(double y);

// Saturating write-back of a normalised value v: SaturateScaled(v × 32768).
int16_t WriteBack(double v);

// Writes v back as sample i of the frame with the saturating rule.
void WriteBackSample(std::span<uint8_t> pcm, size_t i, double v);

// Root mean square of the frame's normalised samples, in [0, 1]; fewer than
// 2 bytes give 0.
double CalculateRMS(std::span<const uint8_t> pcm);

// Fraction of adjacent sample pairs whose signs differ (zero counts as
// non-negative), in [0, 1]; fewer than 4 bytes give 0.
double zeroCrossingRate(std::span<const uint8_t> pcm);

// In-place iterative radix-2 DFT of a power-of-two length. The forward
// transform uses the positive exponent, X[k] = Σ x[m]·e^(+2πi·km/n); the
// inverse uses the negative one and scales by 1/n. Twiddles advance by
// repeated multiplication; every product is plain (ac − bd) + (ad + bc)i.
// Lengths below 2 are left unchanged, and so are lengths that are not a
// power of two (callers never pass one; the loop would run past the end).
// Pure: no state, any thread.
void fft(std::span<Complex> x, bool invert);

// A transform of one fixed power-of-two size with its twiddle factors
// computed once, from the same repeated-multiplication recurrence that fft
// uses, so its output is bit for bit the output of fft. Construction
// allocates; Transform does not.
class FftPlan {
 public:
  explicit FftPlan(size_t n = 1);

  size_t Size() const { return n_; }
  // x.size() must equal Size().
  void Transform(std::span<Complex> x, bool invert) const;

 private:
  size_t n_;
  std::vector<uint32_t> swaps_;     // pairs (i, j) with i < j, flattened
  std::vector<Complex> forward_;    // per stage len: len/2 twiddles, stages concatenated
  std::vector<Complex> inverse_;
};

// One-block spectral frame: no window and no overlap, the whole frame is
// transformed as one block of the next power of two. Keeps its working
// arrays between frames; they are reallocated only when the frame length
// changes, so steady 960-sample frames run without allocation.
//
//   frame.Analyze(pcm);                 // spectrum and magnitudes
//   for k in 0 … Bins()-1: frame.ApplyGain(k, g[k]);
//   frame.Synthesize(pcm);              // inverse transform, write-back
//
// Not thread-safe; each stage owns its own.
class SpectralFrame {
 public:
  SpectralFrame() = default;

  // Transforms the frame's samples and fills the spectrum and the
  // magnitudes of bins 0 … M-1. Frames carry at least one sample; an empty
  // one is treated like the arithmetic says: N = 1, one bin of magnitude 0,
  // and Synthesize writes nothing.
  void Analyze(std::span<const uint8_t> pcm);

  size_t Samples() const { return n_; }   // n: samples analysed
  size_t Size() const { return size_; }   // N: transform size
  size_t Half() const { return size_ / 2; }  // H
  size_t Bins() const { return mags_.size(); }  // M = H + 1 (1 when N = 1)

  std::span<const double> Magnitudes() const { return mags_; }
  std::span<Complex> Spectrum() { return spec_; }
  std::span<const Complex> Spectrum() const { return spec_; }

  // Multiplies bin k (k < Bins()) by the real gain g, and its mirror
  // N - k as well when 0 < k < H.
  void ApplyGain(size_t k, double g);

  // Inverse transform; the real parts of outputs 0 … n-1 are written back as
  // samples of pcm with the saturating rule. pcm must hold at least n
  // samples; the imaginary parts and outputs n … N-1 are discarded.
  void Synthesize(std::span<uint8_t> pcm);

 private:
  size_t n_ = 0;
  size_t size_ = 0;
  FftPlan plan_;
  std::vector<Complex> spec_;
  std::vector<double> mags_;
};

}  // namespace talvox::audio
