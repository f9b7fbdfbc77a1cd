#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace talvox::devices::pulse {

// Longest device name an identifier text can carry, in bytes.
inline constexpr std::size_t kMaxDeviceIDBytes = 256;

// Identifier text of a PulseAudio device (sink or source) name: the name's
// bytes as lower-case hexadecimal, two digits per byte; "00" for an empty name.
std::string formatPulseDeviceID(std::string_view deviceName);

// The PulseAudio device name an identifier text stands for, or none for the
// system default device. Empty text, a character that is not a hexadecimal
// digit and an odd number of digits all mean the default, silently. At most
// the first 256 decoded bytes are used, and the name ends at the first zero
// byte (an all-zero identifier such as "00" also means the default).
std::optional<std::string> parsePulseDeviceID(std::string_view id);

}  // namespace talvox::devices::pulse
