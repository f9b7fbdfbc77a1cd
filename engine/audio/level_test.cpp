/*
 * Checks the sample codec, saturating write-back, level measures, transform and spectral frame
 * declared in level.h against exact expected values. Frame and Samples convert between sample
 * vectors and little-endian byte frames through StoreSample and SampleAt. SameBits compares
 * doubles by their bytes, so the bit-identity tests compare the stored values exactly rather than
 * by ==. PlainFft is the reference that fft, FftPlan and the SpectralFrame magnitudes are measured
 * against. Random inputs come from fixed seeds, so any failure reproduces with the same data.
 */
#include "engine/audio/level.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

namespace talvox::audio {
namespace {

// The result is always exactly twice the sample count in bytes, so it never carries an odd
// trailing byte unless a test appends one.
std::vector<uint8_t> Frame(const std::vector<int16_t>& samples) {
  std::vector<uint8_t> pcm(samples.size() * 2);
  for (size_t i = 0; i < samples.size(); ++i) StoreSample(pcm, i, samples[i]);
  return pcm;
}

// SampleCount floors, so an odd trailing byte is dropped rather than read.
std::vector<int16_t> Samples(std::span<const uint8_t> pcm) {
  std::vector<int16_t> out(SampleCount(pcm));
  for (size_t i = 0; i < out.size(); ++i) out[i] = SampleAt(pcm, i);
  return out;
}

// Unlike ==, a byte comparison tells -0.0 from 0.0 and lets a NaN equal itself.
bool SameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The transform written out exactly as the loop reads, block by block with
// the twiddle advanced inside each block. The optimised versions must match
// it bit for bit.
void PlainFft(std::vector<Complex>& x, bool invert) {
  const size_t n = x.size();
  if (n < 2) return;
  // The product is spelled out as (ac − bd) + (ad + bc)i, the form the header promises, rather
  // than relying on std::complex's operator*.
  auto mul = [](Complex a, Complex b) {
    return Complex(a.real() * b.real() - a.imag() * b.imag(),
                   a.real() * b.imag() + a.imag() * b.real());
  };
  // Bit-reversal permutation: j is i with its bits reversed, kept by adding one from the top bit
  // down. For n = 8, i = 1 gives j = 4, i = 2 gives j = 2, and i = 3 gives j = 6.
  size_t j = 0;
  for (size_t i = 1; i < n; ++i) {
    size_t bit = n / 2;
    while ((j & bit) != 0) {
      j = j ^ bit;
      bit = bit / 2;
    }
    j = j ^ bit;
    // Swapping only when i < j exchanges each pair once and leaves fixed points alone.
    if (i < j) std::swap(x[i], x[j]);
  }
  for (size_t len = 2; len <= n; len *= 2) {
    // 2π over the block length, positive for the forward direction as the header's convention
    // states.
    double angle = 6.283185307179586 / static_cast<double>(len);
    if (invert) angle = -angle;
    const Complex wlen(std::cos(angle), std::sin(angle));
    for (size_t s = 0; s < n; s += len) {
      // The twiddle restarts at 1 in every block and advances by multiplication, so rounding
      // builds up in the same order that fft is required to follow.
      Complex w(1.0, 0.0);
      for (size_t k = 0; k < len / 2; ++k) {
        const Complex u = x[s + k];
        const Complex v = mul(x[s + k + len / 2], w);
        x[s + k] = Complex(u.real() + v.real(), u.imag() + v.imag());
        x[s + k + len / 2] = Complex(u.real() - v.real(), u.imag() - v.imag());
        w = mul(w, wlen);
      }
    }
  }
  // Scaling multiplies by the reciprocal through the same product rather than dividing by n. The
  // bits depend on which of the two is used.
  if (invert) {
    const double r = 1.0 / static_cast<double>(n);
    for (auto& v : x) v = mul(v, Complex(r, 0.0));
  }
}

TEST(LevelTest, FrameConstants) {
  EXPECT_EQ(kSampleRate, 48000);
  EXPECT_EQ(kFrameSamples, 960);
  EXPECT_EQ(kFrameBytes, 1920);
  // 960 × 1000 / 48000 = 20.
  EXPECT_EQ(kFrameSamples * 1000 / kSampleRate, kFrameMillis);
}

TEST(LevelTest, SamplesAreLittleEndianAndNormaliseExactly) {
  // The bytes read as 0x1234, then -32768, then 32767; the seventh byte is half a sample and is
  // not counted.
  const std::vector<uint8_t> pcm = {0x34, 0x12, 0x00, 0x80, 0xff, 0x7f, 0xff};
  EXPECT_EQ(SampleCount(pcm), 3u);
  EXPECT_EQ(SampleAt(pcm, 0), 0x1234);
  EXPECT_EQ(SampleAt(pcm, 1), -32768);
  EXPECT_EQ(SampleAt(pcm, 2), 32767);
  EXPECT_EQ(Normalize(-32768), -1.0);
  EXPECT_EQ(Normalize(16384), 0.5);
  EXPECT_EQ(Normalize(1), 1.0 / 32768.0);
}

TEST(LevelTest, WriteBackSaturatesAndTruncatesTowardZero) {
  struct Case {
    double v;
    int16_t want;
  };
  // Traced: -0.00002 × 32768 ≈ -0.66 truncates to 0. -1.7 truncates to -1. 32766.99 becomes 32766.
  // The infinities clamp, and NaN gives 0.
  const Case cases[] = {
      {1.0, 32767},      {-1.0, -32768},  {0.5, 16384},     {-0.00002, 0},
      {2.5, 32767},      {-7.0, -32768},  {0.0, 0},         {-0.0, 0},
      {0.9 / 32768, 0},  {-1.7 / 32768, -1}, {32766.99 / 32768, 32766},
      {INFINITY, 32767}, {-INFINITY, -32768}, {NAN, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WriteBack(c.v), c.want) << "v = " << c.v;
  }
  // Scaled values (a gain applied to a raw sample) take the same steps.
  EXPECT_EQ(SaturateScaled(3 * 1.5), 4);
  // -4.5 becomes -4, not -5, because truncation goes toward zero rather than down.
  EXPECT_EQ(SaturateScaled(-3 * 1.5), -4);
  // 120000 is beyond the range and clamps to 32767.
  EXPECT_EQ(SaturateScaled(30000.0 * 4), 32767);
  EXPECT_EQ(SaturateScaled(-30000.0 * 4), -32768);
}

TEST(LevelTest, WriteBackSampleLeavesOtherBytesAlone) {
  std::vector<uint8_t> pcm = {0xaa, 0xbb, 0xcc, 0xdd, 0xee};
  WriteBackSample(pcm, 1, -1.0);
  // WriteBack(-1.0) is -32768, stored as 0x00 0x80. Sample 0 and the odd byte 0xee stay as they
  // were.
  EXPECT_EQ(pcm, (std::vector<uint8_t>{0xaa, 0xbb, 0x00, 0x80, 0xee}));
}

TEST(LevelTest, CalculateRMSBoundaries) {
  struct Case {
    const char* name;
    std::vector<uint8_t> pcm;
    double want;
  };
  // 0x00 0xc0 reads as 0xc000 = -16384, normalised to -0.5, so the RMS is 0.5 from that one
  // sample.
  const std::vector<uint8_t> three = {0x00, 0xc0, 0x7f};  // -16384 and an odd byte
  const Case cases[] = {
      {"empty", {}, 0.0},
      {"one byte", {0x7f}, 0.0},
      {"three bytes use one sample", three, 0.5},
      {"all -32768 is exactly 1", Frame(std::vector<int16_t>(960, -32768)), 1.0},
      {"all 16384 is 0.5", Frame(std::vector<int16_t>(960, 16384)), 0.5},
      {"silence", Frame(std::vector<int16_t>(960, 0)), 0.0},
      {"alternating ±16384", Frame({16384, -16384, 16384, -16384}), 0.5},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CalculateRMS(c.pcm), c.want) << c.name;
  }
  const double mixed = CalculateRMS(Frame({32767, 0}));
  // The mean of the squares is taken over both samples, the zero included.
  EXPECT_DOUBLE_EQ(mixed, std::sqrt((32767.0 / 32768) * (32767.0 / 32768) / 2));
}

TEST(LevelTest, ZeroCrossingRateBoundaries) {
  std::vector<int16_t> alternating(960);
  // Every one of the 959 adjacent pairs changes sign.
  for (size_t i = 0; i < alternating.size(); ++i) alternating[i] = i % 2 ? -1 : 1;
  std::vector<int16_t> halves(960, 5);
  // The only sign change is between samples 479 and 480, giving 1 crossing in 959 pairs.
  for (size_t i = 480; i < 960; ++i) halves[i] = -5;
  struct Case {
    const char* name;
    std::vector<uint8_t> pcm;
    double want;
  };
  const Case cases[] = {
      {"three bytes", {0x01, 0x00, 0xff}, 0.0},
      {"0 then -1", Frame({0, -1}), 1.0},
      {"-1 then 0", Frame({-1, 0}), 1.0},
      {"0 then 1 (zero is non-negative)", Frame({0, 1}), 0.0},
      {"alternating ±1", Frame(alternating), 1.0},
      {"all zero", Frame(std::vector<int16_t>(960, 0)), 0.0},
      {"one crossing in 959 pairs", Frame(halves), 1.0 / 959},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zeroCrossingRate(c.pcm), c.want) << c.name;
  }
  auto odd = Frame({0, -1});
  // The odd byte would form a sample if it were read; the rate stays 1 because it is ignored.
  odd.push_back(0x80);
  EXPECT_EQ(zeroCrossingRate(odd), 1.0);
}

TEST(LevelTest, FftKnownVectorAndRoundTrip) {
  // With the positive exponent, an impulse at index 1 gives X[k] = i^k: 1, i, -1, -i.
  std::vector<Complex> x = {{0, 0}, {1, 0}, {0, 0}, {0, 0}};
  fft(x, false);
  const Complex want[] = {{1, 0}, {0, 1}, {-1, 0}, {0, -1}};
  for (size_t k = 0; k < 4; ++k) {
    EXPECT_NEAR(x[k].real(), want[k].real(), 1e-15) << k;
    EXPECT_NEAR(x[k].imag(), want[k].imag(), 1e-15) << k;
  }
  fft(x, true);
  const double back[] = {0, 1, 0, 0};
  for (size_t k = 0; k < 4; ++k) {
    EXPECT_NEAR(x[k].real(), back[k], 1e-15) << k;
    EXPECT_NEAR(x[k].imag(), 0.0, 1e-15) << k;
  }

  std::vector<Complex> one = {{0.25, -3}};
  fft(one, false);
  fft(one, true);
  // Exact equality holds because length 1 is left untouched in both directions, including no 1/n
  // scaling.
  EXPECT_EQ(one[0], Complex(0.25, -3));
  std::vector<Complex> none;
  fft(none, false);  // nothing to do, nothing touched

  // Not a power of two: refused and left as it was, never read past the end.
  for (size_t n : {3u, 6u, 1000u}) {
    std::vector<Complex> odd(n, Complex(1.0, 2.0));
    fft(odd, false);
    FftPlan(n).Transform(odd, true);
    EXPECT_EQ(odd, std::vector<Complex>(n, Complex(1.0, 2.0))) << n;
  }

  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> d(-1, 1);
  std::vector<Complex> in(1024);
  for (auto& v : in) v = Complex(d(rng), d(rng));
  auto y = in;
  fft(y, false);
  fft(y, true);
  for (size_t i = 0; i < in.size(); ++i) {
    ASSERT_NEAR(y[i].real(), in[i].real(), 1e-12) << i;
    ASSERT_NEAR(y[i].imag(), in[i].imag(), 1e-12) << i;
  }
}

// fft and FftPlan reorder and cache the written loop; both must give exactly
// the bits of the plain loop, in both directions, for every size in use.
TEST(LevelTest, OptimisedFftIsBitIdenticalToPlainLoop) {
  std::mt19937_64 rng(2024);
  std::uniform_real_distribution<double> d(-1, 1);
  // The sizes run over every power of two from 1 to 2048. This takes in 1024, the block for
  // 960-sample frames, and 2048, the block for frames just above 1024 samples.
  for (size_t n = 1; n <= 2048; n *= 2) {
    for (bool invert : {false, true}) {
      std::vector<Complex> in(n);
      for (auto& v : in) v = Complex(d(rng), d(rng));
      auto want = in;
      PlainFft(want, invert);
      auto got = in;
      fft(got, invert);
      auto planned = in;
      FftPlan(n).Transform(planned, invert);
      for (size_t i = 0; i < n; ++i) {
        ASSERT_TRUE(SameBits(got[i].real(), want[i].real()) && SameBits(got[i].imag(), want[i].imag()))
            << "fft n=" << n << " invert=" << invert << " i=" << i;
        ASSERT_TRUE(SameBits(planned[i].real(), want[i].real()) &&
                    SameBits(planned[i].imag(), want[i].imag()))
            << "plan n=" << n << " invert=" << invert << " i=" << i;
      }
    }
  }
}

TEST(LevelTest, SpectralFrameSizes) {
  struct Case {
    size_t samples;
    size_t n, bins;
  };
  // N is the next power of two at or above the sample count, and M = N/2 + 1. For example 3
  // samples give N = 4 and M = 3, while 1 sample gives N = 1 and M = 1.
  const Case cases[] = {{960, 1024, 513}, {961, 1024, 513}, {1024, 1024, 513},
                        {1025, 2048, 1025}, {1, 1, 1},     {2, 2, 2},
                        {3, 4, 3}};
  // One frame is reused across all the sizes, so its arrays must be resized whenever the length
  // changes.
  SpectralFrame frame;
  for (const auto& c : cases) {
    std::vector<uint8_t> pcm(c.samples * 2, 0x01);
    frame.Analyze(pcm);
    EXPECT_EQ(frame.Samples(), c.samples);
    EXPECT_EQ(frame.Size(), c.n) << c.samples;
    EXPECT_EQ(frame.Bins(), c.bins) << c.samples;
    EXPECT_EQ(frame.Magnitudes().size(), c.bins);
  }
}

TEST(LevelTest, SpectralFrameMagnitudesMatchPlainTransform) {
  std::mt19937 rng(3);
  std::uniform_int_distribution<int> d(-32768, 32767);
  std::vector<int16_t> s(960);
  for (auto& v : s) v = static_cast<int16_t>(d(rng));
  const auto pcm = Frame(s);
  SpectralFrame frame;
  frame.Analyze(pcm);
  // The vector starts zeroed, so samples 960 to 1023 act as zero padding, as in the one-block
  // frame.
  std::vector<Complex> x(1024);
  for (size_t i = 0; i < s.size(); ++i) x[i] = Complex(Normalize(s[i]), 0.0);
  PlainFft(x, false);
  for (size_t k = 0; k < 513; ++k) {
    // Each magnitude must equal std::hypot of the reference bin bit for bit.
    ASSERT_TRUE(SameBits(frame.Magnitudes()[k], std::hypot(x[k].real(), x[k].imag()))) << k;
  }
}

TEST(LevelTest, SpectralFrameUnityGainRoundTripsAndLeavesOddByte) {
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> d(-20000, 20000);
  // 960 and 961 both use a 1024 block, 1 uses a block of 1, and 7 uses a block of 8.
  for (size_t n : {960u, 961u, 1u, 7u}) {
    std::vector<int16_t> s(n);
    for (auto& v : s) v = static_cast<int16_t>(d(rng));
    auto pcm = Frame(s);
    // The odd byte lies past the n samples that Synthesize may write.
    pcm.push_back(0x5a);  // odd trailing byte
    SpectralFrame frame;
    frame.Analyze(pcm);
    for (size_t k = 0; k < frame.Bins(); ++k) frame.ApplyGain(k, 1.0);
    frame.Synthesize(pcm);
    EXPECT_EQ(pcm.back(), 0x5a);
    // Rounding may land just below an integer, and truncation then takes one off.
    const auto out = Samples(pcm);
    for (size_t i = 0; i < n; ++i) {
      ASSERT_LE(std::abs(out[i] - s[i]), 1) << "n=" << n << " i=" << i;
    }
  }
}

TEST(LevelTest, SpectralFrameGainReachesMirrorBins) {
  // A pure tone at bin 16 of a 1024-point block: zeroing bin 16 must remove
  // it entirely, which only happens when the mirror bin 1008 is zeroed too.
  std::vector<int16_t> s(1024);
  for (size_t i = 0; i < s.size(); ++i) {
    // The tone completes exactly 16 periods in 1024 samples, so it falls wholly in bin 16 and its
    // mirror.
    s[i] = static_cast<int16_t>(std::lround(16000 * std::cos(2 * M_PI * 16 * i / 1024.0)));
  }
  auto pcm = Frame(s);
  SpectralFrame frame;
  frame.Analyze(pcm);
  // A cosine of amplitude A gives a magnitude of A·N/2 at its bin: 16000/32768 × 512 ≈ 250.
  EXPECT_NEAR(frame.Magnitudes()[16], 16000.0 / 32768 * 512, 0.05);
  frame.ApplyGain(16, 0.0);
  // The mirror of bin 16 is 1024 − 16 = 1008.
  EXPECT_EQ(frame.Spectrum()[1008], Complex(0.0, 0.0));
  frame.Synthesize(pcm);
  EXPECT_LT(CalculateRMS(pcm), 1e-3);

  // Halving every bin halves the signal (up to truncation).
  auto half = Frame(s);
  frame.Analyze(half);
  for (size_t k = 0; k < frame.Bins(); ++k) frame.ApplyGain(k, 0.5);
  frame.Synthesize(half);
  const auto out = Samples(half);
  // s[i] / 2 truncates toward zero, the same direction as write-back, which leaves only a rounding
  // difference of 1.
  for (size_t i = 0; i < s.size(); ++i) ASSERT_LE(std::abs(out[i] - s[i] / 2), 1) << i;

  // Bins 0 and H have no mirror; a gain there touches only that bin. An
  // impulse at sample 1 fills every bin.
  std::vector<int16_t> impulse(1024, 0);
  // The bins are X[k] = (1000/32768)·e^(+2πik/1024), so no bin is zero.
  impulse[1] = 1000;
  frame.Analyze(Frame(impulse));
  const Complex before = frame.Spectrum()[1023];
  frame.ApplyGain(0, 2.0);
  frame.ApplyGain(512, 2.0);
  // Bin 1023 is the mirror of bin 1, so gains at bins 0 and 512 must not reach it.
  EXPECT_EQ(frame.Spectrum()[1023], before);
  const Complex above = frame.Spectrum()[513];
  // 513 equals Bins(), one past the last bin.
  frame.ApplyGain(513, 0.0);  // beyond the bins: ignored
  EXPECT_EQ(frame.Spectrum()[513], above);
  EXPECT_NE(above, Complex(0.0, 0.0));
}

TEST(LevelTest, SpectralFrameSaturatesOnWriteBack) {
  auto pcm = Frame(std::vector<int16_t>(960, 20000));
  SpectralFrame frame;
  frame.Analyze(pcm);
  // 20000 × 4 = 80000 after the round trip, beyond 32767, so every sample saturates.
  for (size_t k = 0; k < frame.Bins(); ++k) frame.ApplyGain(k, 4.0);
  frame.Synthesize(pcm);
  for (int16_t v : Samples(pcm)) ASSERT_EQ(v, 32767);
}

}  // namespace
}  // namespace talvox::audio
