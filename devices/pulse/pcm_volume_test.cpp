/*
 * Tests that scaling truncates toward zero, keeps both ends of the 16-bit range, and leaves an odd
 * trailing byte untouched. Also tests that the clamp holds at the bounds and infinities, and that
 * NaN is refused.
 */
#include "devices/pulse/pcm_volume.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace talvox::devices::pulse {
namespace {

// Encodes each sample as two little-endian bytes, the layout that ScaleSamples decodes.
std::vector<uint8_t> pcm(std::initializer_list<int16_t> samples) {
  std::vector<uint8_t> out;
  for (int16_t s : samples) {
    const auto u = static_cast<uint16_t>(s);
    out.push_back(static_cast<uint8_t>(u & 0xff));
    out.push_back(static_cast<uint8_t>(u >> 8));
  }
  return out;
}

TEST(PcmVolume, ScalesByTruncatingTowardZero) {
  struct Case {
    double volume;
    std::vector<uint8_t> in, want;
  };
  // 32767 × 0.5 = 16383.5 truncates to 16383, while -32768 × 0.5 is exactly -16384. A volume of
  // 1.0 must leave both extremes unchanged.
  const Case cases[] = {
      {0.5, pcm({-3, 3, -1, 1, 0}), pcm({-1, 1, 0, 0, 0})},
      {0.5, pcm({32767, -32768}), pcm({16383, -16384})},
      {1.0, pcm({-32768, 12345, 32767}), pcm({-32768, 12345, 32767})},
      {0.0, pcm({-32768, 5, 32767}), pcm({0, 0, 0})},
      {0.3, pcm({10, -10, 1000}), pcm({3, -3, 300})},
  };
  for (const auto& c : cases) {
    auto buf = c.in;
    ScaleSamples(buf, c.volume);
    EXPECT_EQ(buf, c.want) << "volume " << c.volume;
  }
}

TEST(PcmVolume, LeavesTrailingOddByteAlone) {
  auto buf = pcm({-3, 3});
  // The buffer becomes five bytes, and size / 2 gives two samples, so the fifth byte is never read
  // or written.
  buf.push_back(0x7f);
  ScaleSamples(buf, 0.5);
  auto want = pcm({-1, 1});
  want.push_back(0x7f);
  EXPECT_EQ(buf, want);
}

TEST(PcmVolume, ClampsToUnitRange) {
  EXPECT_EQ(ClampVolume(1.5), 1.0);
  EXPECT_EQ(ClampVolume(-0.2), 0.0);
  EXPECT_EQ(ClampVolume(0.25), 0.25);
  EXPECT_EQ(ClampVolume(std::numeric_limits<double>::infinity()), 1.0);
  EXPECT_EQ(ClampVolume(-std::numeric_limits<double>::infinity()), 0.0);
  EXPECT_FALSE(IsUsableVolume(std::nan("")));
  EXPECT_TRUE(IsUsableVolume(0.0));
}

}  // namespace
}  // namespace talvox::devices::pulse
