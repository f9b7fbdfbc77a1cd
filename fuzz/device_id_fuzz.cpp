// The device identifiers the page hands back (PulseAudio device names as hex).
// A name that comes out formats back to an identifier that reads the same,
// and any name that can be a device name survives format and parse.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "devices/pulse/pulse_device_id.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace talvox::devices::pulse;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto name = parsePulseDeviceID(text)) {
    FUZZ_CHECK(!name->empty() && name->size() <= kMaxDeviceIDBytes);
    FUZZ_CHECK(name->find('\0') == std::string::npos);
    FUZZ_CHECK(parsePulseDeviceID(formatPulseDeviceID(*name)) == name);
  }
  if (!text.empty() && text.size() <= kMaxDeviceIDBytes && text.find('\0') == std::string_view::npos) {
    FUZZ_CHECK(parsePulseDeviceID(formatPulseDeviceID(text)) == std::string(text));
  }
  return 0;
}
