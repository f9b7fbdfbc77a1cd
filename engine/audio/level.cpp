#include "engine/audio/level.h"

#include <algorithm>
#include <cmath>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace talvox::audio {
namespace {

// 2π as the transform's angle numerator.
constexpr double kTwoPi = 6.283185307179586;

// (a + bi)(c + di) = (ac − bd) + (ad + bc)i in plain double arithmetic.
// This file is built without floating-point contraction, so no fused
// multiply-add changes the result.
inline Complex Mul(const Complex& a, const Complex& b) {
  const double ar = a.real(), ai = a.imag();
  const double br = b.real(), bi = b.imag();
  return Complex(ar * br - ai * bi, ar * bi + ai * br);
}

inline Complex Add(const Complex& a, const Complex& b) {
  return Complex(a.real() + b.real(), a.imag() + b.imag());
}

inline Complex Sub(const Complex& a, const Complex& b) {
  return Complex(a.real() - b.real(), a.imag() - b.imag());
}

// One run of butterflies: a[k], b[k] = a[k] + b[k]·tw[k], a[k] − b[k]·tw[k].
// The SSE2 form performs the same IEEE operations on the same operands (a
// subtraction as the addition of the negated product, which is exact, and
// the two sums of the imaginary part in swapped order, which commute), so
// both forms give identical bits.
inline void Butterflies(Complex* a, Complex* b, const Complex* tw, size_t count) {
#if defined(__SSE2__)
  static_assert(sizeof(Complex) == 2 * sizeof(double));
  const __m128d flip = _mm_set_pd(1.0, -1.0);  // (−re, +im) lanes
  auto* pa = reinterpret_cast<double*>(a);
  auto* pb = reinterpret_cast<double*>(b);
  const auto* pw = reinterpret_cast<const double*>(tw);
  for (size_t k = 0; k < count; ++k) {
    const __m128d u = _mm_loadu_pd(pa + 2 * k);
    const __m128d x = _mm_loadu_pd(pb + 2 * k);            // (br, bi)
    const __m128d wr = _mm_set1_pd(pw[2 * k]);
    const __m128d wi = _mm_set1_pd(pw[2 * k + 1]);
    const __m128d xs = _mm_shuffle_pd(x, x, 1);             // (bi, br)
    const __m128d t1 = _mm_mul_pd(x, wr);                   // (br·wr, bi·wr)
    const __m128d t2 = _mm_mul_pd(_mm_mul_pd(xs, wi), flip);  // (−bi·wi, br·wi)
    const __m128d v = _mm_add_pd(t1, t2);
    _mm_storeu_pd(pa + 2 * k, _mm_add_pd(u, v));
    _mm_storeu_pd(pb + 2 * k, _mm_sub_pd(u, v));
  }
#else
  for (size_t k = 0; k < count; ++k) {
    const Complex u = a[k];
    const Complex v = Mul(b[k], tw[k]);
    a[k] = Add(u, v);
    b[k] = Sub(u, v);
  }
#endif
}

// The unit step of one stage: cos(angle) + i·sin(angle).
inline Complex StageRoot(size_t len, bool invert) {
  double angle = kTwoPi / static_cast<double>(len);
  if (invert) angle = -angle;
  return Complex(std::cos(angle), std::sin(angle));
}

inline bool IsPowerOfTwo(size_t n) { return n != 0 && (n & (n - 1)) == 0; }

inline void BitReverse(std::span<Complex> x) {
  const size_t n = x.size();
  size_t j = 0;
  for (size_t i = 1; i < n; ++i) {
    size_t bit = n >> 1;
    while ((j & bit) != 0) {
      j ^= bit;
      bit >>= 1;
    }
    j ^= bit;
    if (i < j) std::swap(x[i], x[j]);
  }
}

inline void ScaleInverse(std::span<Complex> x) {
  const double r = 1.0 / static_cast<double>(x.size());
  const Complex rc(r, 0.0);
  for (auto& v : x) v = Mul(v, rc);
}

}  // namespace

int16_t SaturateScaled(double y) {
  if (std::isnan(y)) return 0;
  if (y > 32767.0) y = 32767.0;
  if (y < -32768.0) y = -32768.0;
  return static_cast<int16_t>(static_cast<int32_t>(y));  // truncation toward zero
}

int16_t WriteBack(double v) { return SaturateScaled(v * 32768.0); }

void WriteBackSample(std::span<uint8_t> pcm, size_t i, double v) {
  StoreSample(pcm, i, WriteBack(v));
}

double CalculateRMS(std::span<const uint8_t> pcm) {
  if (pcm.size() < 2) return 0.0;
  const size_t n = SampleCount(pcm);
  double sum = 0.0;
  for (size_t i = 0; i < n; ++i) {
    const double x = Normalize(SampleAt(pcm, i));
    sum = sum + x * x;
  }
  const double rms = std::sqrt(sum / static_cast<double>(n));
  return rms > 1.0 ? 1.0 : rms;
}

double zeroCrossingRate(std::span<const uint8_t> pcm) {
  if (pcm.size() < 4) return 0.0;
  const size_t n = SampleCount(pcm);
  int16_t prev = SampleAt(pcm, 0);
  size_t crossings = 0;
  for (size_t i = 1; i < n; ++i) {
    const int16_t cur = SampleAt(pcm, i);
    if ((prev >= 0) != (cur >= 0)) ++crossings;
    prev = cur;
  }
  return static_cast<double>(crossings) / static_cast<double>(n - 1);
}

// The butterflies of one stage are independent across blocks, so each
// stage's twiddles can be produced once, by the same recurrence, and reused
// for every block: the bits are those of the block-by-block loop. They are
// produced in chunks on the stack, so any length works without allocating.
void fft(std::span<Complex> x, bool invert) {
  const size_t n = x.size();
  if (n < 2 || !IsPowerOfTwo(n)) return;  // other lengths would index past the end
  BitReverse(x);
  constexpr size_t kChunk = 256;
  Complex tw[kChunk];
  Complex* data = x.data();
  for (size_t len = 2; len <= n; len <<= 1) {
    const Complex wlen = StageRoot(len, invert);
    const size_t half = len / 2;
    Complex w(1.0, 0.0);
    for (size_t j0 = 0; j0 < half; j0 += kChunk) {
      const size_t jn = std::min(kChunk, half - j0);
      for (size_t k = 0; k < jn; ++k) {
        tw[k] = w;
        w = Mul(w, wlen);
      }
      for (size_t s = 0; s < n; s += len) {
        Complex* a = data + s + j0;
        Butterflies(a, a + half, tw, jn);
      }
    }
  }
  if (invert) ScaleInverse(x);
}

FftPlan::FftPlan(size_t n) : n_(n) {
  if (n_ < 2 || !IsPowerOfTwo(n_)) return;
  size_t j = 0;
  for (size_t i = 1; i < n_; ++i) {
    size_t bit = n_ >> 1;
    while ((j & bit) != 0) {
      j ^= bit;
      bit >>= 1;
    }
    j ^= bit;
    if (i < j) {
      swaps_.push_back(static_cast<uint32_t>(i));
      swaps_.push_back(static_cast<uint32_t>(j));
    }
  }
  forward_.reserve(n_ - 1);
  inverse_.reserve(n_ - 1);
  for (size_t len = 2; len <= n_; len <<= 1) {
    for (int dir = 0; dir < 2; ++dir) {
      const Complex wlen = StageRoot(len, dir == 1);
      auto& table = dir == 1 ? inverse_ : forward_;
      Complex w(1.0, 0.0);
      for (size_t k = 0; k < len / 2; ++k) {
        table.push_back(w);
        w = Mul(w, wlen);
      }
    }
  }
}

void FftPlan::Transform(std::span<Complex> x, bool invert) const {
  if (x.size() != n_) {
    fft(x, invert);  // a mismatched size still gets the same transform
    return;
  }
  if (n_ < 2 || !IsPowerOfTwo(n_)) return;
  for (size_t p = 0; p < swaps_.size(); p += 2) std::swap(x[swaps_[p]], x[swaps_[p + 1]]);
  const Complex* tw = invert ? inverse_.data() : forward_.data();
  for (size_t len = 2; len <= n_; len <<= 1) {
    const size_t half = len / 2;
    for (size_t s = 0; s < n_; s += len) {
      Complex* a = x.data() + s;
      Butterflies(a, a + half, tw, half);
    }
    tw += half;
  }
  if (invert) ScaleInverse(x);
}

void SpectralFrame::Analyze(std::span<const uint8_t> pcm) {
  n_ = SampleCount(pcm);
  size_t size = 1;
  while (size < n_) size <<= 1;
  if (size != size_) {
    size_ = size;
    plan_ = FftPlan(size_);
    spec_.assign(size_, Complex(0.0, 0.0));
    mags_.assign(size_ / 2 + 1, 0.0);
  }
  for (size_t i = 0; i < n_; ++i) spec_[i] = Complex(Normalize(SampleAt(pcm, i)), 0.0);
  for (size_t i = n_; i < size_; ++i) spec_[i] = Complex(0.0, 0.0);
  plan_.Transform(spec_, false);
  for (size_t k = 0; k < mags_.size(); ++k) mags_[k] = std::hypot(spec_[k].real(), spec_[k].imag());
}

void SpectralFrame::ApplyGain(size_t k, double g) {
  if (k >= mags_.size()) return;
  const Complex gc(g, 0.0);
  spec_[k] = Mul(spec_[k], gc);
  const size_t half = size_ / 2;
  if (k > 0 && k < half) spec_[size_ - k] = Mul(spec_[size_ - k], gc);
}

void SpectralFrame::Synthesize(std::span<uint8_t> pcm) {
  plan_.Transform(spec_, true);
  const size_t count = std::min(n_, SampleCount(pcm));
  for (size_t i = 0; i < count; ++i) WriteBackSample(pcm, i, spec_[i].real());
}

}  // namespace talvox::audio
