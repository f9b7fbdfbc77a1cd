#pragma once

#include <cstdint>
#include <span>

namespace talvox::devices::pulse {

// A volume setting limited to [0, 1]: below 0 gives 0, above 1 gives 1.
double ClampVolume(double volume);
// False for not-a-number, which no clamp can place; setters ignore it and
// keep their previous volume.
bool IsUsableVolume(double volume);

// Replaces every complete 16-bit little-endian sample s of pcm by
// trunc(s × volume), the product taken in double and truncated toward zero.
// A trailing odd byte is left alone. volume must lie in [0, 1].
void ScaleSamples(std::span<uint8_t> pcm, double volume);

}  // namespace talvox::devices::pulse
