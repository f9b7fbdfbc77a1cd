#include "engine/audio/aec_taps.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace talvox::audio {
namespace {

using Isa = AecTaps::Isa;

bool SameBits(double a, double b) { return std::memcmp(&a, &b, sizeof(double)) == 0; }

// Values over a wide range of magnitudes and both signs, with tiny ones
// (subnormal products) among them, so that any change of order or rounding
// shows in the last bits.
std::vector<double> Values(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> mant(-1.0, 1.0);
  std::uniform_int_distribution<int> expo(-40, 4);
  std::vector<double> out(n);
  for (size_t i = 0; i < n; ++i) {
    out[i] = i % 17 == 5 ? 1e-160 * mant(rng) : std::ldexp(mant(rng), expo(rng));
  }
  return out;
}

TEST(AecTapsTest, EveryVariantGivesTheScalarBits) {
  // Lengths with every remainder of the vector widths, and the canceller's own.
  const size_t lengths[] = {0, 1, 2, 3, 4, 5, 7, 9, 960, 963};
  const AecTaps& scalar = AecTaps::For(Isa::Scalar);
  ASSERT_EQ(scalar.Kind, Isa::Scalar);
  for (Isa isa : {Isa::Sse2, Isa::Avx2}) {
    if (!AecTaps::Supported(isa)) continue;
    const AecTaps& v = AecTaps::For(isa);
    ASSERT_EQ(v.Kind, isa);
    for (size_t n : lengths) {
      SCOPED_TRACE(std::string(AecTaps::Name(isa)) + ", " + std::to_string(n) + " taps");
      const auto prev = Values(n, 1);
      const auto win = Values(n, 2);
      const auto w0 = Values(n, 3);
      const double g = -0.37109375e-3;

      auto wa = w0, wb = w0;
      const AecTaps::Sums a = scalar.UpdateAndCorrelate(wa.data(), prev.data(), g, win.data(), n);
      const AecTaps::Sums b = v.UpdateAndCorrelate(wb.data(), prev.data(), g, win.data(), n);
      EXPECT_TRUE(SameBits(a.y, b.y)) << a.y << " vs " << b.y;
      EXPECT_TRUE(SameBits(a.E, b.E)) << a.E << " vs " << b.E;
      for (size_t j = 0; j < n; ++j) ASSERT_TRUE(SameBits(wa[j], wb[j])) << "updated tap " << j;

      const AecTaps::Sums c = scalar.Correlate(w0.data(), win.data(), n);
      const AecTaps::Sums d = v.Correlate(w0.data(), win.data(), n);
      EXPECT_TRUE(SameBits(c.y, d.y)) << c.y << " vs " << d.y;
      EXPECT_TRUE(SameBits(c.E, d.E)) << c.E << " vs " << d.E;

      wa = w0;
      wb = w0;
      scalar.Update(wa.data(), prev.data(), g, n);
      v.Update(wb.data(), prev.data(), g, n);
      for (size_t j = 0; j < n; ++j) ASSERT_TRUE(SameBits(wa[j], wb[j])) << "tap " << j;
    }
  }
}

TEST(AecTapsTest, SumsInTapOrderWithoutFusing) {
  // Small cases whose bits change with any other order or with a fused
  // multiply-add, for every variant including the written one.
  const double t = std::ldexp(1.0, -53);
  const double r = 1.0 + std::ldexp(1.0, -27);  // r * r = 1 + 2^-26 + 2^-54 exactly
  struct Case {
    const char* name;
    std::vector<double> w, win;
    double y;
  };
  const Case cases[] = {
      // 1 + 2^-53 rounds back to 1 at every step; pairing or partial sums
      // per lane would first add the small terms to 2^-52 or more and keep it.
      {"tap order", {1, t, t, t, t, t, t, t}, {1, 1, 1, 1, 1, 1, 1, 1}, 1.0},
      // Rounded products cancel exactly; fused, the 2^-54 of r * r survives.
      {"no fusing", {-r, r}, {r, r}, 0.0},
  };
  for (Isa isa : {Isa::Scalar, Isa::Sse2, Isa::Avx2}) {
    if (!AecTaps::Supported(isa)) continue;
    const AecTaps& v = AecTaps::For(isa);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(AecTaps::Name(isa)) + ", " + c.name);
      const size_t n = c.w.size();
      EXPECT_TRUE(SameBits(v.Correlate(c.w.data(), c.win.data(), n).y, c.y));
      // The update with g = 0 leaves the taps as they are and sums the same.
      auto w = c.w;
      const std::vector<double> prev(n, 1.0);
      EXPECT_TRUE(SameBits(v.UpdateAndCorrelate(w.data(), prev.data(), 0.0, c.win.data(), n).y, c.y));
    }
  }
}

}  // namespace
}  // namespace talvox::audio
