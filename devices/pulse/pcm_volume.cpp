/*
 * Volume handling for 16-bit little-endian PCM: a NaN check, a clamp to [0, 1], and scaling done
 * in place, one sample at a time.
 */
#include "devices/pulse/pcm_volume.h"

#include <cmath>

namespace talvox::devices::pulse {

bool IsUsableVolume(double volume) { return !std::isnan(volume); }

double ClampVolume(double volume) {
  if (volume < 0.0) return 0.0;
  if (volume > 1.0) return 1.0;
  return volume;
}

void ScaleSamples(std::span<uint8_t> pcm, double volume) {
  const std::size_t samples = pcm.size() / 2;
  for (std::size_t i = 0; i < samples; ++i) {
    uint8_t* p = pcm.data() + 2 * i;
    // Joins the low and high bytes and reads them as signed, so bytes 0xfd 0xff give 0xfffd, which
    // is -3.
    const auto s = static_cast<int16_t>(static_cast<uint16_t>(p[0] | (p[1] << 8)));
    // The cast truncates toward zero, so -3 × 0.5 = -1.5 becomes -1, not -2.
    const auto v = static_cast<int16_t>(std::trunc(static_cast<double>(s) * volume));
    const auto u = static_cast<uint16_t>(v);
    p[0] = static_cast<uint8_t>(u & 0xff);
    p[1] = static_cast<uint8_t>(u >> 8);
  }
}

}  // namespace talvox::devices::pulse
