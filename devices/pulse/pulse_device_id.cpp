/*
 * Converts device names to and from hexadecimal identifier text. Formatting writes two lower-case
 * digits per byte. Parsing first checks the whole text, then decodes at most kMaxDeviceIDBytes
 * bytes, stops at the first zero byte and yields no value when nothing is left.
 */
#include "devices/pulse/pulse_device_id.h"

#include <algorithm>

namespace talvox::devices::pulse {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string formatPulseDeviceID(std::string_view deviceName) {
  static constexpr char kDigits[] = "0123456789abcdef";
  // "00" parses back to no name, so an empty name maps to the default.
  if (deviceName.empty()) return "00";
  std::string out;
  out.reserve(deviceName.size() * 2);
  for (unsigned char b : deviceName) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

std::optional<std::string> parsePulseDeviceID(std::string_view id) {
  if (id.empty() || id.size() % 2 != 0) return std::nullopt;
  if (!std::all_of(id.begin(), id.end(), [](char c) { return hexValue(c) >= 0; })) {
    return std::nullopt;
  }
  // For example, 600 digits give 300 bytes, of which the first 256 are decoded.
  const std::size_t n = std::min(id.size() / 2, kMaxDeviceIDBytes);
  std::string name;
  name.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const char b = static_cast<char>(hexValue(id[2 * i]) * 16 + hexValue(id[2 * i + 1]));
    // "0041" stops at its first byte, leaving an empty name and so no value.
    if (b == '\0') break;
    name.push_back(b);
  }
  if (name.empty()) return std::nullopt;
  return name;
}

}  // namespace talvox::devices::pulse
